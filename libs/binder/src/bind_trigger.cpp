// Trigger words: where in the spoken text an action starts.
#include <algorithm>

#include "tvrl_base/unicode.hpp"
#include "tvrl_base/utf8.hpp"
#include "tvrl_binder/bind.hpp"
#include "tvrl_binder/text.hpp"

namespace tvrl_binder::bind {
namespace {

constexpr std::size_t kMaxTriggerChars = 12;

bool is_space(char32_t c) { return tvrl_base::is_white_space(c); }

// From f: the characters up to the next clause break before `stop`, at most
// twelve, without trailing white space.
std::u32string_view clause_head(std::u32string_view chars, std::size_t f, std::size_t stop) {
  const std::size_t limit = std::min(stop, f + kMaxTriggerChars);
  std::size_t k = f;
  while (k < limit && !is_clause_break(chars[k])) ++k;
  return tvrl_base::trim_end(chars.substr(f, k - f));
}

}  // namespace

bool is_clause_break(char32_t c) {
  switch (c) {
    case U'\n': case U'!': case U',': case U'.': case U':': case U';': case U'?':
    case 0xFF01: case 0xFF0C: case 0xFF1A: case 0xFF1B: case 0xFF1F: case 0x3001: case 0x3002:
      return true;
    default:
      return false;
  }
}

std::optional<Trigger> derive_trigger(std::u32string_view chars, std::size_t start,
                                      std::size_t end, std::u32string_view title) {
  text::Occurrences occ(chars);
  return derive_trigger(occ, chars, start, end, title);
}

std::optional<Trigger> derive_trigger(text::Occurrences& occ, std::u32string_view chars,
                                      std::size_t start, std::size_t end,
                                      std::u32string_view title) {
  const std::size_t len = chars.size();
  const std::size_t e = std::min(len, end);

  // The head of the window itself.
  std::size_t f = start;
  while (f < e && is_space(chars[f])) ++f;
  if (f < e) {
    const std::u32string_view word = clause_head(chars, f, e);
    if (!word.empty()) return anchor(occ, word, f);
  }

  // The title, when it is spoken.
  if (!title.empty() && title.size() <= len) {
    if (const auto at = occ.nth(title, 0)) return anchor(occ, title, *at);
  }

  // The end of the clause before the window.
  if (start > 0) {
    std::size_t j = std::min(start, len);
    while (j > 0 && (is_space(chars[j - 1]) || is_clause_break(chars[j - 1]))) --j;
    if (j > 0) {
      // Back to the clause start, but never more than twelve characters.
      const std::size_t floor = j > kMaxTriggerChars ? j - kMaxTriggerChars : 0;
      std::size_t from = j;
      while (from > floor && !is_clause_break(chars[from - 1])) --from;
      return anchor(occ, chars.substr(from, j - from), from);
    }
  }

  // The next clause after the window start.
  std::size_t g = std::min(start, len);
  while (g < len && is_space(chars[g])) ++g;
  if (g >= len) return std::nullopt;
  const std::u32string_view word = clause_head(chars, g, len);
  if (word.empty()) return std::nullopt;
  return anchor(occ, word, g);
}

Trigger anchor(std::u32string_view chars, std::u32string_view word, std::size_t at) {
  text::Occurrences occ(chars);
  return anchor(occ, word, at);
}

Trigger anchor(text::Occurrences& occ, std::u32string_view word, std::size_t at) {
  Trigger t;
  t.word = tvrl_base::encode_utf8(word);
  if (occ.count(word) >= 2) {
    if (const auto k = occ.rank(word, at)) t.occurrence = static_cast<std::uint32_t>(*k + 1);
  }
  return t;
}

}  // namespace tvrl_binder::bind
