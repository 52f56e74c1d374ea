// Character tests with the fixed character sets the phonemizers' data assume.
#pragma once

namespace tvrl_g2p::py {

// U+0009..U+000D, U+001C..U+001F, U+0020, U+0085, U+00A0, U+1680,
// U+2000..U+200A, U+2028, U+2029, U+202F, U+205F, U+3000. Unlike Unicode
// White_Space it includes U+001C..U+001F.
constexpr bool is_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || (c >= 0x1C && c <= 0x20) || c == 0x85 || c == 0xA0 ||
         c == 0x1680 || (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 ||
         c == 0x202F || c == 0x205F || c == 0x3000;
}

// ASCII digits, general categories Nd/Nl/No from U+00B2 on, and a fixed
// table of 81 numeric ideographs.
bool is_numeric(char32_t c);

// The Han range of the Chinese word segmenter: U+4E00..U+9FD5.
constexpr bool is_jieba_han(char32_t c) { return c >= 0x4E00 && c <= 0x9FD5; }

}  // namespace tvrl_g2p::py
