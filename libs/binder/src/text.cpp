#include "tvrl_binder/text.hpp"

#include <unicode/ustring.h>

#include "tvrl_base/unicode.hpp"
#include "tvrl_base/utf8.hpp"

namespace tvrl_binder::text {
namespace {

bool in(char32_t c, char32_t lo, char32_t hi) { return c >= lo && c <= hi; }

// Full lower-case mapping of one code point, without context or locale.
void append_lower(std::u32string& out, char32_t c) {
  UChar src[2];
  int32_t src_len = 0;
  U16_APPEND_UNSAFE(src, src_len, static_cast<UChar32>(c));
  UChar dst[8];
  UErrorCode status = U_ZERO_ERROR;
  const int32_t n = u_strToLower(dst, 8, src, src_len, "", &status);
  if (U_FAILURE(status) || n > 8) {
    out.push_back(c);
    return;
  }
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
  if (i < 1 || i >= c.size()) return false;
  static constexpr char32_t kParticles[] = {0x304B, 0x304C, 0x3057, 0x3060, 0x3066, 0x3067,
                                            0x3068, 0x306A, 0x306B, 0x306D, 0x306E, 0x306F,
                                            0x3070, 0x3078, 0x3082, 0x3084, 0x3088, 0x3092};
  bool particle = false;
  for (char32_t p : kParticles) particle = particle || c[i - 1] == p;
  return particle && is_content_start(c[i]);
}

char32_t fold_width(char32_t c) {
  if (in(c, 0xFF01, 0xFF5E)) return c - 0xFEE0;
  if (c == 0x3000) return 0x20;
  return c;
}

std::string normalize_for_match(std::string_view text) {
  std::u32string out;
  std::size_t i = 0;
  while (i < text.size()) {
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

bool is_sentence_end(std::u32string_view c, std::size_t k, bool line_feed_ends) {
  if (k >= c.size()) return false;
  switch (c[k]) {
    case U'!': case U';': case U'?': case 0x3002: case 0xFF01: case 0xFF1B: case 0xFF1F:
      return true;
    case U'.':
      return k + 1 == c.size() || tvrl_base::is_white_space(c[k + 1]);
    case U'\n':
      return line_feed_ends;
    default:
      return false;
  }
}

}  // namespace tvrl_binder::text
