/*
 * Reads one YAML document into a Value tree by pulling libyaml events through a loop with an
 * explicit stack. Each open list or map is a Frame; a finished node is attached to the frame on
 * top, or becomes the result when the stack is empty. resolve_plain gives untagged plain scalars
 * their type, while quoted ones stay strings. The first problem ends the read with an error
 * carrying a position, and the Parser and Event destructors release the libyaml memory on every
 * way out.
 */
#include "tvrl_binder/yaml_value.hpp"

#include <yaml.h>

#include <charconv>
#include <cmath>
#include <limits>
#include <memory>
#include <vector>

namespace tvrl_binder::yaml {

using model::Value;

namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_hex(char c) {
  return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

bool all_of(std::string_view s, bool (*pred)(char)) {
  // Empty input is refused, so a lone sign does not pass as a number.
  if (s.empty()) return false;
  for (char c : s) {
    if (!pred(c)) return false;
  }
  return true;
}

// [-+]?(\.[0-9]+|[0-9]+(\.[0-9]*)?)([eE][-+]?[0-9]+)?
bool is_core_float(std::string_view s) {
  std::size_t i = 0;
  if (i < s.size() && (s[i] == '-' || s[i] == '+')) ++i;
  std::size_t int_digits = 0;
  while (i < s.size() && is_digit(s[i])) ++i, ++int_digits;
  std::size_t frac_digits = 0;
  if (i < s.size() && s[i] == '.') {
    ++i;
    while (i < s.size() && is_digit(s[i])) ++i, ++frac_digits;
    // At least one digit is needed on either side of the point: 1. and .5 pass, a lone point does
    // not.
    if (int_digits == 0 && frac_digits == 0) return false;
  } else if (int_digits == 0) {
    return false;
  }
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < s.size() && (s[i] == '-' || s[i] == '+')) ++i;
    std::size_t exp_digits = 0;
    while (i < s.size() && is_digit(s[i])) ++i, ++exp_digits;
    // An exponent mark needs digits after it, so 1e is no number and stays a string.
    if (exp_digits == 0) return false;
  }
  // Anything left over makes it text: 1.2.3 stops at the second point.
  return i == s.size();
}

Value parse_float(std::string_view s) {
  // std::from_chars accepts a minus sign but no plus sign.
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  double d = 0.0;
  auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), d);
  if (ec == std::errc::result_out_of_range) {
    // Overflow reads as an infinity, underflow as zero, as in other readers.
    const bool neg = !s.empty() && s.front() == '-';
    bool big = false;
    for (char c : s) {
      if (c == 'e' || c == 'E') break;
      if (c >= '1' && c <= '9') big = true;
    }
    const auto epos = s.find_first_of("eE");
    if (epos != std::string_view::npos && s.size() > epos + 1 && s[epos + 1] == '-') big = false;
    d = big ? std::numeric_limits<double>::infinity() : 0.0;
    // The sign is applied last, so -1e999 gives negative infinity and -1e-999 gives negative zero.
    if (neg) d = -d;
  }
  (void)ptr;
  return Value::real(d);
}

// Unsigned magnitude of a digit run in the given base, or nullopt on overflow.
bool parse_magnitude(std::string_view digits, int base, std::uint64_t& out) {
  // from_chars reports values beyond 64 bits as an error, and the pointer check makes sure that
  // the whole run was used.
  auto [ptr, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), out, base);
  return ec == std::errc() && ptr == digits.data() + digits.size();
}

}  // namespace

