/*
 * Turns storyboard YAML that may be malformed into a checked storyboard plus a list of notes on
 * what was changed. The text is parsed, with a second try on normalized indentation, and its
 * version is settled; then slides and actions are repaired in place on the untyped value, each
 * step appending to the shared notes. Only after that is the value read into the typed model and
 * tested against the schema, so what the steps leave alone can still be rejected.
 */
#include "tvrl_binder/repair.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <optional>
#include <vector>

#include "tvrl_base/floatfmt.hpp"
#include "tvrl_base/unicode.hpp"
#include "tvrl_base/utf8.hpp"
#include "tvrl_binder/model_enums.hpp"
#include "tvrl_binder/text.hpp"
#include "tvrl_binder/yaml_value.hpp"

namespace tvrl_binder::repair {

using model::Value;

namespace {

constexpr double kBoxFill = 0.05;
constexpr double kBoxMin = 0.01;
constexpr double kBoxMax = 1.0;
// Absorbs the rounding in 1.0 - w, so a box that touches the edge is not reported as changed.
constexpr double kTolerance = 1e-12;
constexpr double kDurationMin = 300;
constexpr double kDurationMax = 20000;
// The messages in repair_duration spell out this number and the 300 and 20000 limits, so change
// them together.
constexpr std::uint64_t kDefaultDuration = 1500;
constexpr double kScaleMin = 1.0;
constexpr double kScaleMax = 3.0;

const std::initializer_list<std::string_view> kTopKeys = {"schema_version", "project", "slides"};
const std::initializer_list<std::string_view> kProjectKeys = {"name", "fps", "resolution",
                                                              "template_registry_version"};
const std::initializer_list<std::string_view> kSlideKeys = {"slide_index", "template",
                                                            "transition", "source_hash", "actions"};
const std::initializer_list<std::string_view> kActionKeys = {
    "type",   "trigger_word", "occurrence", "start_ms_override", "duration_ms",
    "target_bbox", "element_spid", "effect", "scale", "easing", "highlight",
    "timing_confidence", "degraded", "notes"};

// Shortest round-trip text, whole numbers with ".0".
std::string number_text(double d) {
  return std::isfinite(d) ? tvrl_base::format_json(d) : tvrl_base::format_debug(d);
}

// As number_text, without a trailing ".0".
std::string short_text(double d) {
  std::string s = number_text(d);
  if (s.size() > 2 && s.ends_with(".0")) s.resize(s.size() - 2);
  return s;
}

std::string box_text(const std::vector<double>& box) {
  std::string out = "[";
  for (std::size_t i = 0; i < box.size(); ++i) {
    if (i > 0) out += ", ";
    out += number_text(box[i]);
  }
  return out + "]";
}

// Clamps into [lo, hi]; NaN goes to lo so every result is finite.
double clamp(double v, double lo, double hi) {
  if (!(v >= lo)) return lo;
  return v > hi ? hi : v;
}

// Negating <= makes NaN count as different; a plain > would let it pass as equal.
bool differs(double a, double b) { return !(std::fabs(a - b) <= kTolerance); }

bool needs_box(std::string_view type) {
  return type == "zoom_and_highlight" || type == "pan_and_zoom" || type == "callout_arrow" ||
         type == "step_reveal";
}

void note(std::vector<Repair>& notes, std::string path, std::string message) {
  notes.push_back(Repair{std::move(path), std::move(message)});
}

void repair_box(Value::Map& action, const std::string& path, std::vector<Repair>& notes) {
  auto it = action.find("target_bbox");
  if (it == action.end() || !it->second.is_list()) return;
  const auto& written = it->second.as_list();
  std::vector<double> box;
  for (const auto& v : written) {
    if (v.is_number()) box.push_back(v.to_double());
  }
  // A short box is filled up with 0.05 and a long one cut to four: [0.9, 0.9, 0.5] becomes [0.9,
  // 0.9, 0.5, 0.05].
  box.resize(std::max<std::size_t>(box.size(), 4), kBoxFill);
  box.resize(4);
  // Sizes come first because the room left for x and y depends on them. Zero, negative and NaN
  // sizes become 0.05, while a positive 0.004 is raised to 0.01 and 3 is cut to 1.
  const double w = std::min(std::max(box[2] > 0 ? box[2] : kBoxFill, kBoxMin), kBoxMax);
  const double h = std::min(std::max(box[3] > 0 ? box[3] : kBoxFill, kBoxMin), kBoxMax);
  // The corner is moved, and the size left alone, to keep the box inside the frame: with w 0.5, an
  // x of 0.9 becomes 0.5.
  const double x = clamp(box[0], 0.0, 1.0 - w);
  const double y = clamp(box[1], 0.0, 1.0 - h);
  const std::vector<double> fixed = {x, y, w, h};
  bool changed = written.size() != 4;
  for (std::size_t i = 0; i < 4; ++i) changed = changed || differs(fixed[i], box[i]);
  if (!changed) return;
  Value::List list;
  for (double d : fixed) list.push_back(Value::real(d));
  it->second = Value::list(std::move(list));
  note(notes, path + "/target_bbox", "越界或无效坐标 " + box_text(box) + " → " + box_text(fixed));
}

void repair_duration(Value::Map& action, const std::string& path, std::vector<Repair>& notes) {
  // Indexing inserts a missing key, so an absent duration, a non-number and NaN all end in the
  // default.
  Value& d = action["duration_ms"];
  const bool number = d.is_number() && !(d.is_float() && std::isnan(d.as_float()));
  if (!number) {
    d = Value::uint(kDefaultDuration);
    note(notes, path + "/duration_ms", "缺失 → 1500");
    return;
  }
  const double v = d.to_double();
  if (v >= kDurationMin && v <= kDurationMax && std::floor(v) == v) return;
  // Clamping has to precede the cast, since converting a negative or huge double to an unsigned
  // integer is undefined. 1500.6 gives 1501, -5 gives 300 and infinity gives 20000.
  const double fixed = clamp(std::round(v), kDurationMin, kDurationMax);
  const auto u = static_cast<std::uint64_t>(fixed);
  d = Value::uint(u);
  note(notes, path + "/duration_ms",
       short_text(v) + " → " + std::to_string(u) + "（钳制到 300–20000）");
}

void repair_scale(Value::Map& action, const std::string& path, std::vector<Repair>& notes) {
  auto it = action.find("scale");
  if (it == action.end() || !it->second.is_number()) return;
  const double s = it->second.to_double();
  if (std::isnan(s) || (s >= kScaleMin && s <= kScaleMax)) return;  // NaN: left to the schema
  const double fixed = clamp(s, kScaleMin, kScaleMax);
  it->second = Value::real(fixed);
  note(notes, path + "/scale", short_text(s) + " → " + short_text(fixed));
}

// Whether the action's trigger word names a place in the slide's spoken text.
bool trigger_found(const Value::Map& action, const std::string* trig,
                   text::Occurrences* spoken) {
  if (!trig) return false;
  // Without spoken text there is nothing to check against, so the trigger is accepted as it is.
  if (!spoken) return true;
  std::uint64_t occ = 1;
  auto o = action.find("occurrence");
  if (o != action.end() && o->second.is_uint()) occ = o->second.as_uint();
  const std::size_t m = tvrl_base::count_code_points(*trig);
  // Lengths are compared in code points, since the spoken text was decoded too. With the word
  // found twice, occurrence 2 passes and 3 fails.
  if (m >= 1 && m <= spoken->size()) return occ <= spoken->count(tvrl_base::decode_utf8(*trig));
  // An empty word, or one longer than the text, has zero matches, so only occurrence 0 passes.
  return occ == 0;
}

void repair_trigger(Value::Map& action, const std::string& path, text::Occurrences* spoken,
                    std::vector<Repair>& notes) {
  // Presence of the key is enough, whatever its value: with an explicit start time the action is
  // not degraded over its trigger word.
  const bool has_override = action.count("start_ms_override") != 0;
  std::optional<std::string> trig;
  auto t = action.find("trigger_word");
  // Copied, because the entry may be erased below and the note still quotes it.
  if (t != action.end() && t->second.is_string()) trig = t->second.as_string();
  if (has_override || trigger_found(action, trig ? &*trig : nullptr, spoken)) return;

  // The new type needs no box, so the fields that describe a target go with the old type, and the
  // later box check in repair_action does not fire.
  action["type"] = Value::string("camera_overview");
  action.erase("target_bbox");
  action.erase("scale");
  action.erase("highlight");
  action["degraded"] = Value::boolean(true);
  // With no word to time the action by, it starts at 0 with low confidence. A non-empty word that
  // was not found stays in the action.
  if (!trig || trig->empty()) {
    action.erase("trigger_word");
    action["start_ms_override"] = Value::uint(0);
    action["timing_confidence"] = Value::string("low");
  }
  note(notes, path + "/trigger_word",
       "触发词 '" + trig.value_or("") +
           "' 不在本页文本中 → 降级为全景；如需精确时间请填写 start_ms_override");
}

void repair_action(Value::Map& action, const std::string& path, text::Occurrences* spoken,
                   std::vector<Repair>& notes) {
  drop_unknown(action, kActionKeys, path, notes);

  std::string type;
  auto t = action.find("type");
  if (t != action.end() && t->second.is_string()) type = t->second.as_string();
  if (!from_wire<model::ActionType>(type)) {
    action["type"] = Value::string("transition_only");
    note(notes, path + "/type", "未知类型 '" + type + "' → transition_only");
  }

  repair_box(action, path, notes);
  repair_duration(action, path, notes);
  repair_scale(action, path, notes);
  // Runs before the box check below, as it can swap the type and drop the box; the check has to
  // see the final state.
  repair_trigger(action, path, spoken, notes);

  const std::string now = action["type"].as_string();
  if (needs_box(now) && action.count("target_bbox") == 0) {
    action["type"] = Value::string("camera_overview");
    action["degraded"] = Value::boolean(true);
    note(notes, path + "/type", now + " 缺少 target_bbox → camera_overview");
  }
}

void repair_slide(Value::Map& slide, const std::string& path, const SpokenBySlide& spoken_by_slide,
                  std::vector<Repair>& notes) {
  drop_unknown(slide, kSlideKeys, path, notes);

  std::optional<std::u32string> spoken;
  auto index = slide.find("slide_index");
  // The range test comes before the cast, or 4294967297 would wrap to 1 and pick up another
  // slide's text.
  if (index != slide.end() && index->second.is_uint() &&
      index->second.as_uint() <= std::numeric_limits<std::uint32_t>::max()) {
    auto it = spoken_by_slide.find(static_cast<std::uint32_t>(index->second.as_uint()));
    if (it != spoken_by_slide.end()) spoken = tvrl_base::decode_utf8(it->second);
  }
  std::optional<text::Occurrences> occ;
  // Built once and shared by all the slide's actions. It stays empty when the slide has no known
  // text, and trigger words then go unchecked.
  if (spoken) occ.emplace(*spoken);

  // try_emplace adds a list only where the key is missing, so a missing list and an empty one both
  // reach the fallback below. A value of another kind is left as it is.
  Value& actions = slide.try_emplace("actions", Value::list()).first->second;
  if (!actions.is_list()) return;
  auto& list = actions.as_list();
  for (std::size_t j = 0; j < list.size(); ++j) {
    if (!list[j].is_map()) continue;
    repair_action(list[j].as_map(), path + "/actions/" + std::to_string(j),
                  occ ? &*occ : nullptr, notes);
  }
  if (list.empty()) {
    Value::Map overview;
    overview["type"] = Value::string("camera_overview");
    overview["start_ms_override"] = Value::uint(0);
    overview["duration_ms"] = Value::uint(kDefaultDuration);
    overview["timing_confidence"] = Value::string("low");
    list.push_back(Value::map(std::move(overview)));
    note(notes, path + "/actions", "actions 为空，补一个静态全景（导出为静态页 + 音频）");
  }
}

// The version text of a schema_version value, or nothing when it has none.
std::optional<std::string> version_text(const Value* v) {
  if (!v) return std::nullopt;
  switch (v->kind()) {
    case Value::Kind::String: return v->as_string();
    case Value::Kind::UInt: return std::to_string(v->as_uint());
    case Value::Kind::NegInt: return std::to_string(v->as_negint());
    case Value::Kind::Float: return number_text(v->as_float());
    default: return std::nullopt;
  }
}

RepairError invalid(std::vector<std::string> messages) {
  return RepairError{RepairError::Kind::Invalid, {}, std::move(messages)};
}

}  // namespace

void drop_unknown(Value::Map& map, std::initializer_list<std::string_view> known,
                  std::string_view base, std::vector<Repair>& notes) {
  for (auto it = map.begin(); it != map.end();) {
    if (std::find(known.begin(), known.end(), it->first) != known.end()) {
      ++it;
      continue;
    }
    note(notes, std::string(base) + "/" + it->first, "丢弃未知字段 " + it->first);
    // erase returns the next valid iterator. The note has to come first, because it reads the key
    // that this destroys.
    it = map.erase(it);
  }
}

// Each leading tab becomes two spaces and trailing white space after the text is cut; tabs inside
// a line stay. Line feeds are kept, so line numbers do not shift.
std::string normalize_indentation(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  std::size_t pos = 0;
  for (;;) {
    const std::size_t nl = text.find('\n', pos);
    const std::string_view line =
        text.substr(pos, nl == std::string_view::npos ? std::string_view::npos : nl - pos);
    std::size_t lead = 0;
    while (lead < line.size() && (line[lead] == ' ' || line[lead] == '\t')) {
      out += line[lead] == '\t' ? "  " : " ";
      ++lead;
    }
    // Keep the rest byte for byte up to its last character that is not white space.
    const std::string_view rest = line.substr(lead);
    std::size_t keep = 0;
    for (std::size_t i = 0; i < rest.size();) {
      // i has already moved past the character when keep is set, so keep is the end of the last
      // visible one: "a b" followed by spaces gives 3.
      if (!tvrl_base::is_white_space(tvrl_base::next_code_point(rest, i))) keep = i;
    }
    out.append(rest.substr(0, keep));
    if (nl == std::string_view::npos) break;
    out += '\n';
    pos = nl + 1;
  }
  return out;
}

tvrl_base::Result<Repaired, RepairError> repair_storyboard(std::string_view text,
                                                          const SpokenBySlide& spoken) {
  std::vector<Repair> notes;

  auto first = yaml::read_value(text);
  Value doc;
  if (first) {
    doc = std::move(*first);
  } else {
    std::string fixed(text);
    for (std::size_t at = fixed.find("\r\n"); at != std::string::npos; at = fixed.find("\r\n", at)) {
      fixed.erase(at, 1);
    }
    auto second = yaml::read_value(normalize_indentation(fixed));
    if (!second) {
      // The first error is reported, since it describes the text as given and not the normalized
      // copy.
      return tvrl_base::err(RepairError{RepairError::Kind::Yaml, first.error().message, {}});
    }
    doc = std::move(*second);
    note(notes, "", "缩进已归一化（制表符 → 空格）");
  }

  std::optional<std::string> version = version_text(doc.find("schema_version"));
  if (!version) {
    note(notes, "/schema_version", "缺少 schema_version，补为 1.0");
    version = "1.0";
  }
  // Only the major part counts: 1 and 1.3 go on, 2.0 and 10.0 are refused.
  if (version->substr(0, version->find('.')) != "1") {
    return tvrl_base::err(RepairError{RepairError::Kind::Version, *version, {}});
  }
  if (*version != "1.0") note(notes, "/schema_version", *version + " → 1.0");
  // find() gives nullptr on a non-map, so such a document passes the version steps with the
  // default and is turned away here.
  if (!doc.is_map()) return tvrl_base::err(invalid({"顶层必须是映射"}));
  auto& top = doc.as_map();
  top["schema_version"] = Value::string("1.0");

  drop_unknown(top, kTopKeys, "", notes);
  if (Value* project = doc.find("project"); project && project->is_map()) {
    drop_unknown(project->as_map(), kProjectKeys, "/project", notes);
  }
  if (Value* slides = doc.find("slides"); slides && slides->is_list()) {
    auto& list = slides->as_list();
    for (std::size_t i = 0; i < list.size(); ++i) {
      if (!list[i].is_map()) continue;
      repair_slide(list[i].as_map(), "/slides/" + std::to_string(i), spoken, notes);
    }
  }

  auto sb = model::read_storyboard(doc);
  if (!sb) return tvrl_base::err(invalid({std::move(sb).error()}));
  // A document can fit the model's types and still break the schema. Failure at either step
  // returns messages alone, without the repair notes.
  std::vector<std::string> findings = sb->schema_errors();
  if (!findings.empty()) return tvrl_base::err(invalid(std::move(findings)));
  return Repaired{std::move(*sb), std::move(notes)};
}

}  // namespace tvrl_binder::repair
