// A JSON Schema validator for exactly the keywords the built-in storyboard
// schema uses. Messages name the offending value as compact JSON.
#include "tvrl_binder/model_schema.hpp"

// Has to come before pcre2.h, which uses it to map generic names such as pcre2_match to the 8-bit
// library.
#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <mutex>
#include <optional>

#include <nlohmann/json.hpp>

#include "tvrl_base/json.hpp"
#include "tvrl_base/utf8.hpp"
#include "tvrl_binder/model.hpp"

namespace tvrl_binder::model {

namespace {

struct PatternDeleter {
  void operator()(pcre2_code* c) const { pcre2_code_free(c); }
};

// Stands for no such node in an index field, and for failure as a result of Compiler::compile.
constexpr int kNone = -1;

// One schema object with its keywords already parsed. Children are indexes into one shared vector,
// so they stay valid while it grows, and a $ref may lead back to a parent. An unset optional, an
// empty list or kNone means there is nothing to check for that keyword.
struct Node {
  std::optional<std::string> type;
  std::vector<std::string> required;
  std::vector<std::pair<std::string, int>> properties;
  std::optional<bool> additional_properties;
  std::optional<Value::List> enum_values;
  std::optional<Value> const_value;
  std::optional<Value> minimum;
  std::optional<Value> maximum;
  std::optional<std::uint64_t> min_length, max_length, min_items, max_items;
  std::string pattern;
  std::shared_ptr<pcre2_code> pattern_code;
  int items = kNone;
  // Kept apart from ref because a plain # refers to the root and leaves ref empty.
  bool has_ref = false;
  std::string ref;  // JSON pointer inside the schema
  int ref_target = kNone;
  std::vector<int> all_of, any_of;
  int if_node = kNone;
  int then_node = kNone;

  int property(std::string_view key) const {
    for (const auto& [k, n] : properties) {
      if (k == key) return n;
    }
    return kNone;
  }
};

// Brings schema constants into the type that documents use, so json_equal and wide can compare the
// two. JSON null ends in the default case.
Value from_json(const nlohmann::json& j) {
  switch (j.type()) {
    case nlohmann::json::value_t::boolean: return Value::boolean(j.get<bool>());
    case nlohmann::json::value_t::number_unsigned: return Value::uint(j.get<std::uint64_t>());
    case nlohmann::json::value_t::number_integer: return Value::integer(j.get<std::int64_t>());
    case nlohmann::json::value_t::number_float: return Value::real(j.get<double>());
    case nlohmann::json::value_t::string: return Value::string(j.get<std::string>());
    case nlohmann::json::value_t::array: {
      Value::List l;
      for (const auto& e : j) l.push_back(from_json(e));
      return Value::list(std::move(l));
    }
    case nlohmann::json::value_t::object: {
      Value::Map m;
      for (const auto& [k, e] : j.items()) m[k] = from_json(e);
      return Value::map(std::move(m));
    }
    default: return Value();
  }
}

// Flattens a schema into nodes. Call compile on the root with an empty pointer first, which makes
// it node 0, then resolve_refs, since a $ref may name a subschema that is compiled later. When
// either fails, error says why.
class Compiler {
 public:
  std::vector<Node> nodes;
  std::map<std::string, int> by_pointer;
  std::string error;