// The order of the tests decides the type: null and boolean words, prefixed integers, decimal
// integers, floats, infinities and NaN, and last a string. Spellings outside these lists, such as
// yes or nULL, stay strings.
Value resolve_plain(std::string_view s) {
  if (s.empty() || s == "~" || s == "null" || s == "Null" || s == "NULL") return Value();
  if (s == "true" || s == "True" || s == "TRUE") return Value::boolean(true);
  if (s == "false" || s == "False" || s == "FALSE") return Value::boolean(false);

  // The prefix must come first, without a sign: 0x1F is 31 and 0o17 is 15, while -0x1F passes no
  // later test and stays a string.
  if (s.size() > 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'o')) {
    const std::string_view digits = s.substr(2);
    const bool hex = s[1] == 'x';
    const bool ok = hex ? all_of(digits, is_hex)
                        : all_of(digits, [](char c) { return c >= '0' && c <= '7'; });
    if (ok) {
      std::uint64_t u = 0;
      if (parse_magnitude(digits, hex ? 16 : 8, u)) return Value::uint(u);
      return Value::string(std::string(s));  // beyond 64 bits: keep the text
    }
  }

  {
    std::string_view digits = s;
    const bool neg = !digits.empty() && digits.front() == '-';
    if (!digits.empty() && (digits.front() == '-' || digits.front() == '+')) digits.remove_prefix(1);
    if (all_of(digits, is_digit)) {
      std::uint64_t u = 0;
      if (parse_magnitude(digits, 10, u)) {
        // Non-negative numbers are stored unsigned, -0 included. Leading zeros do not mean octal,
        // so 007 is 7.
        if (!neg || u == 0) return Value::uint(u);
        // The magnitude of the smallest 64-bit integer, one more than the largest positive value.
        // It has no positive signed counterpart, so it cannot be negated like the others and gets
        // its own case.
        constexpr std::uint64_t kMinMagnitude =
            static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) + 1;
        if (u < kMinMagnitude) return Value::integer(-static_cast<std::int64_t>(u));
        if (u == kMinMagnitude) return Value::integer(std::numeric_limits<std::int64_t>::min());
      }
      return parse_float(s);  // too large for a 64-bit integer
    }
  }

  if (is_core_float(s)) return parse_float(s);

  std::string_view body = s;
  bool neg = false;
  if (!body.empty() && (body.front() == '-' || body.front() == '+')) {
    neg = body.front() == '-';
    body.remove_prefix(1);
  }
  if (body == ".inf" || body == ".Inf" || body == ".INF") {
    const double inf = std::numeric_limits<double>::infinity();
    return Value::real(neg ? -inf : inf);
  }
  // Compares s, not body, because a NaN takes no sign: +.nan stays a string.
  if (s == ".nan" || s == ".NaN" || s == ".NAN") {
    return Value::real(std::numeric_limits<double>::quiet_NaN());
  }
  return Value::string(std::string(s));
}

namespace {

// Owns the libyaml parser for one read. Copying is disabled because two copies would free the same
// buffers.
struct Parser {
  yaml_parser_t p;
  Parser() { yaml_parser_initialize(&p); }
  ~Parser() { yaml_parser_delete(&p); }
  Parser(const Parser&) = delete;
  Parser& operator=(const Parser&) = delete;
};

struct Event {
  yaml_event_t e{};
  // Set only after a successful parse, so the destructor does not release an event that was not
  // filled.
  bool live = false;
  ~Event() {
    if (live) yaml_event_delete(&e);
  }
};

YamlError error_at(std::string problem, const yaml_mark_t& mark) {
  YamlError err;
  // libyaml marks count from zero; the reported line and column count from one.
  err.line = mark.line + 1;
  err.column = mark.column + 1;
  err.message = problem + " at line " + std::to_string(err.line) + " column " +
                std::to_string(err.column);
  return err;
}

YamlError parser_error(const yaml_parser_t& p) {
  std::string problem = p.problem ? p.problem : "invalid YAML";
  YamlError err = error_at(problem, p.problem_mark);
  // The context says what was being parsed when the problem arose. It goes in front of the
  // message, while line and column still point at the problem itself.
  if (p.context) {
    const std::string ctx = std::string(p.context) + " at line " +
                            std::to_string(p.context_mark.line + 1) + " column " +
                            std::to_string(p.context_mark.column + 1) + ": ";
    err.message = ctx + err.message;
  }
  return err;
}

std::string_view tag_of(const yaml_char_t* tag) {
  return tag ? std::string_view(reinterpret_cast<const char*>(tag)) : std::string_view();
}

// One open container. For a map, has_key tells whether the next node is a value for key or a new
// key; key_mark is kept so that a duplicate can be reported where it stands.
struct Frame {
  Value value;
  bool has_key = false;
  std::string key;
  yaml_mark_t key_mark{};
};

}  // namespace

