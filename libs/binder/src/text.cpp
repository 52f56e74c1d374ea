/*
 * Classifies and folds characters and searches text held as UTF-32, where positions count code
 * points, not bytes. The character tests are small range checks on which the line, cue and
 * sentence breaking rules rest. Occurrences answers count, nth and rank for one haystack: they ask
 * indexed for a sorted table of window hashes, and fall back to scan while a needle length is
 * still rarely used or its table cannot be relied on. The tables and request counters are a cache,
 * so these three calls change the object, while scan does not.
 */
#include "tvrl_binder/text.hpp"

#include <unicode/ustring.h>

#include <algorithm>

#include "tvrl_base/unicode.hpp"
#include "tvrl_base/utf8.hpp"

namespace tvrl_binder::text {
namespace {

bool in(char32_t c, char32_t lo, char32_t hi) { return c >= lo && c <= hi; }

// Full lower-case mapping of one code point, without context or locale.
void append_lower(std::u32string& out, char32_t c) {
  // A code point takes one or two UTF-16 units, and the macro advances src_len by that number.
  UChar src[2];
  int32_t src_len = 0;
  U16_APPEND_UNSAFE(src, src_len, static_cast<UChar32>(c));
  UChar dst[8];
  UErrorCode status = U_ZERO_ERROR;
  const int32_t n = u_strToLower(dst, 8, src, src_len, "", &status);
  // A failed mapping, or one longer than the eight-unit buffer, keeps the character as it was
  // instead of dropping it.
  if (U_FAILURE(status) || n > 8) {
    out.push_back(c);
    return;
  }
  // U16_NEXT moves i past one or two units, so the loop has no step of its own. One input can give
  // several code points: U+0130 becomes i followed by U+0307.
  for (int32_t i = 0; i < n;) {
    UChar32 cp = 0;
    U16_NEXT(dst, i, n, cp);
    out.push_back(static_cast<char32_t>(cp));
  }
}

}  // namespace

bool is_punct(char32_t c) {
  if (in(c, 0x21, 0x2F) || in(c, 0x3A, 0x40) || in(c, 0x5B, 0x60) || in(c, 0x7B, 0x7E)) {
    return true;
  }
  switch (c) {
    case 0x00B7: case 0x2014: case 0x2018: case 0x2019: case 0x201C: case 0x201D:
    case 0x2026: case 0x3001: case 0x3002: case 0x30FB: case 0xFF01: case 0xFF08:
    case 0xFF09: case 0xFF0C: case 0xFF1A: case 0xFF1B: case 0xFF1F: case 0xFF5E:
      return true;
    default:
      return in(c, 0x3008, 0x3011);
  }
}

// Hiragana lies outside these ranges, so is_ja_break reports no break where a particle is followed
// by more hiragana.
bool is_content_start(char32_t c) {
  if (in(c, U'0', U'9') || in(c, U'A', U'Z') || in(c, U'a', U'z') || in(c, 0x4E00, 0x9FFF)) {
    return true;
  }
  if (!in(c, 0x30A1, 0x30FA)) return false;
  switch (c) {  // the small katakana
    case 0x30A1: case 0x30A3: case 0x30A5: case 0x30A7: case 0x30A9:
    case 0x30C3: case 0x30E3: case 0x30E5: case 0x30E7: case 0x30EE:
      return false;
    default:
      return true;
  }
}

bool is_ja_break(std::u32string_view c, std::size_t i) {
  // A break at i lies between c[i - 1] and c[i], so both must exist and neither end of the text is
  // a break. In 猫が走る the particle is at 1 and a kanji at 2, so i = 2 is a break.
  if (i < 1 || i >= c.size()) return false;
  static constexpr char32_t kParticles[] = {0x304B, 0x304C, 0x3057, 0x3060, 0x3066, 0x3067,
                                            0x3068, 0x306A, 0x306B, 0x306D, 0x306E, 0x306F,
                                            0x3070, 0x3078, 0x3082, 0x3084, 0x3088, 0x3092};
  bool particle = false;
  for (char32_t p : kParticles) particle = particle || c[i - 1] == p;
  return particle && is_content_start(c[i]);
}

char32_t fold_width(char32_t c) {
  // The full-width forms lie at a fixed distance from ASCII: 0xFF21 - 0xFEE0 = 0x41, the letter A.
  if (in(c, 0xFF01, 0xFF5E)) return c - 0xFEE0;
  if (c == 0x3000) return 0x20;
  return c;
}

std::string normalize_for_match(std::string_view text) {
  std::u32string out;
  std::size_t i = 0;
  while (i < text.size()) {
    // Folding comes before the tests, so full-width marks and spaces are dropped like their ASCII
    // forms: Ａ－b！ becomes ab.
    const char32_t c = fold_width(tvrl_base::next_code_point(text, i));
    if (tvrl_base::is_white_space(c) || is_punct(c)) continue;
    append_lower(out, c);
  }
  return tvrl_base::encode_utf8(out);
}

std::vector<std::size_t> find_all(std::u32string_view haystack, std::string_view needle) {
  const std::u32string n = tvrl_base::decode_utf8(needle);
  std::vector<std::size_t> found;
  if (n.empty() || n.size() > haystack.size()) return found;
  for (std::size_t i = 0; i + n.size() <= haystack.size(); ++i) {
    if (haystack.compare(i, n.size(), n) == 0) found.push_back(i);
  }
  return found;
}

namespace {

// Polynomial hash modulo 2^61 - 1.
constexpr std::uint64_t kMod = (std::uint64_t{1} << 61) - 1;
constexpr std::uint64_t kBase = 1000003;
// The first four requests for a needle length are answered by scanning; the fifth builds the table
// for that length.
constexpr std::size_t kScansBeforeIndex = 4;

__extension__ using Wide = unsigned __int128;

std::uint64_t mul_mod(std::uint64_t a, std::uint64_t b) {
  const Wide p = static_cast<Wide>(a) * b;
  // Since 2^61 is 1 modulo kMod, the bits above the low 61 can simply be added to them. With both
  // factors below kMod the sum stays under 2^62, and one subtraction is enough.
  std::uint64_t r = static_cast<std::uint64_t>(p & kMod) + static_cast<std::uint64_t>(p >> 61);
  if (r >= kMod) r -= kMod;
  return r;
}

std::uint64_t add_mod(std::uint64_t a, std::uint64_t b) {
  const std::uint64_t r = a + b;
  return r >= kMod ? r - kMod : r;
}

std::uint64_t hash_of(std::u32string_view s) {
  std::uint64_t h = 0;
  // The rolling step in indexed must use the same base and the same + 1, or needle hashes would
  // not meet window hashes.
  for (char32_t c : s) h = add_mod(mul_mod(h, kBase), std::uint64_t{c} + 1);
  return h;
}

bool by_hash(const std::pair<std::uint64_t, std::size_t>& w, std::uint64_t h) { return w.first < h; }

}  // namespace

std::vector<std::size_t> Occurrences::scan(std::u32string_view needle) const {
  std::vector<std::size_t> found;
  const std::size_t m = needle.size();
  if (m == 0 || m > hay_.size()) return found;
  // Restarting one past each hit keeps overlapping matches, as the table does, so both paths
  // agree: aa in aaa is found at 0 and 1.
  for (std::size_t i = hay_.find(needle); i != std::u32string_view::npos; i = hay_.find(needle, i + 1)) {
    found.push_back(i);
  }
  return found;
}

std::optional<std::pair<const Occurrences::Window*, const Occurrences::Window*>> Occurrences::indexed(
    std::u32string_view needle) {
  // The needle must be non-empty and no longer than the haystack, or n - m + 1 below would wrap;
  // the callers check this first.
  const std::size_t m = needle.size();
  auto t = tables_.find(m);
  if (t == tables_.end()) {
    if (++scans_[m] <= kScansBeforeIndex) return std::nullopt;
    Table table;
    const std::size_t n = hay_.size();
    table.windows.reserve(n - m + 1);
    std::uint64_t lead = 1;  // kBase^(m-1)
    for (std::size_t k = 1; k < m; ++k) lead = mul_mod(lead, kBase);
    std::uint64_t h = hash_of(hay_.substr(0, m));
    for (std::size_t p = 0;; ++p) {
      table.windows.emplace_back(h, p);
      if (p + m >= n) break;
      // Slides the window by one: takes away the leading character's share, shifts by the base and
      // adds the next character. Adding kMod - out subtracts without going below zero.
      const std::uint64_t out = mul_mod(std::uint64_t{hay_[p]} + 1, lead);
      h = add_mod(mul_mod(add_mod(h, kMod - out), kBase), std::uint64_t{hay_[p + m]} + 1);
    }
    // Orders by hash, then by position, so the windows of one text lie side by side in ascending
    // position. nth and rank depend on that.
    std::sort(table.windows.begin(), table.windows.end());
    table.exact = true;
    for (std::size_t i = 1; i < table.windows.size() && table.exact; ++i) {
      const Window& a = table.windows[i - 1];
      const Window& b = table.windows[i];
      // Comparing neighbours is enough, because equal text carries along a run of equal hashes.
      // One mismatch means two texts share a hash.
      if (a.first == b.first && hay_.compare(a.second, m, hay_, b.second, m) != 0) table.exact = false;
    }
    // The empty table is still stored, so later requests of this length go straight to scanning
    // and do not build it again.
    if (!table.exact) table.windows = {};
    t = tables_.emplace(m, std::move(table)).first;
  }
  if (!t->second.exact) return std::nullopt;
  const std::vector<Window>& w = t->second.windows;
  const std::uint64_t h = hash_of(needle);
  const Window* lo = std::lower_bound(w.data(), w.data() + w.size(), h, by_hash);
  const Window* hi = std::upper_bound(lo, w.data() + w.size(), h,
                                      [](std::uint64_t v, const Window& x) { return v < x.first; });
  // An empty range is a firm "not found", unlike nullopt, which sends the caller to scan. One text
  // comparison settles the whole run, since its windows are known to be equal.
  if (lo == hi || hay_.compare(lo->second, m, needle) != 0) return std::make_pair(lo, lo);
  return std::make_pair(lo, hi);
}

std::size_t Occurrences::count(std::u32string_view needle) {
  if (needle.empty() || needle.size() > hay_.size()) return 0;
  if (const auto r = indexed(needle)) return static_cast<std::size_t>(r->second - r->first);
  return scan(needle).size();
}

std::optional<std::size_t> Occurrences::nth(std::u32string_view needle, std::size_t k) {
  if (needle.empty() || needle.size() > hay_.size()) return std::nullopt;
  if (const auto r = indexed(needle)) {
    if (static_cast<std::size_t>(r->second - r->first) <= k) return std::nullopt;
    return r->first[k].second;
  }
  const std::vector<std::size_t> found = scan(needle);
  if (found.size() <= k) return std::nullopt;
  return found[k];
}

std::optional<std::size_t> Occurrences::rank(std::u32string_view needle, std::size_t at) {
  if (needle.empty() || needle.size() > hay_.size()) return std::nullopt;
  if (const auto r = indexed(needle)) {
    // Positions rise within the range, so a binary search finds at. The result counts from zero
    // and is the inverse of nth.
    const Window* it = std::lower_bound(r->first, r->second, at,
                                        [](const Window& w, std::size_t p) { return w.second < p; });
    if (it == r->second || it->second != at) return std::nullopt;
    return static_cast<std::size_t>(it - r->first);
  }
  const std::vector<std::size_t> found = scan(needle);
  const auto it = std::lower_bound(found.begin(), found.end(), at);
  if (it == found.end() || *it != at) return std::nullopt;
  return static_cast<std::size_t>(it - found.begin());
}

bool is_sentence_end(std::u32string_view c, std::size_t k, bool line_feed_ends) {
  if (k >= c.size()) return false;
  switch (c[k]) {
    case U'!': case U';': case U'?': case 0x3002: case 0xFF01: case 0xFF1B: case 0xFF1F:
      return true;
    case U'.':
      // A full stop inside 3.14 does not end a sentence; it needs white space or the end of the
      // text after it.
      return k + 1 == c.size() || tvrl_base::is_white_space(c[k + 1]);
    case U'\n':
      return line_feed_ends;
    default:
      return false;
  }
}

}  // namespace tvrl_binder::text
