// JSON conventions shared by every file format of the system.
//
// Writing: `pretty` gives the one layout all pretty files use (two-space
// indent, ": " after keys, "{}" and "[]" when empty, no final line end);
// `compact` gives one line without spaces. Only '"', '\\' and control
// characters are escaped; invalid UTF-8 becomes U+FFFD. Neither throws.
//
// Reading: `parse` is strict: one value (no byte-order mark before it), then
// only blanks; keys given twice
// are refused (unless the object's place allows the last to win); nesting is
// limited. It remembers where each value starts, so record readers can name
// line and column in their messages. Nothing throws.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include <nlohmann/json.hpp>

#include "tvrl_base/result.hpp"

namespace tvrl_base::json {

using Json = nlohmann::ordered_json;

struct JsonError {
  std::string message;  // names the problem, and its line and column when known
};

std::string pretty(const Json& value);
std::string compact(const Json& value);
// `compact` with the keys of every object in ascending byte order, whatever
// order the value holds them in (the form sent to peers that hash or compare
// request bytes).
std::string compact_sorted(const Json& value);

struct ParseOptions {
  // Given the JSON pointer of an object ("" for the top level), answers
  // whether a repeated key there replaces the earlier value instead of
  // failing the read.
  std::function<bool(std::string_view pointer)> last_key_wins;
  std::size_t max_depth = 128;
};

// A parsed value with the place of each value in the source text.
class Document {
 public:
  Json value;

  // " at line L column C" for the value at the JSON pointer, or "" when unknown.
  std::string where(std::string_view pointer) const;

 private:
  friend Result<Document, JsonError> parse(std::string_view, const ParseOptions&);
  std::string text_;
  std::unordered_map<std::string, std::size_t> offsets_;
};

Result<Document, JsonError> parse(std::string_view text, const ParseOptions& options = {});

// JSON pointer of a child: pointer + "/" + key, with "~" and "/" escaped.
std::string child(std::string_view pointer, std::string_view key);
std::string child(std::string_view pointer, std::size_t index);

// Short description of a value's type for messages: "string \"x\"", "integer `5`",
// "floating point `1.5`", "boolean `true`", "null", "map", "sequence".
std::string describe(const Json& value);

// Typed reading of one record (a JSON object) of a parsed document. Errors
// read like "missing field `x` at line 1 column 2".
class Record {
 public:
  // Fails when the value at pointer is not an object, or (when deny_unknown)
  // when it holds a key outside `known`.
  static Result<Record, JsonError> open(const Document& doc, const std::string& pointer,
                                        std::initializer_list<std::string_view> known,
                                        bool deny_unknown, std::string_view expected_what);

  // Present and not null.
  bool has(std::string_view key) const;
  const Json* find(std::string_view key) const;
  const std::string& pointer() const { return pointer_; }
  std::string pointer_of(std::string_view key) const { return child(pointer_, key); }

  JsonError error(std::string_view key, std::string_view message) const;
  JsonError missing(std::string_view key) const;
  JsonError invalid_type(std::string_view key, std::string_view expected) const;

  Result<std::string, JsonError> string(std::string_view key) const;
  Result<std::optional<std::string>, JsonError> opt_string(std::string_view key) const;
  Result<bool, JsonError> boolean(std::string_view key) const;
  Result<std::uint32_t, JsonError> u32(std::string_view key) const;
  Result<std::optional<std::uint32_t>, JsonError> opt_u32(std::string_view key) const;
  Result<std::uint8_t, JsonError> u8(std::string_view key) const;
  Result<double, JsonError> f64(std::string_view key) const;

  const Document& doc() const { return *doc_; }

 private:
  Record(const Document* doc, std::string pointer, const Json* object)
      : doc_(doc), pointer_(std::move(pointer)), object_(object) {}
  Result<std::uint64_t, JsonError> unsigned_in(std::string_view key, std::uint64_t max,
                                               std::string_view expected) const;
  const Document* doc_;
  std::string pointer_;
  const Json* object_;
};

// The value at a JSON pointer of a parsed document (nullptr when absent).
const Json* at(const Document& doc, std::string_view pointer);

}  // namespace tvrl_base::json
