// Front matter reading: libyaml events with YAML 1.2 core type resolution.
#include <yaml.h>

#include <array>
#include <charconv>
#include <cstring>

#include "tvrl_binder/story.hpp"

namespace tvrl_binder::story {
namespace {

using tvrl_base::err;
using Error = std::string;

// Reads the front matter of a section into a FrontMatter, stopping at the first error with a text
// that mostly names line and column. read_front_matter pulls libyaml events one by one through
// Parser, turns each key and value into a Scalar with scalar_of, and lets set_field convert the
// value by key. Fields collects the results so that missing keys can be told after the mapping
// ends. These names and the branches of set_field must match: a key without its own branch there
// would be handled as notes_ref.
constexpr std::array<std::string_view, 6> kKeys = {"slide", "title",    "voice_style",
                                                   "lang",  "voice_id", "notes_ref"};
// Written out by hand for the unknown field message, so it has to follow changes to kKeys.
constexpr std::string_view kExpected =
    "`slide`, `title`, `voice_style`, `lang`, `voice_id`, `notes_ref`";

// Owns the libyaml parser and one current event. libyaml reads from the caller's buffer without
// copying it, so the text must outlive this object.
class Parser {
 public:
  explicit Parser(std::string_view text) {
    yaml_parser_initialize(&parser_);
    yaml_parser_set_input_string(&parser_, reinterpret_cast<const unsigned char*>(text.data()),
                                 text.size());
  }
  ~Parser() {
    if (has_event_) yaml_event_delete(&event_);
    yaml_parser_delete(&parser_);
  }
  // Copying is disabled because two copies would free the same libyaml state in their destructors.
  Parser(const Parser&) = delete;
  Parser& operator=(const Parser&) = delete;

  // Advances to the next event; false with an error text on a syntax error.
  bool next(Error& error) {
    if (has_event_) yaml_event_delete(&event_);
    // The flag records whether event_ holds something to free. After a failed parse it is false,
    // so neither the destructor nor another call deletes it again.
    has_event_ = yaml_parser_parse(&parser_, &event_) != 0;
    if (has_event_) return true;
    error = parser_.problem ? parser_.problem : "invalid YAML";
    if (parser_.context) error = std::string(parser_.context) + " " + error;
    error += at(parser_.problem_mark);
    return false;
  }

  // The reference shows the current event, whose contents are freed by the following next call.
  // Whatever is needed longer must be copied first, as scalar_of does.
  const yaml_event_t& event() const { return event_; }

  static std::string at(const yaml_mark_t& mark) {
    return " at line " + std::to_string(mark.line + 1) + " column " +
           std::to_string(mark.column + 1);
  }

