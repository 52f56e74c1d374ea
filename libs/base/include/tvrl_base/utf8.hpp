// UTF-8 <-> code points. Invalid input is replaced with U+FFFD, one per
// maximal ill-formed subpart, so no caller ever sees an invalid sequence.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace tvrl_base {

inline constexpr char32_t kReplacement = U'\uFFFD';

// Decodes UTF-8, replacing ill-formed subparts with U+FFFD.
std::u32string decode_utf8(std::string_view s);
// Encodes code points; surrogates and values above U+10FFFF become U+FFFD.
std::string encode_utf8(std::u32string_view s);
void append_utf8(std::string& out, char32_t c);
std::string encode_utf8(char32_t c);

bool is_valid_utf8(std::string_view s);
// Returns s unchanged when valid, else with ill-formed subparts replaced.
std::string sanitize_utf8(std::string_view s);
// Number of code points of valid UTF-8 (ill-formed subparts count as one each).
std::size_t count_code_points(std::string_view s);

// Decodes one code point at s[i]; advances i. Ill-formed input gives U+FFFD.
char32_t next_code_point(std::string_view s, std::size_t& i);

}  // namespace tvrl_base
