// The storyboard: per slide, its template, its entering transition and its
// camera actions. Plain values; written as storyboard.yaml, converted to
// document values, read back from them and checked against the built-in schema.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "tvrl_base/result.hpp"
#include "tvrl_binder/model_enums.hpp"
#include "tvrl_binder/model_value.hpp"

namespace tvrl_binder::model {

// [x, y, w, h] as fractions of the slide canvas, origin top-left.
using Box = std::array<double, 4>;

struct ProjectInfo {
  std::string name;
  std::uint32_t fps = 30;
  std::string resolution;
  std::optional<std::string> template_registry_version;
  bool operator==(const ProjectInfo&) const = default;
};

struct SlideTransition {
  TransitionEffect effect = TransitionEffect::None;
  std::optional<TransitionParam> param;
  std::uint32_t duration_ms = 0;
  bool operator==(const SlideTransition&) const = default;
};

struct Highlight {
  HighlightStyle style = HighlightStyle::PulseBorderTeal;
  std::optional<std::string> color;
  bool operator==(const Highlight&) const = default;
};

struct Action {
  ActionType type = ActionType::CameraOverview;
  std::optional<std::string> trigger_word;
  std::optional<std::uint32_t> occurrence;
  std::optional<std::uint32_t> start_ms_override;
  std::uint32_t duration_ms = 0;
  std::optional<Box> target_bbox;
  std::optional<std::uint32_t> element_spid;
  std::optional<std::string> effect;
  std::optional<double> scale;
  std::optional<Easing> easing;
  std::optional<Highlight> highlight;
  std::optional<Confidence> timing_confidence;
  std::optional<bool> degraded;
  std::optional<std::string> notes;
  bool operator==(const Action&) const = default;
};

struct SlidePlan {
  std::uint32_t slide_index = 1;
  std::string template_;  // written as "template"
  SlideTransition transition;
  std::optional<std::string> source_hash;
  std::vector<Action> actions;
  bool operator==(const SlidePlan&) const = default;

  // The plan alone as a YAML document; its SHA-256 is a timeline's storyboard hash.
  std::string to_yaml() const;
};

struct Storyboard {
  std::string schema_version;
  ProjectInfo project;
  std::vector<SlidePlan> slides;
  bool operator==(const Storyboard&) const = default;

  // The storyboard.yaml text.
  std::string to_yaml() const;
  // One "path: message" text per violation of the built-in schema; empty when valid.
  std::vector<std::string> schema_errors() const;
};

// Document values: mappings of the written keys; non-finite floats become null.
Value to_value(const Storyboard& sb);
Value to_value(const ProjectInfo& p);
Value to_value(const SlidePlan& plan);
Value to_value(const SlideTransition& t);
Value to_value(const Action& a);
Value to_value(const Highlight& h);
Value to_value(const std::vector<Action>& actions);

// The action as a JSON object with its keys in written order: type,
// trigger_word, occurrence, start_ms_override, duration_ms, target_bbox,
// element_spid, effect, scale, easing, highlight {style, color},
// timing_confidence, degraded, notes. Absent values are left out (type and
// duration_ms are always written); non-finite numbers become null.
nlohmann::ordered_json to_json_value(const Action& a);

// Reads a storyboard from a document value. Fails with the one message of the
// first problem met: keys in byte order, then missing required fields.
tvrl_base::Result<Storyboard, std::string> read_storyboard(const Value& v);

}  // namespace tvrl_binder::model