 private:
  yaml_parser_t parser_{};
  yaml_event_t event_{};
  bool has_event_ = false;
};

struct Scalar {
  std::string text;
  bool plain = false;  // untagged plain scalar: resolved by the core schema
  std::string where;
};

// An empty plain scalar counts as null, so "voice_id:" with nothing after it leaves the field
// unset.
bool is_core_null(std::string_view s) {
  return s.empty() || s == "~" || s == "null" || s == "Null" || s == "NULL";
}

// Only these spellings are booleans in the core schema; "yes", "no", "on" and "off" remain
// strings.
std::optional<bool> core_bool(std::string_view s) {
  if (s == "true" || s == "True" || s == "TRUE") return true;
  if (s == "false" || s == "False" || s == "FALSE") return false;
  return std::nullopt;
}

bool all_of(std::string_view s, bool (*pred)(char)) {
  // An empty text must fail, so that "0x" or a lone sign is not taken for a number.
  if (s.empty()) return false;
  for (char c : s) {
    if (!pred(c)) return false;
  }
  return true;
}

bool is_dec(char c) { return c >= '0' && c <= '9'; }
bool is_oct(char c) { return c >= '0' && c <= '7'; }
bool is_hex(char c) { return is_dec(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// Kept apart so that set_field can word a separate error for each case.
enum class IntRead { NotInt, Negative, TooLarge, Ok };

// A core-schema integer: [-+]?[0-9]+, 0o[0-7]+ or 0x[0-9a-fA-F]+.
IntRead core_u32(std::string_view s, std::uint32_t& out) {
  int base = 10;
  bool negative = false;
  std::string_view digits = s;
  if (s.starts_with("0o") && all_of(s.substr(2), is_oct)) {
    base = 8;
    digits = s.substr(2);
  } else if (s.starts_with("0x") && all_of(s.substr(2), is_hex)) {
    base = 16;
    digits = s.substr(2);
  } else {
    // A sign is accepted for decimals only, so "-0x1F" is NotInt. Leading zeros do not mean octal:
    // "010" is ten.
    if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) {
      negative = digits.front() == '-';
      digits.remove_prefix(1);
    }
    if (!all_of(digits, is_dec)) return IntRead::NotInt;
  }
  std::uint64_t v = 0;
  for (char c : digits) {
    // Setting bit 0x20 lowers a letter, so both "F" and "f" give 15.
    const int d = is_dec(c) ? c - '0' : (c | 0x20) - 'a' + 10;
    v = v * static_cast<std::uint64_t>(base) + static_cast<std::uint64_t>(d);
    // Checking after each digit keeps v within 32 bits before the next step, so the 64-bit product
    // cannot overflow. A long negative number is reported as Negative, not TooLarge.
    if (v > 0xFFFFFFFFu) return negative ? IntRead::Negative : IntRead::TooLarge;
  }
  // "-0" passes and gives 0.
  if (negative && v != 0) return IntRead::Negative;
  out = static_cast<std::uint32_t>(v);
  return IntRead::Ok;
}

// Reads a scalar event's text, or an error for a sequence, mapping or alias.
tvrl_base::Result<Scalar, Error> scalar_of(const yaml_event_t& ev, std::string_view what) {
  const std::string where = Parser::at(ev.start_mark);
  switch (ev.type) {
    case YAML_SCALAR_EVENT:
      break;
    case YAML_ALIAS_EVENT:
      return err(Error(what) + ": aliases are not supported" + where);
    case YAML_SEQUENCE_START_EVENT:
      return err(Error(what) + ": expected a scalar, found a sequence" + where);
    default:
      return err(Error(what) + ": expected a scalar, found a mapping" + where);
  }
  const auto& s = ev.data.scalar;
  Scalar out;
  out.text.assign(reinterpret_cast<const char*>(s.value), s.length);
  out.where = where;
  const std::string_view tag = s.tag ? reinterpret_cast<const char*>(s.tag) : "";
  // The "!" tag and the standard string tag both mark a string and are accepted. Other tags,
  // including an explicit integer tag, are refused rather than ignored.
  if (!tag.empty() && tag != "!" && tag != YAML_STR_TAG) {
    return err(Error(what) + ": unsupported tag " + std::string(tag) + where);
  }
  // A quoted or tagged scalar is a string even if it looks like a number, a boolean or null.
  out.plain = tag.empty() && s.style == YAML_PLAIN_SCALAR_STYLE;
  return out;
}

template <class E>
tvrl_base::Result<E, Error> enum_value(const Scalar& s, std::string_view key) {
  // Matches the exact text and does not look at plain, so a quoted name works as well as a bare
  // one.
  if (auto v = from_wire<E>(s.text)) return *v;
  std::string names;
  for (std::string_view n : EnumNames<E>::wire) {
    if (!names.empty()) names += ", ";
    names += "`" + std::string(n) + "`";
  }
  return err(std::string(key) + ": unknown variant `" + s.text + "`, expected one of " + names +
             s.where);
}

// Each field is optional here so that read_front_matter can report which required one was never
// set.
struct Fields {
  std::optional<std::uint32_t> slide;
  std::optional<std::string> title;
  std::optional<VoiceStyle> voice_style;
  std::optional<Lang> lang;
  std::optional<std::string> voice_id;
  std::optional<bool> notes_ref;
};

// Expects a key already found in kKeys and overwrites nothing on failure.
tvrl_base::Result<void, Error> set_field(Fields& f, std::string_view key, const Scalar& s) {
  if (key == "slide") {
    // A quoted number is refused: slide: 3 is accepted and slide: "3" is an error.
    if (!s.plain) return err("slide: expected an unsigned integer, found a string" + s.where);
    std::uint32_t v = 0;
    switch (core_u32(s.text, v)) {
      case IntRead::Ok:
        f.slide = v;
        return {};
      case IntRead::Negative:
        return err("slide: invalid value " + s.text + ", expected an unsigned integer" + s.where);
      case IntRead::TooLarge:
        return err("slide: " + s.text + " is out of range for a 32-bit unsigned integer" + s.where);
      case IntRead::NotInt:
        break;
    }
    return err("slide: invalid value `" + s.text + "`, expected an unsigned integer" + s.where);
  }
  if (key == "title") {
    // Takes the text as written whatever it looks like, so title: 123 gives the string "123".
    f.title = s.text;
    return {};
  }
  if (key == "voice_style") {
    auto v = enum_value<VoiceStyle>(s, key);
    if (!v.ok()) return err(std::move(v).error());
    f.voice_style = *v;
    return {};
  }
  if (key == "lang") {
    auto v = enum_value<Lang>(s, key);
    if (!v.ok()) return err(std::move(v).error());
    f.lang = *v;
    return {};
  }
  if (key == "voice_id") {
    // A bare null leaves the field unset, while a quoted "null" is kept as a voice id of that
    // text.
    if (!(s.plain && is_core_null(s.text))) f.voice_id = s.text;
    return {};
  }
  // notes_ref
  if (s.plain && is_core_null(s.text)) return {};
  if (auto b = s.plain ? core_bool(s.text) : std::nullopt) {
    f.notes_ref = *b;
    return {};
  }
  return err("notes_ref: invalid value `" + s.text + "`, expected a boolean" + s.where);
}

}  // namespace

// Follows the event order libyaml guarantees: stream start, document start, root node, the pairs,
// mapping end, document end, stream end. Each next call below consumes one of these, so adding or
// dropping one shifts all later checks.
tvrl_base::Result<FrontMatter, std::string> read_front_matter(std::string_view front_text) {
  Parser p(front_text);
  Error e;
  if (!p.next(e)) return err(e);  // stream start
  if (!p.next(e)) return err(e);
  // Empty or comment-only text has no document start; the stream ends at once.
  if (p.event().type == YAML_STREAM_END_EVENT) return err(Error("no YAML document"));
  if (!p.next(e)) return err(e);  // the document's root node
  if (p.event().type != YAML_MAPPING_START_EVENT) {
    const char* found = p.event().type == YAML_SEQUENCE_START_EVENT ? "a sequence" : "a scalar";
    return err("expected a mapping, found " + std::string(found) + Parser::at(p.event().start_mark));
  }

  Fields f;
  // Tracks keys rather than filled fields, so a second voice_id is a duplicate even when the first
  // was null and left its field unset.
  std::array<bool, kKeys.size()> seen{};
  while (true) {
    if (!p.next(e)) return err(e);
    if (p.event().type == YAML_MAPPING_END_EVENT) break;
    // key holds its own copy of the text, which stays usable after next has freed the key event
    // and moved on to the value.
    auto key = scalar_of(p.event(), "key");
    if (!key.ok()) return err(std::move(key).error());
    std::size_t k = 0;
    while (k < kKeys.size() && kKeys[k] != key->text) ++k;
    if (k == kKeys.size()) {
      return err("unknown field `" + key->text + "`, expected one of " + std::string(kExpected) +
                 key->where);
    }
    if (seen[k]) return err("duplicate field `" + key->text + "`" + key->where);
    seen[k] = true;
    if (!p.next(e)) return err(e);
    auto value = scalar_of(p.event(), key->text);
    if (!value.ok()) return err(std::move(value).error());
    if (auto set = set_field(f, key->text, *value); !set.ok()) return err(std::move(set).error());
  }
  if (!p.next(e)) return err(e);  // document end
  if (!p.next(e)) return err(e);
  // After the document end another document may start, which is refused even if it is empty.
  if (p.event().type != YAML_STREAM_END_EVENT) {
    return err("more than one YAML document" + Parser::at(p.event().start_mark));
  }

  // Required fields are checked in this order and the first missing one is reported. voice_id and
  // notes_ref may stay unset.
  if (!f.slide) return err(Error("missing field `slide`"));
  if (!f.title) return err(Error("missing field `title`"));
  if (!f.voice_style) return err(Error("missing field `voice_style`"));
  if (!f.lang) return err(Error("missing field `lang`"));
  return FrontMatter{*f.slide, std::move(*f.title), *f.voice_style, *f.lang,
                     std::move(f.voice_id), f.notes_ref};
}

}  // namespace tvrl_binder::story
