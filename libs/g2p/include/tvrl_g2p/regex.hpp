// Regular expressions over code points (PCRE2, UTF + UCP), compiled once.
// Patterns are written in Python syntax: \uXXXX, \UXXXXXXXX, \Z and (?u) are
// translated; everything else is passed to PCRE2 as written. All offsets
// count code points.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tvrl_base/result.hpp"

namespace tvrl_g2p {

struct RegexError {
  std::string message;  // the engine's error text
  std::size_t offset = 0;  // position in the translated pattern
};

struct RegexOptions {
  bool caseless = false;
  bool dollar_endonly = false;  // "$" matches only at the very end
  // Every \b and \B outside a class tests ASCII word characters
  // ([A-Za-z0-9_]) while the rest of the pattern stays Unicode.
  bool ascii_word_boundary = false;
};

struct Span {
  std::size_t start = 0;
  std::size_t end = 0;
  std::size_t size() const { return end - start; }
  bool empty() const { return start == end; }
};

// One match: groups[0] is the whole match, groups[i] group i (absent when it
// did not take part).
struct Match {
  std::vector<std::optional<Span>> groups;
  std::size_t start() const { return groups[0]->start; }
  std::size_t end() const { return groups[0]->end; }
  std::u32string_view str(std::u32string_view text, std::size_t group = 0) const;
  bool has(std::size_t group) const { return group < groups.size() && groups[group].has_value(); }
};

class Regex {
 public:
  static tvrl_base::Result<Regex, RegexError> compile(std::string_view pattern,
                                                      RegexOptions options = {});
  // The translation applied before compiling (exposed for tests).
  static std::string translate(std::string_view pattern, RegexOptions options = {});

  // Leftmost match starting at or after `start`; look-behind sees text before
  // it. An evaluation the engine abandons (match or depth limit) is no match.
  // `checked`: an earlier search of this same text from its start has already
  // passed the engine's UTF check, which is then skipped (the check covers
  // the text from `start` to its end, so repeating it makes a scan of many
  // matches quadratic).
  std::optional<Match> search(std::u32string_view text, std::size_t start = 0,
                              bool checked = false) const;
  // Where a text searched from ascending starts next holds the code unit
  // that every match of the pattern contains. The engine looks for it only a
  // bounded distance ahead and beyond that tries every start; with a cursor
  // a search whose rest of the text lacks it fails at once. One cursor per
  // text and pattern.
  struct Cursor {
    std::size_t from = 0;  // searched from here
    std::size_t at = 0;    // the unit's first position at or after `from`; npos for none
    bool set = false;
  };
  std::optional<Match> search(std::u32string_view text, std::size_t start, bool checked, Cursor& cursor) const;
  // A match that begins exactly at `start`.
  std::optional<Match> match_at(std::u32string_view text, std::size_t start = 0) const;
  // A match covering the whole text.
  bool full_match(std::u32string_view text) const;
  // Successive non-overlapping matches, left to right; after an empty match
  // the next search starts one code point later.
  std::vector<Match> find_all(std::u32string_view text) const;
  // The whole-match spans of find_all, without the groups: one small record
  // per match, for long texts with many matches.
  std::vector<Span> find_all_spans(std::u32string_view text) const;
  // Replaces every non-overlapping leftmost match by what `fn` returns. After
  // an empty match the code point at that position is copied and the search
  // goes on one code point later.
  std::u32string replace(std::u32string_view text,
                         const std::function<std::u32string(const Match&)>& fn) const;
  // UTF-8 convenience form of replace (invalid input bytes become U+FFFD).
  std::string replace_utf8(std::string_view text,
                           const std::function<std::string(std::u32string_view text,
                                                           const Match&)>& fn) const;

  std::size_t group_count() const;
  // The longest look-behind of the pattern in characters (\b counts as one).
  std::size_t max_lookbehind() const;
  // Index of a named group, or none.
  std::optional<std::size_t> group_index(std::string_view name) const;

 private:
  struct Code;
  explicit Regex(std::shared_ptr<const Code> code) : code_(std::move(code)) {}
  // checked: the whole text passed the engine's UTF check on an earlier call.
  std::optional<Match> run(std::u32string_view text, std::size_t start, bool anchored, bool checked = false,
                           Cursor* cursor = nullptr) const;
  // False when the text from start on lacks the pattern's required unit.
  bool may_match(std::u32string_view text, std::size_t start, Cursor& cursor) const;
  std::shared_ptr<const Code> code_;
};

}  // namespace tvrl_g2p