  int compile(const nlohmann::json& j, const std::string& pointer) {
    if (!j.is_object()) return fail(pointer, "a schema must be an object");
    // The slot is taken before the children are compiled, so a parent has a lower index than its
    // children. The node is built in n and stored at the end because recursive calls can
    // reallocate nodes and would break a reference into it.
    const int index = static_cast<int>(nodes.size());
    nodes.emplace_back();
    by_pointer[pointer] = index;
    Node n;
    for (const auto& [key, v] : j.items()) {
      const std::string here = tvrl_base::json::child(pointer, key);
      if (key == "$schema" || key == "$id" || key == "title" || key == "description") {
        if (!v.is_string()) return fail(here, "must be a string");
      } else if (key == "default") {
      } else if (key == "$defs") {
        if (!v.is_object()) return fail(here, "must be an object");
        // Definitions are compiled only to be entered in by_pointer; they take effect where a $ref
        // names them.
        for (const auto& [name, def] : v.items()) {
          if (compile(def, tvrl_base::json::child(here, name)) == kNone) return kNone;
        }
      } else if (key == "type") {
        static const char* const kTypes[] = {"array",  "boolean", "integer", "null",
                                             "number", "object",  "string"};
        bool known = false;
        for (const char* t : kTypes) known = known || (v.is_string() && v.get<std::string>() == t);
        if (!known) return fail(here, "unknown type");
        n.type = v.get<std::string>();
      } else if (key == "required") {
        if (!v.is_array()) return fail(here, "must be an array");
        for (const auto& r : v) {
          if (!r.is_string()) return fail(here, "must hold strings");
          n.required.push_back(r.get<std::string>());
        }
      } else if (key == "properties") {
        if (!v.is_object()) return fail(here, "must be an object");
        for (const auto& [name, sub] : v.items()) {
          const int child = compile(sub, tvrl_base::json::child(here, name));
          if (child == kNone) return kNone;
          n.properties.emplace_back(name, child);
        }
      } else if (key == "additionalProperties") {
        if (!v.is_boolean()) return fail(here, "must be a boolean");
        n.additional_properties = v.get<bool>();
      } else if (key == "enum") {
        if (!v.is_array() || v.empty()) return fail(here, "must be a non-empty array");
        n.enum_values = from_json(v).as_list();
      } else if (key == "const") {
        n.const_value = from_json(v);
      } else if (key == "minimum" || key == "maximum") {
        if (!v.is_number()) return fail(here, "must be a number");
        (key == "minimum" ? n.minimum : n.maximum) = from_json(v);
      } else if (key == "minLength" || key == "maxLength" || key == "minItems" ||
                 key == "maxItems") {
        // The JSON parser stores non-negative integers as unsigned, so -1 and 5.0 both fail this
        // test.
        if (!v.is_number_unsigned()) return fail(here, "must be a non-negative integer");
        const auto limit = v.get<std::uint64_t>();
        if (key == "minLength") n.min_length = limit;
        if (key == "maxLength") n.max_length = limit;
        if (key == "minItems") n.min_items = limit;
        if (key == "maxItems") n.max_items = limit;
      } else if (key == "pattern") {
        if (!v.is_string()) return fail(here, "must be a string");
        n.pattern = v.get<std::string>();
        int code = 0;
        PCRE2_SIZE offset = 0;
        // With PCRE2_DOLLAR_ENDONLY a $ matches only at the very end, so ^a$ rejects an a followed
        // by a line feed. PCRE2_UTF makes the pattern work on code points, not bytes.
        pcre2_code* re = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(n.pattern.data()),
                                       n.pattern.size(), PCRE2_UTF | PCRE2_DOLLAR_ENDONLY, &code,
                                       &offset, nullptr);
        if (!re) return fail(here, "is not a valid pattern");
        n.pattern_code.reset(re, PatternDeleter{});
      } else if (key == "items" || key == "if" || key == "then") {
        const int child = compile(v, here);
        if (child == kNone) return kNone;
        (key == "items" ? n.items : key == "if" ? n.if_node : n.then_node) = child;
      } else if (key == "allOf" || key == "anyOf") {
        if (!v.is_array() || v.empty()) return fail(here, "must be a non-empty array");
        for (std::size_t i = 0; i < v.size(); ++i) {
          const int child = compile(v[i], tvrl_base::json::child(here, i));
          if (child == kNone) return kNone;
          (key == "allOf" ? n.all_of : n.any_of).push_back(child);
        }
      } else if (key == "$ref") {
        if (!v.is_string() || !v.get<std::string>().starts_with("#")) {
          return fail(here, "must point inside the schema");
        }
        n.has_ref = true;
        n.ref = v.get<std::string>().substr(1);
      } else {
        // An unknown keyword stops compilation instead of being ignored, so a schema cannot carry
        // a rule, such as else, that Checker would not apply.
        return fail(here, "unsupported keyword");
      }
    }
    nodes[static_cast<std::size_t>(index)] = std::move(n);
    return index;
  }

