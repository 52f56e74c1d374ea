// Healing pasted script text into the grammar, with a note per change.
#include <yaml.h>

#include <algorithm>
#include <limits>

#include "tvrl_base/floatfmt.hpp"
#include "tvrl_base/unicode.hpp"
#include "tvrl_base/utf8.hpp"
#include "tvrl_binder/edit.hpp"
#include "story_lines.hpp"
#include "story_scan.hpp"

namespace tvrl_binder::edit {
namespace {

using story::is_fence;
using story::join_lf;

constexpr std::string_view kMarkdownNote = "剥离不允许的 Markdown（标题/列表/代码块/链接/图片）";
constexpr std::string_view kFilledNote = "补全缺失的 {}: {}";

// A YAML value as far as healing needs it.
struct Value {
  // Sequences, mappings and aliases stay Other, which heal_front treats like a missing field.
  enum class Kind { Null, Bool, Int, Float, Str, Other } kind = Kind::Other;
  std::string text;         // the scalar's text
  bool boolean = false;
  bool positive_int = false;  // an integer from 1 up
  std::uint64_t number = 0;   // its value when positive_int
};

struct Entry {
  // False for keys that resolve to something other than a string, such as 12 or null; heal_front
  // passes over them without a note.
  bool text_key = false;
  std::string key;
  Value value;
};

// An empty string fails, so a lone sign or a bare 0x is not taken for a number. Bases other than 8
// and 16 count as decimal.
bool all_digits(std::string_view s, int base) {
  if (s.empty()) return false;
  for (char c : s) {
    const bool dec = c >= '0' && c <= '9';
    const bool ok = base == 8    ? (c >= '0' && c <= '7')
                    : base == 16 ? dec || ((c | 0x20) >= 'a' && (c | 0x20) <= 'f')
                                 : dec;
    if (!ok) return false;
  }
  return true;
}

// Unsigned value of the digits; false on overflow of 64 bits.
bool digits_value(std::string_view s, int base, std::uint64_t& out) {
  std::uint64_t v = 0;
  for (char c : s) {
    const unsigned d = c <= '9' ? static_cast<unsigned>(c - '0')
                                : static_cast<unsigned>((c | 0x20) - 'a' + 10);
    // Tests v * base + d against the limit without computing it. Scaled down to a limit of 255 in
    // base 10, v = 25 passes with d = 5 (25 > 25 is false) and fails with d = 6 (25 > 24). On
    // failure out keeps its old value.
    if (v > (std::numeric_limits<std::uint64_t>::max() - d) / static_cast<unsigned>(base)) {
      return false;
    }
    v = v * static_cast<unsigned>(base) + d;
  }
  out = v;
  return true;
}

// A sign may precede .inf but not .nan. Digits are counted across the point, so 1. and .5 pass
// while a lone point fails; 1e and 1.2.3 fail too and end up as strings.
bool is_core_float(std::string_view s) {
  std::string_view b = s;
  if (!b.empty() && (b.front() == '+' || b.front() == '-')) b.remove_prefix(1);
  if (b == ".inf" || b == ".Inf" || b == ".INF") return true;
  if (s == ".nan" || s == ".NaN" || s == ".NAN") return true;
  std::size_t i = 0;
  std::size_t digits = 0;
  while (i < b.size() && b[i] >= '0' && b[i] <= '9') ++i, ++digits;
  if (i < b.size() && b[i] == '.') {
    ++i;
    while (i < b.size() && b[i] >= '0' && b[i] <= '9') ++i, ++digits;
  }
  if (digits == 0) return false;
  if (i < b.size() && (b[i] == 'e' || b[i] == 'E')) {
    ++i;
    if (i < b.size() && (b[i] == '+' || b[i] == '-')) ++i;
    const std::size_t start = i;
    while (i < b.size() && b[i] >= '0' && b[i] <= '9') ++i;
    if (i == start) return false;
  }
  return i == b.size();
}

// YAML 1.2 core schema resolution of a plain scalar.
Value resolve_plain(std::string text) {
  Value v;
  v.text = std::move(text);
  const std::string_view s = v.text;
  if (s.empty() || s == "~" || s == "null" || s == "Null" || s == "NULL") {
    v.kind = Value::Kind::Null;
  } else if (s == "true" || s == "True" || s == "TRUE" || s == "false" || s == "False" ||
             s == "FALSE") {
    v.kind = Value::Kind::Bool;
    v.boolean = s.front() == 't' || s.front() == 'T';
  } else if (s.starts_with("0o") && all_digits(s.substr(2), 8)) {
    v.kind = Value::Kind::Int;
    // Zero or a value beyond 64 bits is still an Int, but positive_int stays false and number must
    // not be used.
    v.positive_int = digits_value(s.substr(2), 8, v.number) && v.number > 0;
  } else if (s.starts_with("0x") && all_digits(s.substr(2), 16)) {
    v.kind = Value::Kind::Int;
    v.positive_int = digits_value(s.substr(2), 16, v.number) && v.number > 0;
  } else {
    std::string_view d = s;
    // front() is valid because the empty string resolved to Null above. Leading zeros stay
    // decimal, so 012 is 12; +7 is 7; -7 is an Int that is not positive.
    const bool negative = d.front() == '-';
    if (d.front() == '+' || d.front() == '-') d.remove_prefix(1);
    if (all_digits(d, 10)) {
      v.kind = Value::Kind::Int;
      v.positive_int = !negative && digits_value(d, 10, v.number) && v.number > 0;
    } else if (is_core_float(s)) {
      v.kind = Value::Kind::Float;
    } else {
      v.kind = Value::Kind::Str;
    }
  }
  return v;
}

// Owns the libyaml parser and its current event. next() frees the event before it, so pointers
// taken from event() last until the following call, and type() has meaning only after next()
// returned true.
class Events {
 public:
  explicit Events(std::string_view text) {
    yaml_parser_initialize(&parser_);
    // libyaml reads from this buffer without copying it, so the text must stay alive as long as
    // the object.
    yaml_parser_set_input_string(&parser_, reinterpret_cast<const unsigned char*>(text.data()),
                                 text.size());
  }
  ~Events() {
    if (has_) yaml_event_delete(&event_);
    yaml_parser_delete(&parser_);
  }
  Events(const Events&) = delete;
  Events& operator=(const Events&) = delete;

