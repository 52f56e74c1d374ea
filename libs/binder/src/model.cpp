/*
 * Converts storyboard records to the generic Value tree and reads them back from it. On the way
 * out, the to_value overloads build nested maps and leave out optional fields that are not set. On
 * the way in, read_storyboard hands each key to a get overload chosen by the field's type; records
 * go through read_record, which calls get again for nested values. The first error ends the whole
 * read and travels up unchanged as a text message. Field names are spelled out separately in the
 * writers and the readers, so a change to one side has to be made in the other.
 */
#include "tvrl_binder/model.hpp"

#include <cmath>
#include <initializer_list>
#include <limits>
#include <optional>
#include <string_view>

#include "tvrl_base/debug.hpp"
#include "tvrl_base/floatfmt.hpp"

namespace tvrl_binder::model {

// ---- document values ----

namespace {

// JSON has no NaN or infinity, so such numbers are written as null. The reader takes a null scale
// as absent.
Value real_or_null(double d) { return std::isfinite(d) ? Value::real(d) : Value(); }

template <class E>
Value wire(E e) {
  return Value::string(std::string(wire_name(e)));
}

}  // namespace

// Value::Map iterates in byte order of its keys, so the order of these assignments does not reach
// the output.
Value to_value(const ProjectInfo& p) {
  Value::Map m;
  m["name"] = Value::string(p.name);
  m["fps"] = Value::uint(p.fps);
  m["resolution"] = Value::string(p.resolution);
  // An unset value leaves the key out rather than writing null; the reader takes either as absent.
  if (p.template_registry_version) {
    m["template_registry_version"] = Value::string(*p.template_registry_version);
  }
  return Value::map(std::move(m));
}

Value to_value(const SlideTransition& t) {
  Value::Map m;
  m["effect"] = wire(t.effect);
  if (t.param) m["param"] = wire(*t.param);
  m["duration_ms"] = Value::uint(t.duration_ms);
  return Value::map(std::move(m));
}

Value to_value(const Highlight& h) {
  Value::Map m;
  m["style"] = wire(h.style);
  if (h.color) m["color"] = Value::string(*h.color);
  return Value::map(std::move(m));
}

// Writes type and duration_ms every time and the rest only when set, which matches the required
// list of the Action reader. A new field also has to be added to to_json_value.
Value to_value(const Action& a) {
  Value::Map m;
  m["type"] = wire(a.type);
  if (a.trigger_word) m["trigger_word"] = Value::string(*a.trigger_word);
  if (a.occurrence) m["occurrence"] = Value::uint(*a.occurrence);
  if (a.start_ms_override) m["start_ms_override"] = Value::uint(*a.start_ms_override);
  m["duration_ms"] = Value::uint(a.duration_ms);
  if (a.target_bbox) {
    Value::List box;
    for (double x : *a.target_bbox) box.push_back(real_or_null(x));
    m["target_bbox"] = Value::list(std::move(box));
  }
  if (a.element_spid) m["element_spid"] = Value::uint(*a.element_spid);
  if (a.effect) m["effect"] = Value::string(*a.effect);
  if (a.scale) m["scale"] = real_or_null(*a.scale);
  if (a.easing) m["easing"] = wire(*a.easing);
  if (a.highlight) m["highlight"] = to_value(*a.highlight);
  if (a.timing_confidence) m["timing_confidence"] = wire(*a.timing_confidence);
  if (a.degraded) m["degraded"] = Value::boolean(*a.degraded);
  if (a.notes) m["notes"] = Value::string(*a.notes);
  return Value::map(std::move(m));
}

// Holds the same fields as to_value(const Action&), but ordered_json keeps insertion order, so the
// order of the statements here is the order of the keys in the output.
nlohmann::ordered_json to_json_value(const Action& a) {
  using OJson = nlohmann::ordered_json;
  const auto number = [](double d) { return std::isfinite(d) ? OJson(d) : OJson(nullptr); };
  OJson j = OJson::object();
  j["type"] = wire_name(a.type);
  if (a.trigger_word) j["trigger_word"] = *a.trigger_word;
  if (a.occurrence) j["occurrence"] = *a.occurrence;
  if (a.start_ms_override) j["start_ms_override"] = *a.start_ms_override;
  j["duration_ms"] = a.duration_ms;
  if (a.target_bbox) {
    OJson box = OJson::array();
    for (double x : *a.target_bbox) box.push_back(number(x));
    j["target_bbox"] = std::move(box);
  }
  if (a.element_spid) j["element_spid"] = *a.element_spid;
  if (a.effect) j["effect"] = *a.effect;
  if (a.scale) j["scale"] = number(*a.scale);
  if (a.easing) j["easing"] = wire_name(*a.easing);
  if (a.highlight) {
    OJson h = OJson::object();
    h["style"] = wire_name(a.highlight->style);
    if (a.highlight->color) h["color"] = *a.highlight->color;
    j["highlight"] = std::move(h);
  }
  if (a.timing_confidence) j["timing_confidence"] = wire_name(*a.timing_confidence);
  if (a.degraded) j["degraded"] = *a.degraded;
  if (a.notes) j["notes"] = *a.notes;
  return j;
}

Value to_value(const std::vector<Action>& actions) {
  Value::List l;
  for (const auto& a : actions) l.push_back(to_value(a));
  return Value::list(std::move(l));
}

Value to_value(const SlidePlan& plan) {
  Value::Map m;
  m["slide_index"] = Value::uint(plan.slide_index);
  m["template"] = Value::string(plan.template_);
  m["transition"] = to_value(plan.transition);
  if (plan.source_hash) m["source_hash"] = Value::string(*plan.source_hash);
  m["actions"] = to_value(plan.actions);
  return Value::map(std::move(m));
}

// Storyboard::schema_errors validates the tree built here, so its keys and value kinds have to
// agree with the built-in schema.
Value to_value(const Storyboard& sb) {
  Value::Map m;
  m["schema_version"] = Value::string(sb.schema_version);
  m["project"] = to_value(sb.project);
  Value::List slides;
  for (const auto& s : sb.slides) slides.push_back(to_value(s));
  m["slides"] = Value::list(std::move(slides));
  return Value::map(std::move(m));
}

// ---- reading ----

namespace {

// An error message, or nothing on success.
using Fail = std::optional<std::string>;
using Names = std::initializer_list<std::string_view>;

// Non-finite numbers have no JSON spelling, so messages fall back to the debug form.
std::string number_text(double d) {
  return std::isfinite(d) ? tvrl_base::format_json(d) : tvrl_base::format_debug(d);
}

// How a found value is named in messages.
std::string describe(const Value& v) {
  switch (v.kind()) {
    case Value::Kind::Null: return "null";
    case Value::Kind::Bool: return v.as_bool() ? "boolean `true`" : "boolean `false`";
    case Value::Kind::UInt: return "integer `" + std::to_string(v.as_uint()) + "`";
    case Value::Kind::NegInt: return "integer `" + std::to_string(v.as_negint()) + "`";
    case Value::Kind::Float: return "floating point `" + number_text(v.as_float()) + "`";
    case Value::Kind::String: return "string " + tvrl_base::debug_quoted(v.as_string());
    case Value::Kind::List: return "sequence";
    case Value::Kind::Map: return "map";
  }
  return "null";
}

// Each name is set in backquotes. A single one stands alone, two are joined as a or b, and three
// read one of a, b, c.
std::string name_list(Names names) {
  std::string out;
  if (names.size() > 2) out = "one of ";
  std::size_t i = 0;
  for (std::string_view n : names) {
    if (i > 0) out += names.size() == 2 ? " or " : ", ";
    out += '`';
    out += n;
    out += '`';
    ++i;
  }
  return out;
}

template <class E>
std::string enum_names() {
  std::string out = EnumNames<E>::wire.size() > 2 ? "one of " : "";
  for (std::size_t i = 0; i < EnumNames<E>::wire.size(); ++i) {
    if (i > 0) out += EnumNames<E>::wire.size() == 2 ? " or " : ", ";
    out += '`';
    out += EnumNames<E>::wire[i];
    out += '`';
  }
  return out;
}

std::string invalid_type(const Value& v, std::string_view expected) {
  return "invalid type: " + describe(v) + ", expected " + std::string(expected);
}

std::string missing(std::string_view field) { return "missing field `" + std::string(field) + "`"; }

// For a Highlight with the key colour this gives: unknown field colour, expected style or color,
// with each name in backquotes.
std::string unknown_field(std::string_view key, Names fields) {
  return "unknown field `" + std::string(key) + "`, expected " + name_list(fields);
}

// The get overloads share one contract: an empty Fail means out was filled, a message means the
// read has to stop. Returning {} gives that empty optional, not an empty message. The field's type
// selects the overload, so a record reader only has to name its fields.
Fail get(const Value& v, std::string& out) {
  if (!v.is_string()) return invalid_type(v, "a string");
  out = v.as_string();
  return {};
}

Fail get(const Value& v, std::uint32_t& out) {
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint32_t>::max();
  if (v.is_uint() && v.as_uint() <= kMax) {
    out = static_cast<std::uint32_t>(v.as_uint());
    return {};
  }
  // An integer outside the range, such as -1 or 4294967296, is a wrong value; a float, even a
  // whole one, is a wrong type.
  if (v.is_uint() || v.kind() == Value::Kind::NegInt) {
    return "invalid value: " + describe(v) + ", expected u32";
  }
  return invalid_type(v, "u32");
}

Fail get(const Value& v, double& out) {
  if (!v.is_number()) return invalid_type(v, "f64");
  out = v.to_double();
  return {};
}

Fail get(const Value& v, bool& out) {
  if (!v.is_bool()) return invalid_type(v, "a boolean");
  out = v.as_bool();
  return {};
}

Fail get(const Value& v, Box& out) {
  if (!v.is_list()) return invalid_type(v, "an array of length 4");
  const auto& l = v.as_list();
  // Elements are checked before surplus length, so five items with a string in second place report
  // the string. Three numbers fail at i = 3 with invalid length 3, when out already holds the
  // first three.
  for (std::size_t i = 0; i < 4; ++i) {
    if (i >= l.size()) {
      return "invalid length " + std::to_string(l.size()) + ", expected an array of length 4";
    }
    if (!l[i].is_number()) return invalid_type(l[i], "f64");
    out[i] = l[i].to_double();
  }
  if (l.size() > 4) {
    return "invalid length " + std::to_string(l.size()) + ", expected fewer elements in array";
  }
  return {};
}

// Accepts a variant either as a bare string or as a map whose single key is the name and whose
// value is null. The name is looked up before the payload is judged, so an unknown variant is
// reported first.
template <class E>
Fail get_enum(const Value& v, E& out) {
  const Value* unit = nullptr;
  std::string name;
  if (v.is_string()) {
    name = v.as_string();
  } else if (v.is_map()) {
    // The size test also rules out an empty map, so begin() can be dereferenced.
    if (v.as_map().size() != 1) return std::string("invalid value: map, expected map with a single key");
    name = v.as_map().begin()->first;
    unit = &v.as_map().begin()->second;
  } else {
    return invalid_type(v, "string or map");
  }
  const auto e = from_wire<E>(name);
  if (!e) return "unknown variant `" + name + "`, expected " + enum_names<E>();
  if (unit && !unit->is_null()) return invalid_type(*unit, "unit variant");
  out = *e;
  return {};
}

// Plain overloads for each enum let the optional template and the record callbacks reach get_enum
// by type alone.
Fail get(const Value& v, ActionType& out) { return get_enum(v, out); }
Fail get(const Value& v, Easing& out) { return get_enum(v, out); }
Fail get(const Value& v, HighlightStyle& out) { return get_enum(v, out); }
Fail get(const Value& v, TransitionEffect& out) { return get_enum(v, out); }
Fail get(const Value& v, TransitionParam& out) { return get_enum(v, out); }
Fail get(const Value& v, Confidence& out) { return get_enum(v, out); }

// Declared ahead of the vector and optional templates, whose inner get calls would otherwise not
// find the record readers defined below.
Fail get(const Value& v, ProjectInfo& out);
Fail get(const Value& v, SlideTransition& out);
Fail get(const Value& v, Highlight& out);
Fail get(const Value& v, Action& out);
Fail get(const Value& v, SlidePlan& out);

template <class T>
Fail get(const Value& v, std::vector<T>& out) {
  if (!v.is_list()) return invalid_type(v, "a sequence");
  out.clear();
  for (const auto& item : v.as_list()) {
    // A fresh item each round keeps optional fields of one element from leaking into the next. The
    // first bad element ends the read, and its message carries no index.
    T t{};
    if (Fail f = get(item, t)) return f;
    out.push_back(std::move(t));
  }
  return {};
}

// An optional field: null leaves it absent.
template <class T>
Fail get(const Value& v, std::optional<T>& out) {
  if (v.is_null()) {
    out.reset();
    return {};
  }
  T t{};
  // Reading into a temporary leaves out unchanged when the value is bad.
  if (Fail f = get(v, t)) return f;
  out = std::move(t);
  return {};
}

// Reads a record: every key of the mapping, in byte order, goes to `field`,
// which returns false for a key the record lacks. Required fields missing
// are reported afterwards in field order.
template <class F>
Fail read_record(const Value& v, std::string_view record, Names fields, Names required,
                 F&& field) {
  if (!v.is_map()) return invalid_type(v, "struct " + std::string(record));
  for (const auto& [key, item] : v.as_map()) {
    // Two levels of optional: an empty outer one means the key is unknown, while a present one
    // holds the result of get, itself empty on success.
    std::optional<Fail> r = field(key, item);
    if (!r) return unknown_field(key, fields);
    if (*r) return *r;
  }
  // Runs only after every key present has been read, so other errors win: a Highlight with just
  // color 5 reports the integer, not the missing style.
  for (std::string_view name : required) {
    if (!v.find(name)) return missing(name);
  }
  return {};
}

const Names kProjectFields = {"name", "fps", "resolution", "template_registry_version"};

Fail get(const Value& v, ProjectInfo& out) {
  return read_record(v, "ProjectInfo", kProjectFields, {"name", "fps", "resolution"},
                     [&](const std::string& k, const Value& x) -> std::optional<Fail> {
                       if (k == "name") return get(x, out.name);
                       if (k == "fps") return get(x, out.fps);
                       if (k == "resolution") return get(x, out.resolution);
                       if (k == "template_registry_version") {
                         return get(x, out.template_registry_version);
                       }
                       return std::nullopt;
                     });
}

Fail get(const Value& v, SlideTransition& out) {
  return read_record(v, "SlideTransition", {"effect", "param", "duration_ms"},
                     {"effect", "duration_ms"},
                     [&](const std::string& k, const Value& x) -> std::optional<Fail> {
                       if (k == "effect") return get(x, out.effect);
                       if (k == "param") return get(x, out.param);
                       if (k == "duration_ms") return get(x, out.duration_ms);
                       return std::nullopt;
                     });
}

Fail get(const Value& v, Highlight& out) {
  return read_record(v, "Highlight", {"style", "color"}, {"style"},
                     [&](const std::string& k, const Value& x) -> std::optional<Fail> {
                       if (k == "style") return get(x, out.style);
                       if (k == "color") return get(x, out.color);
                       return std::nullopt;
                     });
}

Fail get(const Value& v, Action& out) {
  // This list only feeds the unknown-key message. The callback decides what is accepted, so the
  // two have to be kept in step.
  const Names kFields = {"type",         "trigger_word", "occurrence",        "start_ms_override",
                             "duration_ms",  "target_bbox",  "element_spid",      "effect",
                             "scale",        "easing",       "highlight",         "timing_confidence",
                             "degraded",     "notes"};
  return read_record(v, "Action", kFields, {"type", "duration_ms"},
                     [&](const std::string& k, const Value& x) -> std::optional<Fail> {
                       if (k == "type") return get(x, out.type);
                       if (k == "trigger_word") return get(x, out.trigger_word);
                       if (k == "occurrence") return get(x, out.occurrence);
                       if (k == "start_ms_override") return get(x, out.start_ms_override);
                       if (k == "duration_ms") return get(x, out.duration_ms);
                       if (k == "target_bbox") return get(x, out.target_bbox);
                       if (k == "element_spid") return get(x, out.element_spid);
                       // A free string, unlike the effect of SlideTransition, which must be a
                       // known enum name.
                       if (k == "effect") return get(x, out.effect);
                       if (k == "scale") return get(x, out.scale);
                       if (k == "easing") return get(x, out.easing);
                       if (k == "highlight") return get(x, out.highlight);
                       if (k == "timing_confidence") return get(x, out.timing_confidence);
                       if (k == "degraded") return get(x, out.degraded);
                       if (k == "notes") return get(x, out.notes);
                       return std::nullopt;
                     });
}

Fail get(const Value& v, SlidePlan& out) {
  const Names kFields = {"slide_index", "template", "transition", "source_hash", "actions"};
  return read_record(v, "SlidePlan", kFields, {"slide_index", "template", "actions"},
                     [&](const std::string& k, const Value& x) -> std::optional<Fail> {
                       if (k == "slide_index") return get(x, out.slide_index);
                       if (k == "template") return get(x, out.template_);
                       if (k == "transition") {
                         // The field in SlidePlan is not optional, so null is read through a
                         // temporary optional and becomes a default SlideTransition.
                         std::optional<SlideTransition> t;
                         if (Fail f = get(x, t)) return f;
                         out.transition = t.value_or(SlideTransition{});
                         // Spelled out as Fail{}: a bare {} would make the outer optional empty,
                         // and the key would count as unknown.
                         return Fail{};
                       }
                       if (k == "source_hash") return get(x, out.source_hash);
                       if (k == "actions") return get(x, out.actions);
                       return std::nullopt;
                     });
}

}  // namespace

// Checks names, types and required fields only; the rules of the schema are a separate step,
// Storyboard::schema_errors. On an error the partly filled storyboard is dropped and only the
// message is returned.
tvrl_base::Result<Storyboard, std::string> read_storyboard(const Value& v) {
  Storyboard sb;
  Fail f = read_record(v, "Storyboard", {"schema_version", "project", "slides"},
                       {"schema_version", "project", "slides"},
                       [&](const std::string& k, const Value& x) -> std::optional<Fail> {
                         if (k == "schema_version") return get(x, sb.schema_version);
                         if (k == "project") return get(x, sb.project);
                         if (k == "slides") return get(x, sb.slides);
                         return std::nullopt;
                       });
  if (f) return tvrl_base::err(std::move(*f));
  return sb;
}

}  // namespace tvrl_binder::model
