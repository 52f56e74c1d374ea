/*
 * Wraps PCRE2 in its 32-bit form, so that offsets count code points of a UTF-32 text. A UTF-8
 * pattern is rewritten by translate, compiled, and kept in a Code object together with a character
 * that a match must contain, if one is known. Searches take match data and limits from one Scratch
 * per thread, so offsets have to be copied out before the next match on that thread. Loops over a
 * whole text also carry a Cursor, which lets them stop once the required character no longer
 * occurs.
 */
#include "tvrl_g2p/regex.hpp"

// Has to precede pcre2.h: it makes the unsuffixed names mean the 32-bit library, whose code unit
// has the size of char32_t, as the casts below need.
#define PCRE2_CODE_UNIT_WIDTH 32
#include <pcre2.h>

#include <cstdint>

#include <unicode/uchar.h>

#include "tvrl_base/utf8.hpp"

namespace tvrl_g2p {

namespace {

// Limits that stop runaway backtracking; an abandoned evaluation is no match.
constexpr std::uint32_t kMatchLimit = 10'000'000;
// Bounds nested backtracking in the interpreter; JIT code ignores it and is held by the match
// limit and its stack size.
constexpr std::uint32_t kDepthLimit = 100'000;

// An ASCII word boundary and its negation, as look-around.
constexpr std::string_view kAsciiB =
    "(?:(?<=[A-Za-z0-9_])(?![A-Za-z0-9_])|(?<![A-Za-z0-9_])(?=[A-Za-z0-9_]))";
// Also holds in an empty text, where both negative look-arounds succeed.
constexpr std::string_view kAsciiNotB =
    "(?:(?<=[A-Za-z0-9_])(?=[A-Za-z0-9_])|(?<![A-Za-z0-9_])(?![A-Za-z0-9_]))";

bool is_hex(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

bool hex_run(std::string_view s, std::size_t at, std::size_t n) {
  if (at + n > s.size()) return false;
  for (std::size_t k = 0; k < n; ++k) {
    if (!is_hex(s[at + k])) return false;
  }
  return true;
}

// Per-thread scratch: match data big enough for any pattern, a match context
// with the limits, and a JIT stack.
struct Scratch {
  pcre2_match_data* data = nullptr;
  std::uint32_t pairs = 0;
  pcre2_match_context* context = nullptr;
  pcre2_jit_stack* jit_stack = nullptr;

  Scratch() {
    context = pcre2_match_context_create(nullptr);
    pcre2_set_match_limit(context, kMatchLimit);
    pcre2_set_depth_limit(context, kDepthLimit);
    // The stack starts at 64 KiB and may grow to 8 MiB. If it can't be created, matching goes on
    // with PCRE2's small default stack.
    jit_stack = pcre2_jit_stack_create(64 * 1024, 8 * 1024 * 1024, nullptr);
    if (jit_stack != nullptr) pcre2_jit_stack_assign(context, nullptr, jit_stack);
  }
  ~Scratch() {
    pcre2_match_data_free(data);
    pcre2_match_context_free(context);
    pcre2_jit_stack_free(jit_stack);
  }
  Scratch(const Scratch&) = delete;
  Scratch& operator=(const Scratch&) = delete;

  // Returns match data with at least need pairs and keeps ownership. The block only grows: a first
  // request for 3 pairs makes 32, a later one for 40 frees that block and makes 40, which leaves
  // earlier pointers dangling.
  pcre2_match_data* data_for(std::uint32_t need) {
    if (need > pairs) {
      pcre2_match_data_free(data);
      pairs = need < 32 ? 32 : need;
      data = pcre2_match_data_create(pairs, nullptr);
    }
    return data;
  }
};

Scratch& scratch() {
  thread_local Scratch s;
  return s;
}

}  // namespace

// Owns the compiled pattern and frees it, JIT code included, when the last shared_ptr to it goes.
struct Regex::Code {
  pcre2_code* code = nullptr;
  std::uint32_t captures = 0;
  // Matching need not consult this: pcre2_match takes JIT code where there is some and interprets
  // otherwise.
  bool jit = false;
  // A code unit every match contains, in one of these two forms.
  std::optional<std::pair<char32_t, char32_t>> required;
  ~Code() { pcre2_code_free(code); }
};

// An unset group gives an empty view, just like a group that matched nothing; has tells them
// apart. The view points into text, which must be the matched subject and must outlive the result.
std::u32string_view Match::str(std::u32string_view text, std::size_t group) const {
  if (!has(group)) return {};
  const Span& s = *groups[group];
  return text.substr(s.start, s.size());
}

// Copies the pattern byte by byte and changes only what PCRE2 would read differently. It tracks
// character classes because \Z, \b and (?u) mean something else inside one. Multi-byte characters
// pass through intact, since the bytes tested for are ASCII.
std::string Regex::translate(std::string_view p, RegexOptions options) {
  std::string out;
  out.reserve(p.size());
  bool in_class = false;
  std::size_t class_start = 0;  // index just after "[" or "[^"
  std::size_t i = 0;
  while (i < p.size()) {
    const char c = p[i];
    if (c == '\\' && i + 1 < p.size()) {
      const char n = p[i + 1];
      if (n == 'u' && hex_run(p, i + 2, 4)) {
        out += "\\x{";
        out.append(p.substr(i + 2, 4));
        out += '}';
        i += 6;
        continue;
      }
      if (n == 'U' && hex_run(p, i + 2, 8)) {
        out += "\\x{";
        out.append(p.substr(i + 2, 8));
        out += '}';
        i += 10;
        continue;
      }
      // Here \Z means the very end; PCRE2's own \Z would also match before a final newline.
      if (!in_class && n == 'Z') {
        out += "\\z";
        i += 2;
        continue;
      }
      if (!in_class && options.ascii_word_boundary && (n == 'b' || n == 'B')) {
        out += n == 'b' ? kAsciiB : kAsciiNotB;
        i += 2;
        continue;
      }
      // Copying the escape as a pair keeps \[ and \] from opening or closing a class.
      out += c;
      out += n;
      i += 2;
      continue;
    }
    if (in_class) {
      // In []a] the first "]" has i equal to class_start, so the class stays open until the
      // second.
      if (c == ']' && i > class_start) in_class = false;
      out += c;
      ++i;
      continue;
    }
    if (c == '[') {
      in_class = true;
      out += c;
      ++i;
      if (i < p.size() && p[i] == '^') {
        out += '^';
        ++i;
      }
      class_start = i;  // a "]" right here is a literal
      continue;
    }
    if (p.substr(i, 4) == "(?u)") {
      i += 4;  // Unicode matching is always on
      continue;
    }
    out += c;
    ++i;
  }
  return out;
}

tvrl_base::Result<Regex, RegexError> Regex::compile(std::string_view pattern,
                                                    RegexOptions options) {
  const std::u32string translated = tvrl_base::decode_utf8(translate(pattern, options));
  // PCRE2_UCP gives \d, \w and \b their Unicode meaning, so \d also takes digits outside ASCII,
  // such as full-width ones.
  std::uint32_t flags = PCRE2_UTF | PCRE2_UCP;
  if (options.caseless) flags |= PCRE2_CASELESS;
  if (options.dollar_endonly) flags |= PCRE2_DOLLAR_ENDONLY;
  int error = 0;
  PCRE2_SIZE offset = 0;
  pcre2_code* code =
      pcre2_compile(reinterpret_cast<PCRE2_SPTR>(translated.data()), translated.size(), flags,
                    &error, &offset, nullptr);
  if (code == nullptr) {
    PCRE2_UCHAR buffer[256];
    const int n = pcre2_get_error_message(error, buffer, 256);
    std::u32string msg;
    if (n > 0) msg.assign(reinterpret_cast<const char32_t*>(buffer), static_cast<std::size_t>(n));
    return tvrl_base::err(RegexError{tvrl_base::encode_utf8(msg), offset});
  }
  auto c = std::make_shared<Code>();
  c->code = code;
  pcre2_pattern_info(code, PCRE2_INFO_CAPTURECOUNT, &c->captures);
  c->jit = pcre2_jit_compile(code, PCRE2_JIT_COMPLETE) == 0;
  std::uint32_t type = 0;
  std::uint32_t unit = 0;
  // Type 1 says that a literal unit must occur in every match; may_match uses it to turn away
  // texts cheaply.
  if (pcre2_pattern_info(code, PCRE2_INFO_LASTCODETYPE, &type) == 0 && type == 1 &&
      pcre2_pattern_info(code, PCRE2_INFO_LASTCODEUNIT, &unit) == 0) {
    // A cased letter may be required in any of its cases (the engine turns
    // [Mm] into a caseless m): an ASCII letter is searched in both, except k
    // and s, whose cases include a sign outside ASCII; other cased units not
    // at all.
    const auto u = static_cast<UChar32>(unit);
    const bool cased = u_tolower(u) != u || u_toupper(u) != u || u_foldCase(u, U_FOLD_CASE_DEFAULT) != u;
    const bool ascii_letter = (u >= 'a' && u <= 'z') || (u >= 'A' && u <= 'Z');
    // Setting bit 0x20 makes a capital small: M is 0x4D, m is 0x6D. The pair stored is then m and
    // M.
    const UChar32 lower = ascii_letter ? (u | 0x20) : u;
    if (!cased) {
      c->required = {static_cast<char32_t>(u), static_cast<char32_t>(u)};
    } else if (ascii_letter && lower != 'k' && lower != 's') {
      c->required = {static_cast<char32_t>(lower), static_cast<char32_t>(lower - 0x20)};
    }
  }
  return Regex(std::move(c));
}

// False only when the required unit does not occur from start on. The cursor keeps the last find,
// so a loop scans the text about once: after a hit at 50 found from 10, start 30 needs no search,
// start 51 does. A cursor belongs to one pattern and one text.
bool Regex::may_match(std::u32string_view text, std::size_t start, Cursor& cursor) const {
  if (!code_->required) return true;
  // A stored npos holds for any later start. A start before from needs a new search, as that
  // stretch was not looked at.
  if (!cursor.set || start < cursor.from || (cursor.at != std::u32string_view::npos && cursor.at < start)) {
    cursor.from = start;
    const auto [a, b] = *code_->required;
    const char32_t both[] = {a, b};
    cursor.at = a == b ? text.find(a, start) : text.find_first_of(std::u32string_view(both, 2), start);
    cursor.set = true;
  }
  return cursor.at != std::u32string_view::npos;
}

// Offsets in the result count from the beginning of text, and look-behind can see what precedes
// start. Pass checked only if the whole text has passed the UTF check, as PCRE2's behaviour on
// invalid text is undefined without it.
std::optional<Match> Regex::run(std::u32string_view text, std::size_t start, bool anchored,
                                bool checked, Cursor* cursor) const {
  if (start > text.size()) return std::nullopt;
  if (cursor != nullptr && !may_match(text, start, *cursor)) return std::nullopt;
  Scratch& s = scratch();
  pcre2_match_data* md = s.data_for(code_->captures + 1);
  // The engine checks the subject from start to its end on every call; a
  // text already checked whole is not checked again.
  const std::uint32_t opts = (anchored ? PCRE2_ANCHORED : 0) | (checked ? PCRE2_NO_UTF_CHECK : 0);
  const int rc = pcre2_match(code_->code, reinterpret_cast<PCRE2_SPTR>(text.data()), text.size(),
                             start, opts, md, s.context);
  if (rc <= 0) return std::nullopt;  // no match, or an abandoned evaluation
  const PCRE2_SIZE* ov = pcre2_get_ovector_pointer(md);
  Match m;
  m.groups.resize(code_->captures + 1);
  for (std::size_t g = 0; g <= code_->captures; ++g) {
    // rc is one more than the highest group that was set. A lower group can still be unset:
    // (a)|(b) on b gives rc 3 with group 1 empty-handed.
    if (g >= static_cast<std::size_t>(rc) || ov[2 * g] == PCRE2_UNSET) continue;
    m.groups[g] = Span{ov[2 * g], ov[2 * g + 1]};
  }
  return m;
}

std::optional<Match> Regex::search(std::u32string_view text, std::size_t start, bool checked) const {
  return run(text, start, false, checked);
}

std::optional<Match> Regex::search(std::u32string_view text, std::size_t start, bool checked,
                                   Cursor& cursor) const {
  return run(text, start, false, checked, &cursor);
}

std::optional<Match> Regex::match_at(std::u32string_view text, std::size_t start) const {
  return run(text, start, true);
}

// For a|ab on the text ab this is true, whereas match_at from 0 stops after a.
bool Regex::full_match(std::u32string_view text) const {
  // Retry alternatives until one ends at the end: anchored at both sides.
  Scratch& s = scratch();
  pcre2_match_data* md = s.data_for(code_->captures + 1);
  const int rc = pcre2_match(code_->code, reinterpret_cast<PCRE2_SPTR>(text.data()), text.size(),
                             0, PCRE2_ANCHORED | PCRE2_ENDANCHORED, md, s.context);
  return rc > 0;
}

std::vector<Match> Regex::find_all(std::u32string_view text) const {
  std::vector<Match> out;
  Cursor cursor;
  std::size_t pos = 0;
  while (pos <= text.size()) {
    // The first search starts at 0 and so checks the whole text.
    std::optional<Match> m = run(text, pos, false, !out.empty(), &cursor);
    if (!m) break;
    // After an empty match the search must move one further or it would find the same place
    // forever. a* on ba gives an empty match at 0, then a, then an empty match at 2.
    pos = m->start() == m->end() ? m->end() + 1 : m->end();
    out.push_back(std::move(*m));
  }
  return out;
}

// Finds the same spans as find_all but builds no group list per match. md stays valid through the
// loop because nothing in it asks the scratch for data again.
std::vector<Span> Regex::find_all_spans(std::u32string_view text) const {
  std::vector<Span> out;
  Scratch& s = scratch();
  pcre2_match_data* md = s.data_for(code_->captures + 1);
  Cursor cursor;
  std::size_t pos = 0;
  while (pos <= text.size()) {
    if (!may_match(text, pos, cursor)) break;
    // The first search starts at 0 and so checks the whole text.
    const std::uint32_t opts = out.empty() ? 0 : PCRE2_NO_UTF_CHECK;
    const int rc = pcre2_match(code_->code, reinterpret_cast<PCRE2_SPTR>(text.data()), text.size(),
                               pos, opts, md, s.context);
    if (rc <= 0) break;
    const PCRE2_SIZE* ov = pcre2_get_ovector_pointer(md);
    const Span m{ov[0], ov[1]};
    pos = m.start == m.end ? m.end + 1 : m.end;
    out.push_back(m);
  }
  return out;
}

// fn gets a Match that holds its own offsets, so it may run other patterns on this thread.
std::u32string Regex::replace(std::u32string_view text,
                              const std::function<std::u32string(const Match&)>& fn) const {
  std::u32string out;
  out.reserve(text.size());
  std::size_t pos = 0;   // where the next search starts
  std::size_t copied = 0;  // text before this is in out
  Cursor cursor;
  while (pos <= text.size()) {
    // pos is above 0 after any match, even an empty one at 0, so only the first search checks the
    // text.
    std::optional<Match> m = run(text, pos, false, pos > 0, &cursor);
    if (!m) break;
    out.append(text.substr(copied, m->start() - copied));
    out += fn(*m);
    if (m->start() == m->end()) {
      // The next search starts behind this character, so it is copied now. x* on ab with "-" as
      // the result gives -a-b-.
      if (m->end() < text.size()) out += text[m->end()];
      copied = m->end() + 1;
      pos = m->end() + 1;
    } else {
      copied = m->end();
      pos = m->end();
    }
  }
  // copied can be one past the end after an empty match there, and substr would throw.
  if (copied < text.size()) out.append(text.substr(copied));
  return out;
}

// fn gets the decoded text as well, since the offsets count code points and don't fit the UTF-8
// bytes.
std::string Regex::replace_utf8(
    std::string_view text,
    const std::function<std::string(std::u32string_view, const Match&)>& fn) const {
  const std::u32string t = tvrl_base::decode_utf8(text);
  const std::u32string r = replace(t, [&](const Match& m) {
    return tvrl_base::decode_utf8(fn(t, m));
  });
  return tvrl_base::encode_utf8(r);
}

std::size_t Regex::group_count() const { return code_->captures; }

std::size_t Regex::max_lookbehind() const {
  std::uint32_t n = 0;
  if (pcre2_pattern_info(code_->code, PCRE2_INFO_MAXLOOKBEHIND, &n) != 0) return 0;
  return n;
}

// Gives nothing for an unknown name, and also for one that several groups share, as PCRE2 reports
// both by a negative code.
std::optional<std::size_t> Regex::group_index(std::string_view name) const {
  const std::u32string n = tvrl_base::decode_utf8(name);
  const int rc = pcre2_substring_number_from_name(code_->code,
                                                  reinterpret_cast<PCRE2_SPTR>(n.c_str()));
  if (rc < 0) return std::nullopt;
  return static_cast<std::size_t>(rc);
}

}  // namespace tvrl_g2p
