/*
 * Trims and counts by the White_Space property of whole code points; the UTF-8 forms decode as
 * they go, and trimming returns views into the caller's text.
 */
#include "tvrl_base/unicode.hpp"

#include "tvrl_base/utf8.hpp"

namespace tvrl_base {

std::u32string_view trim_start(std::u32string_view s) {
  std::size_t b = 0;
  while (b < s.size() && is_white_space(s[b])) ++b;
  return s.substr(b);
}

std::u32string_view trim_end(std::u32string_view s) {
  std::size_t e = s.size();
  while (e > 0 && is_white_space(s[e - 1])) --e;
  return s.substr(0, e);
}

std::u32string_view trim(std::u32string_view s) { return trim_end(trim_start(s)); }

std::size_t visible_chars(std::string_view s) {
  std::size_t n = 0;
  for (std::size_t i = 0; i < s.size();) n += is_white_space(next_code_point(s, i)) ? 0 : 1;
  return n;
}

std::string_view trim_utf8(std::string_view s) {
  // begin at s.size() means nothing visible was found yet: for " \t " it stays 3 and the result is
  // empty. end is the offset just past the last visible character.
  std::size_t i = 0, begin = s.size(), end = 0;
  while (i < s.size()) {
    const std::size_t at = i;
    const char32_t c = next_code_point(s, i);
    if (!is_white_space(c)) {
      if (begin == s.size()) begin = at;
      end = i;
    }
  }
  if (begin == s.size()) return s.substr(0, 0);
  return s.substr(begin, end - begin);
}

}  // namespace tvrl_base
