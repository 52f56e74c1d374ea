// Thin wrappers over the ICU character services the phonemizers use.
// Never use isspace/tolower/u_isspace on user text; see py::is_space and
// tvrl_base::is_white_space for the two white-space sets.
#pragma once

#include <string>
#include <string_view>

namespace tvrl_g2p::icu {

// Full (string-level) case mapping with the root locale: one character may
// become several ("ß" -> "SS"). Input must be valid UTF-8 (invalid bytes
// become U+FFFD).
std::string to_lower(std::string_view utf8);
std::string to_upper(std::string_view utf8);
std::u32string to_lower(std::u32string_view text);
std::u32string to_upper(std::u32string_view text);

// Unicode normalisation forms NFKC and NFKD.
std::string nfkc(std::string_view utf8);
std::string nfkd(std::string_view utf8);
std::u32string nfkc(std::u32string_view text);
std::u32string nfkd(std::u32string_view text);

// Binary properties.
bool is_alphabetic(char32_t c);  // Alphabetic
bool is_uppercase(char32_t c);   // Uppercase
bool is_lowercase(char32_t c);   // Lowercase
bool is_white_space(char32_t c); // White_Space

// General category as its two-letter name ("Lu", "Nd", "Mn", ..., "Cn").
std::string_view general_category(char32_t c);
bool is_decimal_digit(char32_t c);  // Nd
bool is_number(char32_t c);         // Nd, Nl or No
bool is_mark(char32_t c);           // Mn, Mc or Me (combining marks)

}  // namespace tvrl_g2p::icu