  bool resolve_refs() {
    for (auto& n : nodes) {
      if (!n.has_ref) continue;
      // The lookup is by exact text, so a $ref must spell its path the way json::child does.
      auto it = by_pointer.find(n.ref);
      if (it == by_pointer.end()) {
        error = "unresolved $ref #" + n.ref;
        return false;
      }
      n.ref_target = it->second;
    }
    return true;
  }

 private:
  // Returns kNone so that callers can report and leave in one statement. An error at the root has
  // an empty pointer and is shown as schema.
  int fail(const std::string& pointer, std::string_view what) {
    error = (pointer.empty() ? std::string("schema") : pointer) + ": " + std::string(what);
    return kNone;
  }
};

}  // namespace

struct Validator::Impl {
  std::vector<Node> nodes;
};

namespace {

// Compares by JSON value and not by stored kind, so 1 equals 1.0, also inside lists and maps.
bool json_equal(const Value& a, const Value& b) {
  if (a.is_number() && b.is_number()) {
    if (a.kind() == b.kind()) return a == b;
    if (a.is_float() || b.is_float()) return a.to_double() == b.to_double();
    return false;  // an unsigned and a negative integer never match
  }
  if (a.kind() != b.kind()) return false;
  if (a.is_list()) {
    const auto& x = a.as_list();
    const auto& y = b.as_list();
    if (x.size() != y.size()) return false;
    for (std::size_t i = 0; i < x.size(); ++i) {
      if (!json_equal(x[i], y[i])) return false;
    }
    return true;
  }
  if (a.is_map()) {
    const auto& x = a.as_map();
    const auto& y = b.as_map();
    if (x.size() != y.size()) return false;
    // Both maps are ordered by key and of equal size, so walking them side by side pairs equal
    // keys and j cannot run past the end.
    for (auto i = x.begin(), j = y.begin(); i != x.end(); ++i, ++j) {
      if (i->first != j->first || !json_equal(i->second, j->second)) return false;
    }
    return true;
  }
  return a == b;
}

// Exact for every 64-bit integer and double.
long double wide(const Value& v) {
  switch (v.kind()) {
    case Value::Kind::UInt: return static_cast<long double>(v.as_uint());
    case Value::Kind::NegInt: return static_cast<long double>(v.as_negint());
    default: return static_cast<long double>(v.as_float());
  }
}

bool has_type(const Value& v, std::string_view type) {
  if (type == "null") return v.is_null();
  if (type == "boolean") return v.is_bool();
  if (type == "number") return v.is_number();
  if (type == "string") return v.is_string();
  if (type == "array") return v.is_list();
  if (type == "object") return v.is_map();
  if (type == "integer") {
    if (v.is_uint() || v.kind() == Value::Kind::NegInt) return true;
    // A float with no fraction counts as an integer, so 2.0 passes. The finite test is needed
    // because infinity equals its own floor.
    return v.is_float() && std::isfinite(v.as_float()) && std::floor(v.as_float()) == v.as_float();
  }
  return false;
}

std::string plural(std::uint64_t n, std::string_view word) {
  return std::to_string(n) + " " + std::string(word) + (n == 1 ? "" : "s");
}

// Needs at least one value, which holds because the compiler refuses an empty enum. Beyond three
// values only the first two are shown: five give a, b or 3 other candidates.
std::string enum_text(const Value::List& values) {
  const std::size_t n = values.size();
  if (n == 1) return to_json(values[0]);
  if (n == 2) return to_json(values[0]) + " or " + to_json(values[1]);
  if (n == 3) return to_json(values[0]) + ", " + to_json(values[1]) + " or " + to_json(values[2]);
  return to_json(values[0]) + ", " + to_json(values[1]) + " or " + std::to_string(n - 2) +
         " other candidates";
}

bool pattern_matches(const pcre2_code* code, std::string_view raw) {
  // PCRE2 returns an error for a subject that is not valid UTF-8, so the text goes through
  // sanitize_utf8 first.
  const std::string s = tvrl_base::sanitize_utf8(raw);
  pcre2_match_data* md = pcre2_match_data_create_from_pattern(code, nullptr);
  if (!md) return false;
  const int rc = pcre2_match(code, reinterpret_cast<PCRE2_SPTR>(s.data()), s.size(), 0, 0, md,
                             nullptr);
  pcre2_match_data_free(md);
  // Negative codes cover both no match and errors. The search is not anchored, so a pattern has to
  // use ^ and $ to cover the whole string.
  return rc >= 0;
}

class Checker {
 public:
  explicit Checker(const std::vector<Node>& nodes) : nodes_(nodes) {}

