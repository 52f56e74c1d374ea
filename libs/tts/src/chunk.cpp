/*
 * Breaks phoneme text into pieces and packs them up again, counting in decoded code points.
 * split_phonemes trims the text, atoms cuts it recursively at ever weaker points until each piece
 * fits, and pack joins neighbouring pieces by their lengths alone. A binary search over pack's
 * width then evens out the chunks without adding one. The pieces are views into the decoded
 * string, which must stay alive until the chunks are encoded.
 */
#include "tvrl_tts/chunk.hpp"

#include <algorithm>
#include <cstdio>
#include <cstdlib>

#include "tvrl_base/unicode.hpp"
#include "tvrl_base/utf8.hpp"

namespace tvrl_tts::chunk {
namespace {

bool is_cut_mark(char32_t c, int level) {
  if (level == kSentenceCut) return is_sentence_mark(c);
  if (level == kClauseCut) return is_clause_mark(c);
  return true;
}

// The pieces of text between cut points of one level; each cut point's whole
// white-space run is dropped.
std::vector<std::u32string_view> cut(std::u32string_view text, int level) {
  std::vector<std::u32string_view> pieces;
  std::size_t start = 0;
  std::size_t i = 1;
  while (i < text.size()) {
    if (!tvrl_base::is_white_space(text[i]) || !is_cut_mark(text[i - 1], level)) {
      ++i;
      continue;
    }
    pieces.push_back(text.substr(start, i - start));
    while (i < text.size() && tvrl_base::is_white_space(text[i])) ++i;
    start = i;
    ++i;
  }
  pieces.push_back(text.substr(std::min(start, text.size())));
  return pieces;
}

}  // namespace

bool is_sentence_mark(char32_t c) { return c == U'.' || c == U'!' || c == U'?' || c == U'\u2026'; }
bool is_clause_mark(char32_t c) { return c == U',' || c == U';' || c == U':'; }

void atoms(std::u32string_view text, std::size_t size, int level,
           std::vector<std::u32string_view>& out) {
  if (text.size() <= size) {
    if (!text.empty()) out.push_back(text);
    return;
  }
  for (int l = level; l <= kSpaceCut; ++l) {
    auto pieces = cut(text, l);
    if (pieces.size() < 2) continue;
    // A piece moves on to the next weaker level because this one has nothing left to cut in it.
    // Past kSpaceCut the loop is skipped and slicing by length takes over: with size 5, "ab.
    // cdefghi" gives "ab.", "cdefg" and "hi".
    for (auto piece : pieces) atoms(tvrl_base::trim(piece), size, l + 1, out);
    return;
  }
  // Must come before the slicing loop, which would never end with a step of 0.
  if (size == 0) {
    std::fputs("chunk size must be non-zero\n", stderr);
    std::abort();
  }
  for (std::size_t at = 0; at < text.size(); at += size) out.push_back(text.substr(at, size));
}

std::vector<Range> pack(const std::vector<std::size_t>& lengths, std::size_t width) {
  std::vector<Range> ranges;
  if (lengths.empty()) return ranges;
  std::size_t start = 0;
  std::size_t current = lengths[0];
  for (std::size_t j = 1; j < lengths.size(); ++j) {
    // The 1 is the joining space: lengths 3, 4, 2 at width 8 give 3+1+4 = 8, which fits, then 11,
    // which starts a new range.
    const std::size_t candidate = current + 1 + lengths[j];
    if (candidate > width) {
      ranges.push_back({start, j});
      start = j;
      current = lengths[j];
    } else {
      current = candidate;
    }
  }
  ranges.push_back({start, lengths.size()});
  return ranges;
}

std::vector<std::string> split_phonemes(std::string_view text, std::size_t size) {
  const std::u32string decoded = tvrl_base::decode_utf8(text);
  std::vector<std::u32string_view> parts;
  atoms(tvrl_base::trim(decoded), size, kSentenceCut, parts);
  if (parts.empty()) return {};

  std::vector<std::size_t> lengths;
  lengths.reserve(parts.size());
  std::size_t longest = 0;
  for (auto a : parts) {
    lengths.push_back(a.size());
    longest = std::max(longest, a.size());
  }
  const std::size_t target = pack(lengths, size).size();
  // No width below the longest atom is tried, so no range exceeds lo. Four atoms of 3 with size 11
  // pack as 3+1 atoms; the search narrows the width to 7, which still gives two chunks, now 2+2.
  std::size_t lo = longest;
  std::size_t hi = size;
  while (lo < hi) {
    const std::size_t mid = lo + (hi - lo) / 2;
    if (pack(lengths, mid).size() > target) lo = mid + 1;
    else hi = mid;
  }

  std::vector<std::string> chunks;
  for (const Range& r : pack(lengths, lo)) {
    std::u32string joined;
    for (std::size_t i = r.begin; i < r.end; ++i) {
      // This space never lands inside a word sliced by length: all its slices but the last are
      // `size` long, so pack leaves those alone.
      if (i > r.begin) joined += U' ';
      joined += parts[i];
    }
    chunks.push_back(tvrl_base::encode_utf8(joined));
  }
  return chunks;
}

double pause_after(std::string_view chunk, double sentence_pause, double clause_pause) {
  const std::u32string decoded = tvrl_base::decode_utf8(chunk);
  const std::u32string_view rest = tvrl_base::trim_end(decoded);
  if (rest.empty()) return 0;
  if (is_sentence_mark(rest.back())) return sentence_pause;
  if (is_clause_mark(rest.back())) return clause_pause;
  return 0;
}

}  // namespace tvrl_tts::chunk