tvrl_base::Result<Value, YamlError> read_value(std::string_view text) {
  Parser parser;
  yaml_parser_set_input_string(&parser.p, reinterpret_cast<const unsigned char*>(text.data()),
                               text.size());
  std::vector<Frame> stack;
  // Input without any document reaches the stream end with this untouched, so it gives a default
  // Value and no error.
  Value result;
  int documents = 0;

  // Places a finished node into its parent, or makes it the result.
  auto attach = [&](Value v) -> tvrl_base::Result<void, YamlError> {
    if (stack.empty()) {
      result = std::move(v);
      return {};
    }
    Frame& top = stack.back();
    if (top.value.is_list()) {
      top.value.as_list().push_back(std::move(v));
      return {};
    }
    auto& map = top.value.as_map();
    // Checked only when the value is complete, but reported at the position of the repeated key.
    if (map.count(top.key) != 0) {
      return tvrl_base::err(error_at("duplicate key \"" + top.key + "\"", top.key_mark));
    }
    map.emplace(std::move(top.key), std::move(v));
    // Returns the map to waiting for a key; otherwise the next key would be taken as a value.
    top.has_key = false;
    return {};
  };
  auto in_key_position = [&]() {
    return !stack.empty() && stack.back().value.is_map() && !stack.back().has_key;
  };

  for (;;) {
    // A new event for each round. Its strings are freed at the end of the round, so whatever is
    // kept must be copied from raw.
    Event ev;
    if (!yaml_parser_parse(&parser.p, &ev.e)) return tvrl_base::err(parser_error(parser.p));
    ev.live = true;
    const yaml_event_t& e = ev.e;
    switch (e.type) {
      case YAML_STREAM_END_EVENT:
        return result;
      case YAML_DOCUMENT_START_EVENT:
        // A second document is an error and does not replace the first.
        if (++documents > 1) {
          return tvrl_base::err(error_at("expected a single document", e.start_mark));
        }
        break;
      case YAML_ALIAS_EVENT:
        return tvrl_base::err(error_at("aliases are not supported", e.start_mark));
      case YAML_SCALAR_EVENT: {
        const std::string_view raw(reinterpret_cast<const char*>(e.data.scalar.value),
                                   e.data.scalar.length);
        const std::string_view tag = tag_of(e.data.scalar.tag);
        // Keys keep their raw text and are not resolved, so 1 and "1" are the same key and count
        // as duplicates.
        if (in_key_position()) {
          stack.back().key = std::string(raw);
          stack.back().has_key = true;
          stack.back().key_mark = e.start_mark;
          break;
        }
        Value v;
        if (tag.empty()) {
          v = e.data.scalar.style == YAML_PLAIN_SCALAR_STYLE ? resolve_plain(raw)
                                                             : Value::string(std::string(raw));
        } else if (tag == "!" || tag == YAML_STR_TAG) {
          v = Value::string(std::string(raw));
        } else {
          return tvrl_base::err(error_at("unsupported tag " + std::string(tag), e.start_mark));
        }
        auto placed = attach(std::move(v));
        if (!placed) return tvrl_base::err(placed.error());
        break;
      }
      case YAML_SEQUENCE_START_EVENT:
      case YAML_MAPPING_START_EVENT: {
        const bool seq = e.type == YAML_SEQUENCE_START_EVENT;
        const std::string_view tag =
            tag_of(seq ? e.data.sequence_start.tag : e.data.mapping_start.tag);
        if (!tag.empty() && tag != "!" && tag != (seq ? YAML_SEQ_TAG : YAML_MAP_TAG)) {
          return tvrl_base::err(error_at("unsupported tag " + std::string(tag), e.start_mark));
        }
        // A list or map where a key is due is refused, since keys are stored as plain strings.
        if (in_key_position()) {
          return tvrl_base::err(error_at("mapping keys must be scalars", e.start_mark));
        }
        // Tested before the push, so at most kMaxDepth containers are open at once.
        if (stack.size() >= kMaxDepth) {
          return tvrl_base::err(error_at("nesting too deep", e.start_mark));
        }
        Frame frame;
        frame.value = seq ? Value::list() : Value::map();
        // For a: [1, 2] the map is pushed, a becomes its key, the list is pushed, 1 and 2 are
        // appended, and the list's end event pops it and stores it under a.
        stack.push_back(std::move(frame));
        break;
      }
      case YAML_SEQUENCE_END_EVENT:
      case YAML_MAPPING_END_EVENT: {
        // The value is moved out before its frame is popped, and popped before attaching, so that
        // attach sees the parent on top.
        Value done = std::move(stack.back().value);
        stack.pop_back();
        auto placed = attach(std::move(done));
        if (!placed) return tvrl_base::err(placed.error());
        break;
      }
      default:
        break;
    }
  }
}

}  // namespace tvrl_binder::yaml