  // Tests v against one node and appends a message for each broken rule, without stopping at the
  // first. path is the JSON pointer to v, empty at the root. Rules about numbers, strings, lists
  // or maps are applied only to values of that kind, so a string under minimum draws no message
  // from it.
  void check(int index, const Value& v, const std::string& path, std::vector<std::string>& out) {
    const Node& n = nodes_[static_cast<std::size_t>(index)];
    auto report = [&](const std::string& message) { out.push_back(path + ": " + message); };

    if (n.ref_target != kNone) check(n.ref_target, v, path, out);
    if (n.type && !has_type(v, *n.type)) {
      report(to_json(v) + " is not of type \"" + *n.type + "\"");
    }
    if (n.enum_values) {
      bool any = false;
      for (const auto& e : *n.enum_values) any = any || json_equal(e, v);
      if (!any) report(to_json(v) + " is not one of " + enum_text(*n.enum_values));
    }
    if (n.const_value && !json_equal(*n.const_value, v)) {
      report(to_json(*n.const_value) + " was expected");
    }
    if (v.is_number()) {
      // NaN compares false with everything and would slip through both bounds, so it is made to
      // fail each one that is set.
      const bool nan = v.is_float() && std::isnan(v.as_float());
      if (n.minimum && (nan || wide(v) < wide(*n.minimum))) {
        report(to_json(v) + " is less than the minimum of " + to_json(*n.minimum));
      }
      if (n.maximum && (nan || wide(v) > wide(*n.maximum))) {
        report(to_json(v) + " is greater than the maximum of " + to_json(*n.maximum));
      }
    }
    if (v.is_string()) {
      // Limits count code points, not bytes, so a three-byte character counts as 1.
      const std::size_t len = tvrl_base::count_code_points(v.as_string());
      if (n.min_length && len < *n.min_length) {
        report(to_json(v) + " is shorter than " + plural(*n.min_length, "character"));
      }
      if (n.max_length && len > *n.max_length) {
        report(to_json(v) + " is longer than " + plural(*n.max_length, "character"));
      }
      if (n.pattern_code && !pattern_matches(n.pattern_code.get(), v.as_string())) {
        report(to_json(v) + " does not match \"" + n.pattern + "\"");
      }
    }
    if (v.is_list()) {
      const auto& l = v.as_list();
      if (n.min_items && l.size() < *n.min_items) {
        report(to_json(v) + " has less than " + plural(*n.min_items, "item"));
      }
      if (n.max_items && l.size() > *n.max_items) {
        report(to_json(v) + " has more than " + plural(*n.max_items, "item"));
      }
      if (n.items != kNone) {
        for (std::size_t i = 0; i < l.size(); ++i) {
          check(n.items, l[i], tvrl_base::json::child(path, i), out);
        }
      }
    }
    if (v.is_map()) {
      const auto& m = v.as_map();
      for (const auto& key : n.required) {
        if (m.find(key) == m.end()) report(json_quote(key) + " is a required property");
      }
      std::vector<std::string> extra;
      for (const auto& [key, item] : m) {
        const int prop = n.property(key);
        if (prop != kNone) {
          check(prop, item, tvrl_base::json::child(path, key), out);
        } else {
          extra.push_back(key);
        }
      }
      // True only when the keyword is present and false; an absent optional does not equal false.
      // Only this node's own properties count as known, not those of an allOf branch or a $ref
      // target.
      if (n.additional_properties == false && !extra.empty()) {
        std::string list;
        for (const auto& key : extra) {
          if (!list.empty()) list += ", ";
          list += "'" + key + "'";
        }
        report("Additional properties are not allowed (" + list +
               (extra.size() == 1 ? " was unexpected)" : " were unexpected)"));
      }
    }
    for (int sub : n.all_of) check(sub, v, path, out);
    if (!n.any_of.empty()) {
      bool any = false;
      for (int sub : n.any_of) {
        // Branch messages go to a scratch list that is dropped. One branch without messages is
        // enough; otherwise a single summary line is reported.
        std::vector<std::string> scratch;
        check(sub, v, path, scratch);
        if (scratch.empty()) {
          any = true;
          break;
        }
      }
      if (!any) {
        report(to_json(v) + " is not valid under any of the schemas listed in the 'anyOf' keyword");
      }
    }
    if (n.if_node != kNone) {
      // A failed condition is not an error, it only skips then, so its messages are thrown away.
      std::vector<std::string> scratch;
      check(n.if_node, v, path, scratch);
      if (scratch.empty() && n.then_node != kNone) check(n.then_node, v, path, out);
    }
  }

