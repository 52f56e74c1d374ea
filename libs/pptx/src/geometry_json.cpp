// JSON writers and lenient readers of the deck model.
#include <cmath>
#include <functional>
#include <limits>

#include "tvrl_pptx/geometry.hpp"

namespace tvrl_pptx::geometry {

using tvrl_base::err;
using tvrl_base::Result;
using tvrl_base::json::describe;

// ------------------------------------------------------------------ writers
namespace {

// JSON has no NaN or infinity, so these are written as null.
Json number(double v) { return std::isfinite(v) ? Json(v) : Json(nullptr); }

Json strings(const std::vector<std::string>& v) {
  Json a = Json::array();
  for (const auto& s : v) a.push_back(s);
  return a;
}

template <class T>
Json list(const std::vector<T>& v) {
  // Each item goes through the to_json overload for its type, which is how decks, slides and
  // elements nest.
  Json a = Json::array();
  for (const auto& x : v) a.push_back(to_json(x));
  return a;
}

}  // namespace

Json to_json(const chart::Series& s) {
  Json o = Json::object();
  o["name"] = s.name;
  Json values = Json::array();
  // Gaps are written as null rather than left out, so a value keeps the index of its category: 1,
  // none, 3 becomes [1.0, null, 3.0].
  for (const auto& v : s.values) values.push_back(v ? number(*v) : Json(nullptr));
  o["values"] = std::move(values);
  return o;
}

// Fields without a value are left out; read_transition does not require them.
Json to_json(const animation::NativeTransition& t) {
  Json o = Json::object();
  o["kind"] = t.kind;
  if (t.dir) o["dir"] = *t.dir;
  o["duration_ms"] = t.duration_ms;
  if (t.advance_after_ms) o["advance_after_ms"] = *t.advance_after_ms;
  return o;
}

Json to_json(const animation::Build& b) {
  Json o = Json::object();
  o["spid"] = b.spid;
  o["class"] = b.cls;
  o["preset_id"] = b.preset_id;
  o["preset_subtype"] = b.preset_subtype;
  o["click"] = b.click;
  o["trigger"] = b.trigger;
  return o;
}

// Builds can report an effect without a target or preset id, so both keys may be absent here.
Json to_json(const animation::UnsupportedAnimation& u) {
  Json o = Json::object();
  if (u.spid) o["spid"] = *u.spid;
  o["class"] = u.cls;
  if (u.preset_id) o["preset_id"] = *u.preset_id;
  o["reason"] = u.reason;
  return o;
}

// The bbox key is written even without a box, then as null, while other empty optionals are left
// out. An optional that holds an empty list is still written as [], which keeps "no rows" apart
// from "not a table".
Json to_json(const Element& e) {
  Json o = Json::object();
  o["id"] = e.id;
  o["kind"] = e.kind;
  if (e.bbox) {
    Json b = Json::array();
    for (double v : *e.bbox) b.push_back(number(v));
    o["bbox"] = std::move(b);
  } else {
    o["bbox"] = nullptr;
  }
  o["text"] = e.text;
  if (e.placeholder) o["placeholder"] = *e.placeholder;
  if (e.chart_kind) o["chart_kind"] = *e.chart_kind;
  if (e.title) o["title"] = *e.title;
  if (e.categories) o["categories"] = strings(*e.categories);
  if (e.series) o["series"] = list(*e.series);
  if (e.rows) {
    Json rows = Json::array();
    for (const auto& r : *e.rows) rows.push_back(strings(r));
    o["rows"] = std::move(rows);
  }
  if (e.spid) o["spid"] = *e.spid;
  o["z"] = e.z;
  return o;
}

// The keys hidden, transition, builds and unsupported_animations appear only when they say
// something; slide_from_json leaves the defaults in place when they are absent.
Json to_json(const Slide& s) {
  Json o = Json::object();
  o["slide"] = s.slide;
  o["elements"] = list(s.elements);
  o["notes"] = s.notes;
  o["lang_detected"] = s.lang_detected;
  if (s.hidden) o["hidden"] = true;
  if (s.transition) o["transition"] = to_json(*s.transition);
  if (!s.builds.empty()) o["builds"] = list(s.builds);
  if (!s.unsupported_animations.empty()) o["unsupported_animations"] = list(s.unsupported_animations);
  return o;
}

// Writes all four keys even when a list is empty, because deck_from_json requires each of them.
Json to_json(const Deck& d) {
  Json o = Json::object();
  o["slide_size_emu"] = Json::array({d.slide_size_emu[0], d.slide_size_emu[1]});
  o["lang"] = d.lang;
  o["slides"] = list(d.slides);
  o["warnings"] = strings(d.warnings);
  return o;
}

Json slides_to_json(const std::vector<Slide>& slides) { return list(slides); }

// ------------------------------------------------------------------ readers
namespace {

using Fail = tvrl_base::Unexpected<ModelError>;

// For a value of the wrong JSON kind; invalid_value is for the right kind outside the range. Read
// as u32, "7" is an invalid type and -1 an invalid value.
Fail invalid_type(const Json& v, std::string_view expected) {
  return err(ModelError{"invalid type: " + describe(v) + ", expected " + std::string(expected)});
}
Fail invalid_value(const Json& v, std::string_view expected) {
  return err(ModelError{"invalid value: " + describe(v) + ", expected " + std::string(expected)});
}
Fail invalid_length(std::size_t n, std::string_view expected) {
  return err(ModelError{"invalid length " + std::to_string(n) + ", expected " + std::string(expected)});
}

Result<std::string, ModelError> read_string(const Json& v) {
  if (!v.is_string()) return invalid_type(v, "a string");
  return v.get<std::string>();
}

Result<bool, ModelError> read_bool(const Json& v) {
  if (!v.is_boolean()) return invalid_type(v, "a boolean");
  return v.get<bool>();
}

// The range is checked at 64 bits before narrowing, so 4294967296 is refused instead of becoming
// 0. A number with a fraction part such as 1.0 is an invalid type.
Result<std::uint32_t, ModelError> read_u32(const Json& v) {
  if (v.is_number_unsigned()) {
    auto n = v.get<std::uint64_t>();
    if (n > UINT32_MAX) return invalid_value(v, "u32");
    return static_cast<std::uint32_t>(n);
  }
  if (v.is_number_integer()) return invalid_value(v, "u32");  // negative
  return invalid_type(v, "u32");
}

// Unsigned values are checked apart: one above INT64_MAX would turn negative in the cast.
Result<std::int64_t, ModelError> read_i64(const Json& v) {
  if (v.is_number_unsigned()) {
    auto n = v.get<std::uint64_t>();
    if (n > static_cast<std::uint64_t>(INT64_MAX)) return invalid_value(v, "i64");
    return static_cast<std::int64_t>(n);
  }
  if (v.is_number_integer()) return v.get<std::int64_t>();
  return invalid_type(v, "i64");
}

// Whole numbers are accepted too and converted.
Result<double, ModelError> read_f64(const Json& v) {
  if (!v.is_number()) return invalid_type(v, "f64");
  return v.get<double>();
}

// Stops at the first bad item and returns its error; no partial list gets out.
template <class T, class F>
Result<std::vector<T>, ModelError> read_list(const Json& v, F&& item) {
  if (!v.is_array()) return invalid_type(v, "a sequence");
  std::vector<T> out;
  out.reserve(v.size());
  for (const Json& x : v) {
    auto r = item(x);
    if (!r) return err(std::move(r).error());
    out.push_back(std::move(r).value());
  }
  return out;
}

// Needs exactly N items. For N = 4, three items report "invalid length 3, expected an array of
// length 4" and five report "invalid length 5, expected fewer elements in array".
template <class T, std::size_t N, class F>
Result<std::array<T, N>, ModelError> read_fixed(const Json& v, F&& item) {
  std::string expected = "an array of length " + std::to_string(N);
  if (!v.is_array()) return invalid_type(v, expected);
  if (v.size() < N) return invalid_length(v.size(), expected);
  if (v.size() > N) return invalid_length(v.size(), "fewer elements in array");
  std::array<T, N> out{};
  for (std::size_t i = 0; i < N; ++i) {
    auto r = item(v[i]);
    if (!r) return err(std::move(r).error());
    out[i] = *r;
  }
  return out;
}

// Reads an optional field: null reads as none.
template <class T, class F>
Result<std::optional<T>, ModelError> read_opt(const Json& v, F&& item) {
  if (v.is_null()) return std::optional<T>{};
  auto r = item(v);
  if (!r) return err(std::move(r).error());
  return std::optional<T>(std::move(r).value());
}

// Walks an object's keys in order, handing known ones to their readers, then
// checks the required keys in written order.
class ObjectReader {
 public:
  using FieldFn = std::function<Result<void, ModelError>(const Json&)>;
  // Ties one key to the function that stores its value. The key is a view, so its text must
  // outlive the run; the callers here pass literals.
  struct Field {
    std::string_view key;
    bool required;
    FieldFn read;
  };

