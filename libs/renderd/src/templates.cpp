// The three built-in slide template documents and the tokens taken from them.
#include <array>
#include <cstdio>

#include "tvrl_renderd/model.hpp"

namespace tvrl_renderd::model {

namespace {

// Of this document template_tokens reads only the background, text and accent colors, the body
// font and the subtitle background opacity; the other fields leave this code only through
// template_document, as text. The opacity 0.80 here gives the caption background "rgba(0, 24, 34,
// 0.80)".
constexpr std::string_view kDataFocusV1 = R"json({
  "schema_version": "1.0",
  "id": "data_focus_v1",
  "version": "1.0.0",
  "display_name": {"zh": "标准", "ja": "スタンダード", "en": "Standard"},
  "aspect": "16:9",
  "tokens": {
    "colors": {"background": "#07131A", "surface": "#102832", "text": "#EAFBFF", "text_muted": "#A9C1C8", "accent": "#2CC7FF", "accent_alt": "#78D9FF"},
    "fonts": {"heading": "Noto Sans CJK SC", "body": "Noto Sans CJK SC, Noto Sans JP, Arial, sans-serif"},
    "sizes": {"title": 72, "body": 36, "caption": 44}
  },
  "layout": {
    "title_box": [0.06, 0.05, 0.88, 0.12],
    "body_box": [0.06, 0.18, 0.88, 0.62],
    "media_box": [0.08, 0.25, 0.84, 0.58],
    "subtitle_box": [0.08, 0.82, 0.84, 0.14]
  },
  "motion": {"transition_in": "fade_cross", "transition_ms": 700, "easing": "ease_in_out", "default_highlight": "glow_amber"},
  "subtitle_style": {"font_scale": 0.041, "background_opacity": 0.80, "corner_radius": 12, "max_chars_per_line_cjk": 22, "max_chars_per_line_latin": 46},
  "slots": [
    {"id": "title", "kind": "title", "source": "slide_title", "box": [0.06, 0.05, 0.88, 0.12]},
    {"id": "body", "kind": "bullets", "source": "slide_body", "box": [0.06, 0.18, 0.88, 0.62], "max_items": 12, "style": "compact"},
    {"id": "chart", "kind": "chart", "source": "slide_chart", "box": [0.08, 0.25, 0.84, 0.58]}
  ]
}
)json";

// Has the same fields that template_tokens requires as the document above; dropping or retyping
// one would make the token lookup fail for this template alone. Its opacity 0.86 gives "rgba(42,
// 27, 18, 0.86)".
constexpr std::string_view kEducationWarmV1 = R"json({
  "schema_version": "1.0",
  "id": "education_warm_v1",
  "version": "1.0.0",
  "display_name": {"zh": "丰富", "ja": "リッチ", "en": "Rich"},
  "aspect": "16:9",
  "tokens": {
    "colors": {"background": "#2A1B12", "surface": "#3B2618", "text": "#FFF8ED", "text_muted": "#E7CDB0", "accent": "#F97316", "accent_alt": "#FBBF24"},
    "fonts": {"heading": "Noto Sans CJK SC", "body": "Noto Sans CJK SC, Noto Sans JP, Arial, sans-serif"},
    "sizes": {"title": 80, "body": 38, "caption": 46}
  },
  "layout": {
    "title_box": [0.06, 0.05, 0.88, 0.12],
    "body_box": [0.06, 0.18, 0.88, 0.62],
    "media_box": [0.08, 0.25, 0.84, 0.58],
    "subtitle_box": [0.08, 0.82, 0.84, 0.14]
  },
  "motion": {"transition_in": "fade_cross", "transition_ms": 700, "easing": "ease_in_out", "default_highlight": "shadow_focus"},
  "subtitle_style": {"font_scale": 0.041, "background_opacity": 0.86, "corner_radius": 14, "max_chars_per_line_cjk": 22, "max_chars_per_line_latin": 46},
  "slots": [
    {"id": "title", "kind": "title", "source": "slide_title", "box": [0.06, 0.05, 0.88, 0.12]},
    {"id": "body", "kind": "bullets", "source": "slide_body", "box": [0.06, 0.18, 0.88, 0.62], "max_items": 12, "style": "compact"},
    {"id": "media", "kind": "image", "source": "slide_image", "box": [0.08, 0.25, 0.84, 0.58]}
  ]
}
)json";

// The id in the JSON repeats the one in kTemplates, but lookups compare only the table's id, so a
// rename has to change both. Its opacity 0.88 gives "rgba(255, 255, 255, 0.88)".
constexpr std::string_view kCorporateCleanV1 = R"json({
  "schema_version": "1.0",
  "id": "corporate_clean_v1",
  "version": "1.0.0",
  "display_name": {"zh": "简约", "ja": "シンプル", "en": "Minimal"},
  "aspect": "16:9",
  "tokens": {
    "colors": {"background": "#F7F8FA", "surface": "#FFFFFF", "text": "#111827", "text_muted": "#6B7280", "accent": "#0F766E", "accent_alt": "#14B8A6"},
    "fonts": {"heading": "Noto Sans CJK SC", "body": "Noto Sans CJK SC, Noto Sans JP, Arial, sans-serif"},
    "sizes": {"title": 68, "body": 34, "caption": 42}
  },
  "layout": {
    "title_box": [0.07, 0.06, 0.86, 0.11],
    "body_box": [0.07, 0.19, 0.86, 0.59],
    "media_box": [0.09, 0.26, 0.82, 0.55],
    "subtitle_box": [0.07, 0.82, 0.86, 0.14]
  },
  "motion": {"transition_in": "fade_cross", "transition_ms": 600, "easing": "ease_in_out", "default_highlight": "pulse_border_teal"},
  "subtitle_style": {"font_scale": 0.040, "background_opacity": 0.88, "corner_radius": 10, "max_chars_per_line_cjk": 22, "max_chars_per_line_latin": 46},
  "slots": [
    {"id": "title", "kind": "title", "source": "slide_title", "box": [0.07, 0.06, 0.86, 0.11]},
    {"id": "body", "kind": "bullets", "source": "slide_body", "box": [0.07, 0.19, 0.86, 0.59], "max_items": 12, "style": "compact"},
    {"id": "media", "kind": "image", "source": "slide_image", "box": [0.09, 0.26, 0.82, 0.55]}
  ]
}
)json";