 private:
  const std::vector<Node>& nodes_;
};

}  // namespace

tvrl_base::Result<Validator, SchemaError> compile(std::string_view schema_text) {
  // With exceptions turned off, a parse failure yields a discarded value.
  const auto j = nlohmann::json::parse(schema_text, nullptr, false);
  if (j.is_discarded()) {
    return tvrl_base::err(SchemaError{SchemaError::Kind::Json, "schema text is not valid JSON"});
  }
  Compiler c;
  if (c.compile(j, "") == kNone || !c.resolve_refs()) {
    return tvrl_base::err(SchemaError{SchemaError::Kind::Compile, c.error});
  }
  auto impl = std::make_shared<Validator::Impl>();
  impl->nodes = std::move(c.nodes);
  return Validator(std::move(impl));
}

// An empty result means the value conforms. Checking starts at node 0, the root of the schema.
std::vector<std::string> validate(const Validator& validator, const Value& value) {
  std::vector<std::string> out;
  Checker(validator.impl().nodes).check(0, value, "", out);
  return out;
}

// Built on first use and kept for the life of the program; the initialisation of a local static is
// thread-safe. A schema that does not load ends the process, since callers get a reference and
// have no error to look at.
const Validator& STORYBOARD_VALIDATOR() {
  static const Validator validator = [] {
    auto compiled = compile(kStoryboardSchema);
    if (!compiled) {
      std::fputs(compiled.error().kind == SchemaError::Kind::Json
                     ? "embedded schema is valid JSON\n"
                     : "embedded schema compiles\n",
                 stderr);
      std::abort();
    }
    return std::move(compiled).value();
  }();
  return validator;
}

// Works on the to_value form, so an unset optional is a missing key to the schema, not a null.
std::vector<std::string> Storyboard::schema_errors() const {
  return validate(STORYBOARD_VALIDATOR(), to_value(*this));
}

}  // namespace tvrl_binder::model
