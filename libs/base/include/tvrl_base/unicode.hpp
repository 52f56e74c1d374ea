// Unicode White_Space and trimming. Never use isspace on user text.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace tvrl_base {

// The Unicode White_Space property: U+0009..U+000D, U+0020, U+0085, U+00A0,
// U+1680, U+2000..U+200A, U+2028, U+2029, U+202F, U+205F, U+3000.
constexpr bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F ||
         c == 0x205F || c == 0x3000;
}

std::u32string_view trim(std::u32string_view s);
std::u32string_view trim_start(std::u32string_view s);
std::u32string_view trim_end(std::u32string_view s);
// Trims White_Space from UTF-8 text (assumed valid).
std::string_view trim_utf8(std::string_view s);
// The code points of UTF-8 text that are not White_Space (an ill-formed subpart counts as one).
std::size_t visible_chars(std::string_view s);

}  // namespace tvrl_base
