/*
 * Parses one JSON text into an nlohmann::json value by recursive descent, reporting failures as
 * text with a byte position instead of throwing its own exceptions. parse() runs a Reader over the
 * text: value() looks at the first character and hands over to the method for that kind, and
 * object() and array() call value() again for what they contain. The methods share one cursor,
 * which moves forward only, and return false on the first failure, which then goes straight up to
 * parse(). finish() has to follow the outermost value, as value() alone accepts text after it.
 */
#include "tvrl_renderd/cdp_json.hpp"

#include <charconv>
#include <cstring>
#include <limits>

namespace tvrl_renderd::cdp_json {

namespace {

using nlohmann::json;

// Bounds the recursion, and with it the stack that a deeply nested text can use. The outermost
// value has depth 0, so 128 arrays inside each other pass and a 129th fails.
constexpr std::size_t kMaxDepth = 128;

// Good for one text, since neither the cursor nor the error is ever reset. It only views the text,
// which must outlive it.
class Reader {
 public:
  explicit Reader(std::string_view text) : s_(text) {}

  // Skips blanks before the value and leaves the cursor right behind it. What may follow is for
  // the caller to check.
  bool value(json& out, std::size_t depth) {
    blanks();
    if (i_ >= s_.size()) return fail("unexpected end of input");
    const char c = s_[i_];
    if (c == '{') return object(out, depth);
    if (c == '[') return array(out, depth);
    if (c == '"') {
      std::string text;
      if (!string(text)) return false;
      out = std::move(text);
      return true;
    }
    if (c == 't') return word("true", out, json(true));
    if (c == 'f') return word("false", out, json(false));
    if (c == 'n') return word("null", out, json(nullptr));
    if (c == '-' || (c >= '0' && c <= '9')) return number(out);
    return fail("unexpected character");
  }

  bool finish() {
    blanks();
    return i_ == s_.size() || fail("unexpected text after the value");
  }

  const std::string& error() const { return error_; }

 private:
  // Keeps the first message only, with the cursor's place at that moment. Returning false lets
  // callers write `return fail(...)`.
  bool fail(const char* what) {
    if (error_.empty()) error_ = std::string(what) + " at byte " + std::to_string(i_);
    return false;
  }

  void blanks() {
    while (i_ < s_.size() && (s_[i_] == ' ' || s_[i_] == '\t' || s_[i_] == '\n' || s_[i_] == '\r')) ++i_;
  }

  // Near the end of the text substr gives fewer characters, so a cut-off "tru" simply compares
  // unequal. In "truex" the word matches, and the x is refused by whoever reads on.
  bool word(std::string_view w, json& out, json v) {
    if (s_.substr(i_, w.size()) != w) return fail("invalid literal");
    i_ += w.size();
    out = std::move(v);
    return true;
  }

  // Expects the cursor on the opening brace.
  bool object(json& out, std::size_t depth) {
    if (depth >= kMaxDepth) return fail("nesting too deep");
    ++i_;
    out = json::object();
    blanks();
    if (i_ < s_.size() && s_[i_] == '}') {
      ++i_;
      return true;
    }
    for (;;) {
      // After a comma a key must follow, so {"a":1,} fails here with "expected a key".
      blanks();
      if (i_ >= s_.size() || s_[i_] != '"') return fail("expected a key");
      std::string key;
      if (!string(key)) return false;
      blanks();
      if (i_ >= s_.size() || s_[i_] != ':') return fail("expected ':'");
      ++i_;
      json v;
      if (!value(v, depth + 1)) return false;
      // A repeated key overwrites the earlier value: {"a":1,"a":2} gives 2 for a.
      out[std::move(key)] = std::move(v);
      blanks();
      if (i_ < s_.size() && s_[i_] == ',') {
        ++i_;
        continue;
      }
      if (i_ < s_.size() && s_[i_] == '}') {
        ++i_;
        return true;
      }
      return fail("expected ',' or '}'");
    }
  }

  bool array(json& out, std::size_t depth) {
    if (depth >= kMaxDepth) return fail("nesting too deep");
    ++i_;
    // Set at once so that [] becomes an empty array and not null.
    out = json::array();
    blanks();
    if (i_ < s_.size() && s_[i_] == ']') {
      ++i_;
      return true;
    }
    for (;;) {
      json v;
      // A trailing comma as in [1,] fails in here, because no value starts with a bracket that
      // closes.
      if (!value(v, depth + 1)) return false;
      out.push_back(std::move(v));
      blanks();
      if (i_ < s_.size() && s_[i_] == ',') {
        ++i_;
        continue;
      }
      if (i_ < s_.size() && s_[i_] == ']') {
        ++i_;
        return true;
      }
      return fail("expected ',' or ']'");
    }
  }

  bool hex4(std::uint32_t& v) {
    // Checked once for all four digits, so the loop can read without looking at the end.
    if (i_ + 4 > s_.size()) return fail("invalid \\u escape");
    v = 0;
    for (int k = 0; k < 4; ++k) {
      const char c = s_[i_++];
      v <<= 4;
      if (c >= '0' && c <= '9') {
        v |= static_cast<std::uint32_t>(c - '0');
      } else if (c >= 'a' && c <= 'f') {
        v |= static_cast<std::uint32_t>(c - 'a' + 10);
      } else if (c >= 'A' && c <= 'F') {
        v |= static_cast<std::uint32_t>(c - 'A' + 10);
      } else {
        return fail("invalid \\u escape");
      }
    }
    return true;
  }