  bool next() {
    if (has_) yaml_event_delete(&event_);
    // On failure has_ becomes false, which keeps the destructor from freeing an event that was not
    // produced.
    has_ = yaml_parser_parse(&parser_, &event_) != 0;
    return has_;
  }
  yaml_event_type_t type() const { return event_.type; }
  const yaml_event_t& event() const { return event_; }

 private:
  yaml_parser_t parser_{};
  yaml_event_t event_{};
  bool has_ = false;
};

Value scalar_value(const yaml_event_t& ev) {
  const auto& s = ev.data.scalar;
  std::string text(reinterpret_cast<const char*>(s.value), s.length);
  const std::string_view tag = s.tag ? reinterpret_cast<const char*>(s.tag) : "";
  // Quoting settles the kind: a quoted 5 is a Str, while a plain 5 goes on to resolve_plain and
  // becomes an Int.
  if (tag == "!" || tag == YAML_STR_TAG || s.style != YAML_PLAIN_SCALAR_STYLE) {
    Value v;
    v.kind = Value::Kind::Str;
    v.text = std::move(text);
    return v;
  }
  return resolve_plain(std::move(text));  // any other tag is looked through
}

// Skips the rest of a sequence or mapping whose start event was just read.
bool skip_collection(Events& ev) {
  // Counts the start event already read. For [a, [b]] the depth goes 1, 2, 1, 0.
  std::size_t depth = 1;
  while (depth > 0) {
    if (!ev.next()) return false;
    const auto t = ev.type();
    if (t == YAML_SEQUENCE_START_EVENT || t == YAML_MAPPING_START_EVENT) ++depth;
    if (t == YAML_SEQUENCE_END_EVENT || t == YAML_MAPPING_END_EVENT) --depth;
  }
  return true;
}

// Reads the next node; false on a syntax error.
bool read_node(Events& ev, Value& out) {
  if (!ev.next()) return false;
  switch (ev.type()) {
    case YAML_SCALAR_EVENT:
      out = scalar_value(ev.event());
      return true;
    case YAML_SEQUENCE_START_EVENT:
    case YAML_MAPPING_START_EVENT:
      out = Value{};
      return skip_collection(ev);
    default:  // an alias
      out = Value{};
      return true;
  }
}

// The top-level mapping of one YAML document; none when the text is not YAML,
// not a mapping, several documents or repeats a key.
std::optional<std::vector<Entry>> read_mapping(std::string_view text) {
  Events ev(text);
  // The first event starts the stream, the second the document; with empty text the stream ends
  // there instead and the result is none.
  if (!ev.next() || !ev.next() || ev.type() != YAML_DOCUMENT_START_EVENT) return std::nullopt;
  if (!ev.next() || ev.type() != YAML_MAPPING_START_EVENT) return std::nullopt;
  std::vector<Entry> entries;
  while (true) {
    if (!ev.next()) return std::nullopt;
    if (ev.type() == YAML_MAPPING_END_EVENT) break;
    Entry e;
    if (ev.type() == YAML_SCALAR_EVENT) {
      const Value key = scalar_value(ev.event());
      e.text_key = key.kind == Value::Kind::Str;
      e.key = key.text;
    } else if (ev.type() == YAML_SEQUENCE_START_EVENT || ev.type() == YAML_MAPPING_START_EVENT) {
      if (!skip_collection(ev)) return std::nullopt;
    }
    // For a key without a value libyaml gives an empty plain scalar, so the value resolves to
    // Null.
    if (!read_node(ev, e.value)) return std::nullopt;
    for (const Entry& other : entries) {
      if (e.text_key && other.text_key && other.key == e.key) return std::nullopt;
    }
    entries.push_back(std::move(e));
  }
  if (!ev.next() || ev.type() != YAML_DOCUMENT_END_EVENT) return std::nullopt;
  if (!ev.next() || ev.type() != YAML_STREAM_END_EVENT) return std::nullopt;
  return entries;
}

std::string_view trim_start(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    std::size_t j = i;
    if (!tvrl_base::is_white_space(tvrl_base::next_code_point(s, j))) break;
    i = j;
  }
  return s.substr(i);
}

// Adds repairs that share one slide number. It holds the list by reference, so it must not outlive
// it.
struct Note {
  std::vector<Repair>& repairs;
  std::optional<std::uint32_t> slide;
  void operator()(std::string message) const { repairs.push_back({std::move(message), slide}); }
};

// Builds a complete front matter from whatever can be read. Text that read_mapping refuses, for
// example because a key is repeated, counts as having no entries: slide then comes from counter,
// title from the slide number, and style and language from defaults, with a note for each.
story::FrontMatter heal_front(std::string_view front_text, HealDefaults defaults,
                              std::uint32_t counter, std::vector<Repair>& repairs) {
  const std::vector<Entry> entries = read_mapping(front_text).value_or(std::vector<Entry>{});
  auto find = [&](std::string_view key) -> const Value* {
    for (const Entry& e : entries) {
      if (e.text_key && e.key == key) return &e.value;
    }
    return nullptr;
  };
  using Kind = Value::Kind;
  story::FrontMatter f;

  std::optional<std::uint32_t> slide;
  if (const Value* v = find("slide")) {
    // Zero, negatives and numbers past 32 bits leave slide unset, so counter steps in below.
    if (v->kind == Kind::Int && v->positive_int) {
      if (v->number <= std::numeric_limits<std::uint32_t>::max()) {
        slide = static_cast<std::uint32_t>(v->number);
      }
    } else if (v->kind == Kind::Str) {
      // A quoted number still counts: " +3 " gives 3.
      std::string_view t = tvrl_base::trim_utf8(v->text);
      if (t.starts_with("+")) t.remove_prefix(1);
      std::uint64_t n = 0;
      if (all_digits(t, 10) && digits_value(t, 10, n) && n > 0 &&
          n <= std::numeric_limits<std::uint32_t>::max()) {
        slide = static_cast<std::uint32_t>(n);
      }
    }
  }
  f.slide = slide.value_or(counter);
  // Made once f.slide is settled, since the notes carry it.
  const Note note{repairs, f.slide};
  if (!slide) note(tvrl_base::fill("缺少 slide，按顺序补为 {}", {std::to_string(f.slide)}));

  // Any scalar but null gives its text, as the script parser reads a title.
  const Value* title = find("title");
  if (title && title->kind != Kind::Null && title->kind != Kind::Other) {
    f.title = title->text;
  } else {
    f.title = "Slide " + std::to_string(f.slide);
    note(tvrl_base::fill(kFilledNote, {"title", f.title}));
  }

  const Value* style = find("voice_style");
  const auto parsed_style =
      style && style->kind == Kind::Str ? from_wire<story::VoiceStyle>(style->text) : std::nullopt;
  f.voice_style = parsed_style.value_or(defaults.voice_style);
  if (!parsed_style) note(tvrl_base::fill(kFilledNote, {"voice_style", enum_str(f.voice_style)}));

  const Value* lang = find("lang");
  const auto parsed_lang =
      lang && lang->kind == Kind::Str ? story::parse_lang(lang->text) : std::nullopt;
  f.lang = parsed_lang.value_or(defaults.lang);
  if (!parsed_lang) note(tvrl_base::fill(kFilledNote, {"lang", enum_str(f.lang)}));

  const Value* voice_id = find("voice_id");
  // voice_id and notes_ref are optional, so an unusable value is dropped without a note.
  if (voice_id && voice_id->kind != Kind::Null && voice_id->kind != Kind::Other) {
    f.voice_id = voice_id->text;
  }
  const Value* notes_ref = find("notes_ref");
  if (notes_ref && notes_ref->kind == Kind::Bool) f.notes_ref = notes_ref->boolean;

  static constexpr std::string_view kKnown[] = {"slide", "title", "voice_style",
                                                "lang",  "voice_id", "notes_ref"};
  for (const Entry& e : entries) {
    if (!e.text_key) continue;
    if (std::find(std::begin(kKnown), std::end(kKnown), e.key) != std::end(kKnown)) continue;
    note(tvrl_base::fill("删除未知字段 {}", {e.key}));
  }
  return f;
}

// Replaces a link by its text and removes an image whole: "see [docs](u)" gives "see docs".
// Brackets for which link_end finds no link are copied unchanged.
std::string strip_links(std::string_view line) {
  const std::u32string s = tvrl_base::decode_utf8(line);
  const story::BracketIndex index(s);
  std::u32string out;
  std::size_t i = 0;
  std::size_t close = 0;
  while (i < s.size()) {
    if (s[i] == U'!' && i + 1 < s.size() && s[i + 1] == U'[') {
      if (auto end = index.link_end(i + 1, close)) {
        i = *end;
        continue;
      }
    } else if (s[i] == U'[') {
      if (auto end = index.link_end(i, close)) {
        out.append(s, i + 1, close - i - 1);
        i = *end;
        continue;
      }
    }
    out.push_back(s[i++]);
  }
  return tvrl_base::encode_utf8(out);
}

// A healed body line, or none when the line is removed.
std::optional<std::string> heal_line(std::string_view line) {
  const std::string_view text = trim_start(line);
  // Drops the marker line alone; code between two markers stays as body text.
  if (text.starts_with("```")) return std::nullopt;
  std::string_view s = text;
  if (s.starts_with("#")) {
    while (s.starts_with("#")) s.remove_prefix(1);
    s = trim_start(s);
  }
  // Markers come off in this order, one of each: "> - 1. x" ends as "x", while "1. - x" keeps "-
  // x".
  if (s.starts_with("> ")) s.remove_prefix(2);
  if (s.starts_with("- ") || s.starts_with("+ ") || s.starts_with("* ")) s.remove_prefix(2);
  std::size_t d = 0;
  while (d < s.size() && s[d] >= '0' && s[d] <= '9') ++d;
  // The space after the point is required, so 3.5 keeps its number while "3. Intro" becomes
  // "Intro".
  if (d > 0 && s.substr(d).starts_with(". ")) s.remove_prefix(d + 2);
  // Equal sizes mean no marker came off, so the line keeps its indentation; otherwise that goes
  // with the marker.
  std::string healed = strip_links(s.size() == text.size() ? line : s);
  // Healing may leave a bare fence; write it escaped so it stays body text.
  if (is_fence(healed)) healed = "\\---";
  return healed;
}

}  // namespace