  // Unknown keys are ignored, so input with additional fields still reads. The first reader error
  // ends the run before the required keys are checked, so a bad value is reported ahead of a
  // missing field. Fields read up to then stay set, which is why callers drop the object on error.
  static Result<void, ModelError> run(const Json& v, std::string_view what, const std::vector<Field>& fields) {
    if (!v.is_object()) return invalid_type(v, what);
    std::vector<bool> seen(fields.size(), false);
    for (const auto& [key, value] : v.items()) {
      for (std::size_t i = 0; i < fields.size(); ++i) {
        if (fields[i].key != key) continue;
        // Set even for a null value; whether null is acceptable is up to the field's reader.
        seen[i] = true;
        if (auto r = fields[i].read(value); !r) return r;
        break;
      }
    }
    for (std::size_t i = 0; i < fields.size(); ++i)
      if (fields[i].required && !seen[i])
        return err(ModelError{"missing field `" + std::string(fields[i].key) + "`"});
    return {};
  }
};

// Binds a reader result to a destination.
template <class T, class F>
ObjectReader::FieldFn into(T& dest, F reader) {
  // Holds the destination by reference, so it must outlive the returned function; the callers pass
  // fields of a local that lives through the run. A failed read leaves the destination as it was.
  return [&dest, reader](const Json& v) -> Result<void, ModelError> {
    auto r = reader(v);
    if (!r) return err(std::move(r).error());
    dest = std::move(r).value();
    return {};
  };
}

Result<std::vector<std::string>, ModelError> read_strings(const Json& v) {
  return read_list<std::string>(v, read_string);
}

// Null stands for a gap in a series, matching what the writer puts there.
Result<std::optional<double>, ModelError> read_opt_f64(const Json& v) {
  return read_opt<double>(v, read_f64);
}

Result<chart::Series, ModelError> read_series(const Json& v) {
  chart::Series s;
  auto r = ObjectReader::run(
      v, "struct Series",
      {{"name", true, into(s.name, read_string)},
       {"values", true, into(s.values, [](const Json& x) {
          return read_list<std::optional<double>>(x, read_opt_f64);
        })}});
  if (!r) return err(std::move(r).error());
  return s;
}

// The two fields wrapped in read_opt may be absent or null, and both give none.
Result<animation::NativeTransition, ModelError> read_transition(const Json& v) {
  animation::NativeTransition t;
  auto r = ObjectReader::run(
      v, "struct NativeTransition",
      {{"kind", true, into(t.kind, read_string)},
       {"dir", false, into(t.dir, [](const Json& x) { return read_opt<std::string>(x, read_string); })},
       {"duration_ms", true, into(t.duration_ms, read_u32)},
       {"advance_after_ms", false,
        into(t.advance_after_ms, [](const Json& x) { return read_opt<std::uint32_t>(x, read_u32); })}});
  if (!r) return err(std::move(r).error());
  return t;
}

// An absent preset_subtype keeps the default of Build, but a null one is refused because read_u32
// gets it directly.
Result<animation::Build, ModelError> read_build(const Json& v) {
  animation::Build b;
  auto r = ObjectReader::run(v, "struct Build",
                             {{"spid", true, into(b.spid, read_u32)},
                              {"class", true, into(b.cls, read_string)},
                              {"preset_id", true, into(b.preset_id, read_u32)},
                              {"preset_subtype", false, into(b.preset_subtype, read_u32)},
                              {"click", true, into(b.click, read_u32)},
                              {"trigger", true, into(b.trigger, read_string)}});
  if (!r) return err(std::move(r).error());
  return b;
}

// Mirrors the writer: spid and preset_id may be absent, while class and reason must be there.
Result<animation::UnsupportedAnimation, ModelError> read_unsupported(const Json& v) {
  animation::UnsupportedAnimation u;
  auto opt_u32 = [](const Json& x) { return read_opt<std::uint32_t>(x, read_u32); };
  auto r = ObjectReader::run(v, "struct UnsupportedAnimation",
                             {{"spid", false, into(u.spid, opt_u32)},
                              {"class", true, into(u.cls, read_string)},
                              {"preset_id", false, into(u.preset_id, opt_u32)},
                              {"reason", true, into(u.reason, read_string)}});
  if (!r) return err(std::move(r).error());
  return u;
}

}  // namespace

// Only id and kind are required. Of the others, text and z must hold a real value when present;
// the rest also take null as none.
Result<Element, ModelError> element_from_json(const Json& v) {
  Element e;
  auto opt_string = [](const Json& x) { return read_opt<std::string>(x, read_string); };
  auto r = ObjectReader::run(
      v, "struct Element",
      {{"id", true, into(e.id, read_string)},
       {"kind", true, into(e.kind, read_string)},
       {"bbox", false, into(e.bbox, [](const Json& x) {
          // Null is handled first, then exactly four numbers are demanded; a box with three is an
          // error, not an absent box.
          return read_opt<Box>(x, [](const Json& y) { return read_fixed<double, 4>(y, read_f64); });
        })},
       {"text", false, into(e.text, read_string)},
       {"placeholder", false, into(e.placeholder, opt_string)},
       {"chart_kind", false, into(e.chart_kind, opt_string)},
       {"title", false, into(e.title, opt_string)},
       {"categories", false,
        into(e.categories, [](const Json& x) { return read_opt<std::vector<std::string>>(x, read_strings); })},
       {"series", false, into(e.series, [](const Json& x) {
          return read_opt<std::vector<chart::Series>>(
              x, [](const Json& y) { return read_list<chart::Series>(y, read_series); });
        })},
       {"rows", false, into(e.rows, [](const Json& x) {
          return read_opt<std::vector<std::vector<std::string>>>(
              x, [](const Json& y) { return read_list<std::vector<std::string>>(y, read_strings); });
        })},
       {"spid", false, into(e.spid, [](const Json& x) { return read_opt<std::uint32_t>(x, read_u32); })},
       {"z", false, into(e.z, read_u32)}});
  if (!r) return err(std::move(r).error());
  return e;
}

// Of the fields that may be absent, only transition accepts null; hidden, builds and
// unsupported_animations must have their proper type when given.
Result<Slide, ModelError> slide_from_json(const Json& v) {
  Slide s;
  auto r = ObjectReader::run(
      v, "struct Slide",
      {{"slide", true, into(s.slide, read_u32)},
       {"elements", true, into(s.elements, [](const Json& x) { return read_list<Element>(x, element_from_json); })},
       {"notes", true, into(s.notes, read_string)},
       {"lang_detected", true, into(s.lang_detected, read_string)},
       {"hidden", false, into(s.hidden, read_bool)},
       {"transition", false, into(s.transition, [](const Json& x) {
          return read_opt<animation::NativeTransition>(x, read_transition);
        })},
       {"builds", false, into(s.builds, [](const Json& x) { return read_list<animation::Build>(x, read_build); })},
       {"unsupported_animations", false, into(s.unsupported_animations, [](const Json& x) {
          return read_list<animation::UnsupportedAnimation>(x, read_unsupported);
        })}});
  if (!r) return err(std::move(r).error());
  return s;
}

// Serves both a bare array of slides, as slides_to_json writes it, and the slides field of a deck.
Result<std::vector<Slide>, ModelError> slides_from_json(const Json& v) {
  return read_list<Slide>(v, slide_from_json);
}

// Every field is required, even an empty list of warnings. An error anywhere below, in a slide, an
// element or a series, fails the whole deck.
Result<Deck, ModelError> deck_from_json(const Json& v) {
  Deck d;
  auto r = ObjectReader::run(
      v, "struct Deck",
      {{"slide_size_emu", true,
        into(d.slide_size_emu, [](const Json& x) { return read_fixed<std::int64_t, 2>(x, read_i64); })},
       {"lang", true, into(d.lang, read_string)},
       {"slides", true, into(d.slides, slides_from_json)},
       {"warnings", true, into(d.warnings, read_strings)}});
  if (!r) return err(std::move(r).error());
  return d;
}

}  // namespace tvrl_pptx::geometry