  // Writes one code point in one to four bytes: 0x20AC takes the third branch and becomes E2 82
  // AC. Surrogates do not get here, string() joins or refuses them first.
  static void append_utf8(std::string& out, std::uint32_t cp) {
    if (cp < 0x80) {
      out.push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
      out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
      out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
      out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
      out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
      out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
      out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
  }

  // Expects the cursor on the opening quote and leaves it behind the closing one. Text is appended
  // to `out`, so callers pass an empty string.
  bool string(std::string& out) {
    ++i_;  // opening quote
    for (;;) {
      // Copy the run up to the next quote, backslash or control character.
      std::size_t j = i_;
      while (j < s_.size()) {
        // Without the cast, bytes from 0x80 up would be negative where char is signed, and UTF-8
        // text would be taken for control characters.
        const auto c = static_cast<unsigned char>(s_[j]);
        if (c == '"' || c == '\\' || c < 0x20) break;
        ++j;
      }
      out.append(s_.data() + i_, j - i_);
      i_ = j;
      if (i_ >= s_.size()) return fail("unterminated string");
      const char c = s_[i_];
      if (c == '"') {
        ++i_;
        return true;
      }
      if (c != '\\') return fail("control character in string");
      if (++i_ >= s_.size()) return fail("unterminated string");
      const char e = s_[i_++];
      switch (e) {
        case '"': out.push_back('"'); break;
        case '\\': out.push_back('\\'); break;
        case '/': out.push_back('/'); break;
        case 'b': out.push_back('\b'); break;
        case 'f': out.push_back('\f'); break;
        case 'n': out.push_back('\n'); break;
        case 'r': out.push_back('\r'); break;
        case 't': out.push_back('\t'); break;
        case 'u': {
          std::uint32_t cp = 0;
          if (!hex4(cp)) return false;
          if (cp >= 0xD800 && cp <= 0xDBFF) {
            std::uint32_t low = 0;
            if (s_.substr(i_, 2) != "\\u") return fail("unpaired surrogate");
            i_ += 2;
            if (!hex4(low)) return false;
            if (low < 0xDC00 || low > 0xDFFF) return fail("unpaired surrogate");
            cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
          } else if (cp >= 0xDC00 && cp <= 0xDFFF) {
            return fail("unpaired surrogate");
          }
          append_utf8(out, cp);
          break;
        }
        default:
          return fail("invalid escape");
      }
    }
  }

  // Walks the JSON grammar first and converts afterwards, since from_chars by itself takes forms
  // that JSON forbids, such as "inf" or "01".
  bool number(json& out) {
    const std::size_t start = i_;
    bool negative = false;
    if (s_[i_] == '-') {
      negative = true;
      ++i_;
    }
    auto digits = [&] {
      const std::size_t from = i_;
      while (i_ < s_.size() && s_[i_] >= '0' && s_[i_] <= '9') ++i_;
      return i_ - from;
    };
    const std::size_t int_start = i_;
    const std::size_t int_digits = digits();
    if (int_digits == 0) return fail("invalid number");
    // A zero may only stand alone before the point: 0 and 0.5 pass, 01 does not.
    if (int_digits > 1 && s_[int_start] == '0') return fail("invalid number");
    bool integer = true;
    if (i_ < s_.size() && s_[i_] == '.') {
      ++i_;
      if (digits() == 0) return fail("invalid number");
      integer = false;
    }
    if (i_ < s_.size() && (s_[i_] == 'e' || s_[i_] == 'E')) {
      ++i_;
      if (i_ < s_.size() && (s_[i_] == '+' || s_[i_] == '-')) ++i_;
      if (digits() == 0) return fail("invalid number");
      integer = false;
    }
    const char* first = s_.data() + start;
    const char* last = s_.data() + i_;
    // Whole numbers stay exact: signed with a minus, unsigned without, which the id check in
    // Cdp::command() needs. One too large for 64 bits falls through to double, so
    // 18446744073709551616 is accepted but rounded to double precision.
    if (integer) {
      if (negative) {
        std::int64_t v = 0;
        if (std::from_chars(first, last, v).ec == std::errc()) {
          out = v;
          return true;
        }
      } else {
        std::uint64_t v = 0;
        if (std::from_chars(first, last, v).ec == std::errc()) {
          out = v;
          return true;
        }
      }
    }
    double d = 0;
    const auto r = std::from_chars(first, last, d);
    // A number such as 1e999 is refused rather than turned into infinity.
    if (r.ec == std::errc::result_out_of_range) return fail("number out of range");
    if (r.ec != std::errc()) return fail("invalid number");
    out = d;
    return true;
  }

  std::string_view s_;
  // Index of the next unread byte; it never passes s_.size().
  std::size_t i_ = 0;
  std::string error_;
};

}  // namespace

// The text must hold exactly one value, with nothing but blanks around it. On failure the partly
// built value is dropped and only the message is returned.
tvrl_base::Result<nlohmann::json, std::string> parse(std::string_view text) {
  Reader reader(text);
  json out;
  if (!reader.value(out, 0) || !reader.finish()) return tvrl_base::err(reader.error());
  return out;
}

}  // namespace tvrl_renderd::cdp_json
