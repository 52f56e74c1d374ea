/*
 * Supplies the parts of a dynamic value that take more than an accessor: integer construction, a
 * view as double, map lookup and compact JSON text. Serializing walks the value recursively and
 * appends to one shared string, so nested lists and maps build no text of their own. Strings and
 * map keys go through the same quoting.
 */
#include "tvrl_binder/model_value.hpp"

#include <cstdio>

#include "tvrl_base/floatfmt.hpp"
#include "tvrl_base/utf8.hpp"

namespace tvrl_binder::model {

Value Value::integer(std::int64_t i) {
  // Zero and above go through uint(), so the signed alternative is built here for negative numbers
  // alone: 5 is unsigned, -5 is signed.
  if (i >= 0) return uint(static_cast<std::uint64_t>(i));
  return Value(Data(std::in_place_index<3>, i));
}

double Value::to_double() const {
  switch (kind()) {
    case Kind::UInt: return static_cast<double>(as_uint());
    case Kind::NegInt: return static_cast<double>(as_negint());
    case Kind::Float: return as_float();
    // Strings, lists and other non-numbers read as 0.0, so a caller that must tell them from a
    // real zero checks is_number() first.
    default: return 0.0;
  }
}

// A non-map and a missing key both give nullptr. A found pointer refers into the map and lasts
// only as long as that entry.
const Value* Value::find(std::string_view key) const {
  if (!is_map()) return nullptr;
  const auto& m = as_map();
  auto it = m.find(std::string(key));
  return it == m.end() ? nullptr : &it->second;
}

Value* Value::find(std::string_view key) {
  if (!is_map()) return nullptr;
  auto& m = as_map();
  auto it = m.find(std::string(key));
  return it == m.end() ? nullptr : &it->second;
}

std::string json_quote(std::string_view raw) {
  const std::string s = tvrl_base::sanitize_utf8(raw);
  std::string out;
  out.reserve(s.size() + 2);
  out += '"';
  for (char ch : s) {
    // With a signed char, UTF-8 bytes from 0x80 up would be negative and fall into the
    // control-character branch below.
    const auto c = static_cast<unsigned char>(ch);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (c < 0x20) {
          char buf[8];
          std::snprintf(buf, sizeof buf, "\\u%04x", c);
          out += buf;
        } else {
          out += ch;
        }
    }
  }
  out += '"';
  return out;
}

namespace {

void write_json(const Value& v, std::string& out) {
  switch (v.kind()) {
    case Value::Kind::Null: out += "null"; return;
    case Value::Kind::Bool: out += v.as_bool() ? "true" : "false"; return;
    case Value::Kind::UInt: out += std::to_string(v.as_uint()); return;
    case Value::Kind::NegInt: out += std::to_string(v.as_negint()); return;
    case Value::Kind::Float: out += tvrl_base::format_json(v.as_float()); return;
    case Value::Kind::String: out += json_quote(v.as_string()); return;
    case Value::Kind::List: {
      out += '[';
      bool first = true;
      for (const auto& item : v.as_list()) {
        if (!first) out += ',';
        first = false;
        write_json(item, out);
      }
      out += ']';
      return;
    }
    case Value::Kind::Map: {
      out += '{';
      bool first = true;
      for (const auto& [key, item] : v.as_map()) {
        if (!first) out += ',';
        first = false;
        out += json_quote(key);
        out += ':';
        write_json(item, out);
      }
      out += '}';
      return;
    }
  }
}

}  // namespace

std::string to_json(const Value& v) {
  std::string out;
  write_json(v, out);
  return out;
}

}  // namespace tvrl_binder::model