// The views own nothing, so they must point at text with static storage, such as the literals
// here.
struct Template {
  std::string_view id;
  std::string_view document;
  std::string_view caption_rgb;  // fixed per template, not read from the document
};

// The caption color follows no single token: it equals the background (#2A1B12 is 42, 27, 18) in
// the second template, the surface in the third, and neither in the first. It therefore has to be
// set by hand for a new template.
constexpr std::array<Template, 3> kTemplates{{
    {"data_focus_v1", kDataFocusV1, "0, 24, 34"},
    {"education_warm_v1", kEducationWarmV1, "42, 27, 18"},
    {"corporate_clean_v1", kCorporateCleanV1, "255, 255, 255"},
}};

// A separate array because template_ids returns a span of adjacent views, which the ids inside the
// Template entries are not. A template added to kTemplates is found by id without an entry here,
// but is not listed.
constexpr std::array<std::string_view, 3> kIds{kTemplates[0].id, kTemplates[1].id, kTemplates[2].id};

// Matches the whole id, case included. The pointer leads into the constant table, so it stays
// valid for the whole run of the program.
const Template* find_template(std::string_view id) {
  for (const Template& t : kTemplates) {
    if (t.id == id) return &t;
  }
  return nullptr;
}

// Accepts null and passes it on, so lookups can be chained and a missing parent shows up as null
// at the end. The result points into the given object and lives no longer than it does.
const Json* member(const Json* object, const char* key) {
  if (object == nullptr || !object->is_object()) return nullptr;
  const auto it = object->find(key);
  return it == object->end() ? nullptr : &*it;
}

// The type is tested first because get_ref throws on a mismatch. An empty string is still returned
// as present.
const std::string* text_at(const Json* object, const char* key) {
  const Json* v = member(object, key);
  return v != nullptr && v->is_string() ? &v->get_ref<const std::string&>() : nullptr;
}

}  // namespace

// The span refers to static storage, so callers may keep it.
std::span<const std::string_view> template_ids() { return kIds; }

// Gives the raw JSON text without parsing it, as a view of static storage; an unknown id gives
// nullopt.
std::optional<std::string_view> template_document(std::string_view id) {
  const Template* t = find_template(id);
  if (t == nullptr) return std::nullopt;
  return t->document;
}

// Parses the document anew at each call and copies the tokens out, so the result does not depend
// on the parsed tree.
Result<TemplateTokens, RenderError> template_tokens(std::string_view id) {
  const Template* t = find_template(id);
  if (t == nullptr) return tvrl_base::err(RenderError::template_not_found(std::string(id)));
  auto doc = tvrl_base::json::parse(t->document);
  // A document that does not parse gets an error with the template id and the parser's message,
  // unlike an unknown id, which gives template_not_found.
  if (!doc) {
    return tvrl_base::err(
        RenderError::cdp("template " + std::string(id) + ": " + doc.error().message));
  }
  // The pointers taken from here on lead into doc, which must stay alive and unchanged until out
  // is filled.
  const Json* root = &doc->value;
  const Json* tokens = member(root, "tokens");
  const Json* colors = member(tokens, "colors");
  const Json* fonts = member(tokens, "fonts");
  const std::string* background = text_at(colors, "background");
  const Json* opacity = member(member(root, "subtitle_style"), "background_opacity");
  const std::string* text = text_at(colors, "text");
  const std::string* body = text_at(fonts, "body");
  const std::string* accent = text_at(colors, "accent");
  // The lookups are tested together because member and text_at carry a null through. A missing or
  // mistyped token gives the same error as an unknown id, so that error alone does not tell which
  // it was.
  if (background == nullptr || opacity == nullptr || !opacity->is_number() || text == nullptr ||
      body == nullptr || accent == nullptr) {
    return tvrl_base::err(RenderError::template_not_found(std::string(id)));
  }
  char digits[64];
  // Two decimals are always written, so 0.8 becomes "0.80" and an integer 1 would become "1.00";
  // snprintf cuts a longer text at the buffer's end.
  std::snprintf(digits, sizeof digits, "%.2f", opacity->get<double>());
  TemplateTokens out;
  out.background = *background;
  out.caption_background = "rgba(" + std::string(t->caption_rgb) + ", " + digits + ")";
  out.caption_color = *text;
  out.caption_font = *body;
  out.highlight_color = *accent;
  return out;
}

// The keys are spelled out here in camel case, apart from the field names, so renaming a field of
// TemplateTokens leaves the JSON as it was.
Json to_json(const TemplateTokens& tokens) {
  Json out = Json::object();
  out["background"] = tokens.background;
  out["captionBackground"] = tokens.caption_background;
  out["captionColor"] = tokens.caption_color;
  out["captionFont"] = tokens.caption_font;
  out["highlightColor"] = tokens.highlight_color;
  return out;
}

// Built on to_json, so the text and the object form carry the same keys and values.
std::string to_compact(const TemplateTokens& tokens) { return tvrl_base::json::compact(to_json(tokens)); }

}  // namespace tvrl_renderd::model