// Normalises the text, unwraps an outer code block, then pairs fence lines in order and rebuilds
// each section. Text before the first fence is copied unhealed, and so is the whole text if there
// is no fence.
Healed heal_from(std::string_view raw, HealDefaults defaults, std::uint32_t first_slide) {
  Healed out;
  // Too large to be a script: left as it is, for parsing to refuse.
  if (raw.size() > story::kMaxScriptBytes) {
    out.text = std::string(raw);
    if (!out.text.ends_with('\n')) out.text += '\n';
    return out;
  }
  const std::string sanitized = tvrl_base::sanitize_utf8(raw);
  std::string text = normalize_newlines(sanitized);
  // Compared with the sanitised text, so the note stands for a removed byte order mark or a
  // shortened CRLF. A lone CR turned into LF keeps the size and gets no note.
  if (text.size() < sanitized.size()) out.repairs.push_back({"统一为 UTF-8 无 BOM、LF 换行", {}});

  const std::string_view t = tvrl_base::trim_utf8(text);
  // Six characters are the least for two markers that do not overlap.
  if (t.size() >= 6 && t.starts_with("```") && t.ends_with("```")) {
    const std::size_t nl = t.find('\n', 3);
    if (nl == std::string_view::npos || nl + 1 > t.size() - 3) {
      text = "\n";
    } else {
      // For "```md\nA\n```" the size is 11 and nl is 5, so two characters from index 6 are taken,
      // and the result is "A\n". t points into text and must not be used after this assignment.
      text = story::trim_end_white_space(t.substr(nl + 1, t.size() - 3 - nl - 1)) + "\n";
    }
    out.repairs.push_back({"去掉包裹全文的代码块标记", {}});
  }

  const std::vector<std::string_view> lines = story::split_lf(text);
  std::vector<std::size_t> fences;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (is_fence(lines[i])) fences.push_back(i);
  }

  std::vector<std::string> result;
  const std::size_t preamble_end = fences.empty() ? lines.size() : fences.front();
  result.insert(result.end(), lines.begin(), lines.begin() + static_cast<std::ptrdiff_t>(preamble_end));

  std::uint32_t counter = first_slide;
  // With fences at 0, 4, 9 and 13, the first round takes front matter from 1 to 3 and body from 5
  // to 8, the second 10 to 12 and 14 to the end. An odd last fence is left for the code after the
  // loop.
  for (std::size_t p = 0; p + 1 < fences.size(); p += 2) {
    const std::size_t o = fences[p];
    const std::size_t c = fences[p + 1];
    const std::size_t body_end = p + 2 < fences.size() ? fences[p + 2] : lines.size();
    const story::FrontMatter front =
        heal_front(join_lf(lines, o + 1, c), defaults, counter, out.repairs);
    // A section without a number follows the one before it: after slide 5 it gets 6. At the 32-bit
    // limit the counter stays put, as adding 1 would wrap to 0.
    counter = front.slide == std::numeric_limits<std::uint32_t>::max() ? front.slide
                                                                        : front.slide + 1;
    result.emplace_back("---");
    for (std::string& l : serialize_front(front)) result.push_back(std::move(l));
    result.emplace_back("---");
    bool changed = false;
    for (std::size_t i = c + 1; i < body_end; ++i) {
      std::optional<std::string> healed = heal_line(lines[i]);
      // One changed or removed line is enough for the slide's single note.
      changed = changed || !healed || *healed != lines[i];
      if (healed) result.push_back(std::move(*healed));
    }
    if (changed) out.repairs.push_back({std::string(kMarkdownNote), front.slide});
  }
  // An unpaired last fence and what follows stay, so the script's own parse
  // reports the unclosed front matter instead of the text being lost.
  if (fences.size() % 2 == 1) {
    result.emplace_back("---");
    result.insert(result.end(), lines.begin() + static_cast<std::ptrdiff_t>(fences.back() + 1),
                  lines.end());
  }

  out.text = join_lf(result);
  if (!out.text.ends_with('\n')) out.text += '\n';
  return out;
}

Healed heal(std::string_view text, HealDefaults defaults) { return heal_from(text, defaults, 1); }

Healed heal_with_hint(std::string_view text, HealDefaults defaults, std::uint32_t first_slide) {
  // Zero is raised to 1, because heal_front accepts slide numbers from 1 up.
  return heal_from(text, defaults, std::max<std::uint32_t>(first_slide, 1));
}

}  // namespace tvrl_binder::edit
