// The answer records of the document model: the snapshot of one language with
// its slide views, the language list, and the results of validation and of a
// narration edit. Each has an ordered JSON writer; `response` gives the
// compact command answer and consumes the record. Writing never fails.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "tvrl_base/json.hpp"
#include "tvrl_binder/model.hpp"
#include "tvrl_binder/story.hpp"
#include "tvrl_ir/overrides.hpp"
#include "tvrl_ir/problem.hpp"
#include "tvrl_ir/translate.hpp"

namespace tavrel::ir {

using tvrl_binder::story::Lang;
using tvrl_binder::story::VoiceStyle;

// One change the storyboard repair made.
struct RepairView {
  std::optional<std::uint32_t> slide;
  std::string path;  // JSON pointer, e.g. /slides/0/actions/1; may be empty
  std::optional<std::size_t> line;
  std::string message;
  bool operator==(const RepairView&) const = default;
};

struct ElementView {
  std::string id;
  std::string kind;
  std::optional<tvrl_binder::model::Box> bbox;
  std::string text;
  std::vector<std::string> aliases;  // in alias order
  bool operator==(const ElementView&) const = default;
};

// Where a slide's camera plan comes from.
enum class MotionSource : std::uint8_t { Auto, Motion, Yaml };

struct MotionView {
  std::optional<tvrl_binder::model::ActionType> effective;
  std::optional<tvrl_binder::model::HighlightStyle> highlight;
  MotionSource source = MotionSource::Auto;
  bool can_focus = false;
  std::optional<MotionOverride> override_;  // written as "override"
  bool operator==(const MotionView&) const = default;
};

struct SlideView {
  std::uint32_t slide = 0;
  bool has_section = false;
  std::string title;
  std::optional<VoiceStyle> voice_style;
  std::optional<Lang> lang;
  std::optional<std::size_t> line;
  std::optional<std::size_t> body_line;
  std::string body;
  std::optional<std::string> section_hash;
  std::string spoken_text;
  std::vector<tvrl_binder::model::Action> actions;
  std::string yaml;
  MotionView motion;
  tvrl_binder::model::SlideTransition transition;
  bool transition_explicit = false;
  std::vector<ElementView> elements;
  std::vector<Problem> diagnostics;
  bool needs_translation = false;
  bool operator==(const SlideView&) const = default;
};

struct LanguageInfo {
  Lang lang = Lang::Zh;
  bool primary = false;
  std::uint32_t slides = 0;
  std::uint32_t untranslated = 0;
  std::optional<translate::JobView> job;
  bool operator==(const LanguageInfo&) const = default;
};

struct IrSnapshot {
  std::string project_id;
  std::string project_name;
  std::string story_md;
  std::string storyboard_yaml;
  std::string storyboard_hash;
  std::vector<Problem> diagnostics;
  std::vector<Notice> notices;
  std::vector<SlideView> slides;
  std::optional<Lang> active_lang;  // none until decorated
  std::vector<LanguageInfo> languages;
  std::uint64_t languages_rev = 0;
  // Per slide whose section was read from the slide text rather than written
  // by the language model, why ("error.llm.*"); set when decorated, written
  // as "text_drafts" (an object by slide number) only when not empty.
  std::map<std::uint32_t, std::string> text_drafts;
  bool operator==(const IrSnapshot&) const = default;
};

struct ValidateResult {
  std::vector<Problem> errors;
  std::vector<Problem> warnings;
  std::vector<RepairView> repairs;
  bool operator==(const ValidateResult&) const = default;
};

struct UpdateStoryResult {
  std::string new_hash;
  std::vector<Problem> warnings;
  IrSnapshot ir;
  bool operator==(const UpdateStoryResult&) const = default;
};

Json to_json(const RepairView& r);
Json to_json(const std::vector<RepairView>& repairs);
Json to_json(const ElementView& e);
Json to_json(const MotionView& m);
// Keys effect, param (left out when none), duration_ms.
Json to_json(const tvrl_binder::model::SlideTransition& t);
Json to_json(const SlideView& s);
Json to_json(const LanguageInfo& l);
// The language list, as the snapshot and the translation progress event carry it.
Json to_json(const std::vector<LanguageInfo>& languages);
Json to_json(const IrSnapshot& s);
Json to_json(const ValidateResult& r);
Json to_json(const UpdateStoryResult& r);

std::string response(IrSnapshot record);
std::string response(ValidateResult record);
std::string response(UpdateStoryResult record);

}  // namespace tavrel::ir

namespace tvrl_binder {

template <>
struct EnumNames<tavrel::ir::MotionSource> {
  static constexpr std::array<std::string_view, 3> wire = {"auto", "motion", "yaml"};
  static constexpr std::array<std::string_view, 3> variant = {"Auto", "Motion", "Yaml"};
};

}  // namespace tvrl_binder
