/*
 * Holds the JSON Schema for storyboard documents as one text constant; nothing is parsed or
 * checked here, so the rules take effect when a schema validator is given the text. The path
 * through it runs from the root object to the slides array, then by $ref to the slide, action and
 * bbox definitions, so renaming a definition means changing its references too. The root, project,
 * slide, transition, action and highlight objects refuse unlisted keys. A new key must therefore
 * be added under the matching properties before documents may carry it, and also under required if
 * it is mandatory.
 */
#include "tvrl_binder/model_schema.hpp"

namespace tvrl_binder::model {

// A raw literal, so backslashes reach the JSON parser unchanged: the doubled one in schema_version
// becomes a single regex escape, which lets "1.0" pass and "2.0" fail. The allOf rules add to the
// plain limits on an action: a step_reveal of 500 ms meets the general minimum of 300 but fails
// the stricter 800. Their "if" parts require type because a properties test also passes when the
// key is absent, which would wrongly trigger "then". The anyOf accepts a trigger word, an override
// or both. The default for occurrence is an annotation, so a consumer has to apply the 1 itself.
const std::string_view kStoryboardSchema = R"json({
  "$schema": "https://json-schema.org/draft/2020-12/schema",
  "$id": "https://tavrel.app/schema/storyboard-1.0.json",
  "title": "Tavrel storyboard document",
  "description": "Canonical schema for <project>.tavpro/ir/storyboard.yaml. Intent only: absolute timings live in cache/timeline/*.json, produced by the deterministic binder after TTS.",
  "type": "object",
  "required": ["schema_version", "project", "slides"],
  "additionalProperties": false,
  "properties": {
    "schema_version": {"type": "string", "pattern": "^1\\.[0-9]+$"},
    "project": {
      "type": "object",
      "required": ["name", "fps", "resolution"],
      "additionalProperties": false,
      "properties": {
        "name": {"type": "string", "minLength": 1, "maxLength": 120},
        "fps": {"enum": [30, 60]},
        "resolution": {"enum": ["1920x1080", "1280x720"]},
        "template_registry_version": {"type": "string"}
      }
    },
    "slides": {"type": "array", "minItems": 1, "items": {"$ref": "#/$defs/slide"}}
  },
  "$defs": {
    "bbox": {
      "type": "array",
      "description": "Normalized [x, y, w, h] in 0..1 of the slide canvas, origin top-left.",
      "items": {"type": "number", "minimum": 0, "maximum": 1},
      "minItems": 4,
      "maxItems": 4
    },
    "slide": {
      "type": "object",
      "required": ["slide_index", "template", "actions"],
      "additionalProperties": false,
      "properties": {
        "slide_index": {"type": "integer", "minimum": 1},
        "template": {"type": "string", "pattern": "^[a-z0-9_]+$"},
        "transition": {
          "type": "object",
          "additionalProperties": false,
          "required": ["effect", "duration_ms"],
          "description": "How this slide enters (story-md 1.1 [transition], ADR-0012 §2). Absent means none.",
          "properties": {
            "effect": {"enum": ["none", "fade_cross", "dip", "push", "cover", "uncover", "wipe", "split", "iris", "zoom_in", "zoom_out"]},
            "param": {
              "enum": ["left", "right", "up", "down", "black", "white", "horizontal", "vertical"],
              "description": "Direction/colour for push/cover/uncover/wipe (left/right/up/down), dip (black/white), split (horizontal/vertical)."
            },
            "duration_ms": {"type": "integer", "minimum": 0, "maximum": 3000}
          }
        },
        "source_hash": {
          "type": "string",
          "description": "sha256 of the story.md section that produced this slide entry.",
          "pattern": "^[a-f0-9]{64}$"
        },
        "actions": {"type": "array", "minItems": 1, "items": {"$ref": "#/$defs/action"}}
      }
    },
    "action": {
      "type": "object",
      "required": ["type", "duration_ms"],
      "additionalProperties": false,
      "properties": {
        "type": {"enum": ["camera_overview", "zoom_and_highlight", "pan_and_zoom", "callout_arrow", "step_reveal", "reveal", "hide", "build_step", "transition_only"]},
        "trigger_word": {
          "type": "string",
          "minLength": 1,
          "maxLength": 40,
          "description": "Exact substring of the spoken text of this slide, derived by the binder (never hand-written by the AI)."
        },
        "occurrence": {
          "type": "integer",
          "minimum": 1,
          "default": 1,
          "description": "Which occurrence of trigger_word to bind to, when it appears more than once."
        },
        "start_ms_override": {
          "type": "integer",
          "minimum": 0,
          "description": "Manual escape hatch. If present, trigger_word binding is skipped and timing_confidence is forced to 'low'."
        },
        "duration_ms": {"type": "integer", "minimum": 300, "maximum": 20000},
        "target_bbox": {"$ref": "#/$defs/bbox"},
        "element_spid": {"type": "integer", "minimum": 1},
        "effect": {"type": "string", "maxLength": 32},
        "scale": {"type": "number", "minimum": 1.0, "maximum": 3.0},
        "easing": {"enum": ["linear", "ease_in_out", "ease_out_cubic", "spring"]},
        "highlight": {
          "type": "object",
          "additionalProperties": false,
          "required": ["style"],
          "properties": {
            "style": {"enum": ["pulse_border_teal", "glow_amber", "underline_red", "shadow_focus"]},
            "color": {"type": "string", "pattern": "^#[0-9a-fA-F]{6}$"}
          }
        },
        "timing_confidence": {"enum": ["high", "low"]},
        "degraded": {
          "type": "boolean",
          "description": "True when the binder could not resolve the trigger; consumer must fall back to camera_overview."
        },
        "notes": {"type": "string", "maxLength": 500}
      },
      "allOf": [
        {
          "description": "An action must be anchored either to a trigger word or to a manual override.",
          "anyOf": [{"required": ["trigger_word"]}, {"required": ["start_ms_override"]}]
        },
        {
          "if": {"required": ["type"], "properties": {"type": {"enum": ["zoom_and_highlight", "pan_and_zoom", "callout_arrow"]}}},
          "then": {"required": ["target_bbox"]}
        },
        {
          "if": {"required": ["type"], "properties": {"type": {"const": "step_reveal"}}},
          "then": {"required": ["target_bbox", "duration_ms"], "properties": {"duration_ms": {"minimum": 800}}}
        }
      ]
    }
  }
})json";

}  // namespace tvrl_binder::model
