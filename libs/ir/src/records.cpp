/*
 * Turns the snapshot and result records into JSON, and some of them on into a compact response
 * string. The overloads nest: a snapshot renders its slides, and a slide renders its elements,
 * motion and transition. Most unset values are written as null so that their key is still there,
 * while a few fields drop the key instead; a reader of the JSON has to handle both forms.
 */
#include "tvrl_ir/records.hpp"

#include <cmath>

namespace tavrel::ir {

namespace {

using tvrl_binder::wire_name;

// JSON has no form for NaN or infinity, so such values become null.
Json number(double d) { return std::isfinite(d) ? Json(d) : Json(nullptr); }

template <class T>
Json or_null(const std::optional<T>& v) {
  return v ? Json(*v) : Json(nullptr);
}

// Like or_null, but for enums, which are written by their wire name and not by their number.
template <class E>
Json name_or_null(const std::optional<E>& v) {
  return v ? Json(wire_name(*v)) : Json(nullptr);
}

// The to_json call depends on T, so it is resolved at instantiation and finds overloads declared
// further down in the namespace of T. An empty vector gives an empty array, not null.
template <class T>
Json list(const std::vector<T>& items) {
  Json a = Json::array();
  for (const T& item : items) a.push_back(to_json(item));
  return a;
}

}  // namespace

// Slide, path and line are left out when unknown; message is the one key that is there every time.
Json to_json(const RepairView& r) {
  Json j = Json::object();
  if (r.slide) j["slide"] = *r.slide;
  if (!r.path.empty()) j["path"] = r.path;
  if (r.line) j["line"] = *r.line;
  j["message"] = r.message;
  return j;
}

Json to_json(const std::vector<RepairView>& repairs) { return list(repairs); }

Json to_json(const ElementView& e) {
  Json j = Json::object();
  j["id"] = e.id;
  j["kind"] = e.kind;
  if (e.bbox) {
    Json box = Json::array();
    // Each coordinate goes through number, so a non-finite one turns into null in its place and
    // the array keeps its length.
    for (double x : *e.bbox) box.push_back(number(x));
    j["bbox"] = std::move(box);
  } else {
    j["bbox"] = nullptr;
  }
  j["text"] = e.text;
  j["aliases"] = e.aliases;
  return j;
}

Json to_json(const MotionView& m) {
  Json j = Json::object();
  j["effective"] = name_or_null(m.effective);
  j["highlight"] = name_or_null(m.highlight);
  j["source"] = wire_name(m.source);
  j["can_focus"] = m.can_focus;
  // Null tells a reader that no override is set, apart from the effective value above.
  j["override"] = m.override_ ? to_json(*m.override_) : Json(nullptr);
  return j;
}

Json to_json(const tvrl_binder::model::SlideTransition& t) {
  Json j = Json::object();
  j["effect"] = wire_name(t.effect);
  // Unlike the null fields of a slide, an unset param has no key at all.
  if (t.param) j["param"] = wire_name(*t.param);
  j["duration_ms"] = t.duration_ms;
  return j;
}

Json to_json(const SlideView& s) {
  Json j = Json::object();
  j["slide"] = s.slide;
  j["has_section"] = s.has_section;
  j["title"] = s.title;
  j["voice_style"] = name_or_null(s.voice_style);
  j["lang"] = name_or_null(s.lang);
  // This and the other optional fields of a slide keep their key with null, so the set of keys is
  // the same for every slide.
  j["line"] = or_null(s.line);
  j["body_line"] = or_null(s.body_line);
  j["body"] = s.body;
  j["section_hash"] = or_null(s.section_hash);
  j["spoken_text"] = s.spoken_text;
  Json actions = Json::array();
  for (const auto& a : s.actions) actions.push_back(tvrl_binder::model::to_json_value(a));
  j["actions"] = std::move(actions);
  j["yaml"] = s.yaml;
  j["motion"] = to_json(s.motion);
  j["transition"] = to_json(s.transition);
  j["transition_explicit"] = s.transition_explicit;
  j["elements"] = list(s.elements);
  j["diagnostics"] = to_json(s.diagnostics);
  j["needs_translation"] = s.needs_translation;
  return j;
}

Json to_json(const LanguageInfo& l) {
  Json j = Json::object();
  j["lang"] = wire_name(l.lang);
  j["primary"] = l.primary;
  j["slides"] = l.slides;
  j["untranslated"] = l.untranslated;
  // Null while the language has no job.
  j["job"] = l.job ? translate::to_json(*l.job) : Json(nullptr);
  return j;
}

Json to_json(const std::vector<LanguageInfo>& languages) { return list(languages); }

Json to_json(const IrSnapshot& s) {
  Json j = Json::object();
  j["project_id"] = s.project_id;
  j["project_name"] = s.project_name;
  j["story_md"] = s.story_md;
  j["storyboard_yaml"] = s.storyboard_yaml;
  j["storyboard_hash"] = s.storyboard_hash;
  j["diagnostics"] = to_json(s.diagnostics);
  j["notices"] = to_json(s.notices);
  j["slides"] = list(s.slides);
  j["active_lang"] = name_or_null(s.active_lang);
  j["languages"] = to_json(s.languages);
  j["languages_rev"] = s.languages_rev;
  // The key appears only when there is at least one draft.
  if (!s.text_drafts.empty()) {
    Json drafts = Json::object();
    // Object keys in JSON are strings, so slide 3 is stored under "3".
    for (const auto& [slide, reason] : s.text_drafts) drafts[std::to_string(slide)] = reason;
    j["text_drafts"] = std::move(drafts);
  }
  return j;
}

Json to_json(const ValidateResult& r) {
  Json j = Json::object();
  j["errors"] = to_json(r.errors);
  j["warnings"] = to_json(r.warnings);
  j["repairs"] = to_json(r.repairs);
  return j;
}

Json to_json(const UpdateStoryResult& r) {
  Json j = Json::object();
  j["new_hash"] = r.new_hash;
  j["warnings"] = to_json(r.warnings);
  j["ir"] = to_json(r.ir);
  return j;
}

std::string response(IrSnapshot record) { return tvrl_base::json::compact(to_json(record)); }
std::string response(ValidateResult record) { return tvrl_base::json::compact(to_json(record)); }
std::string response(UpdateStoryResult record) { return tvrl_base::json::compact(to_json(record)); }

}  // namespace tavrel::ir
