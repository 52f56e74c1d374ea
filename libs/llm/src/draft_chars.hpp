// Character-level views of UTF-8 text for the drafting code (internal).
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "tvrl_base/unicode.hpp"
#include "tvrl_base/utf8.hpp"

namespace tavrel::draft::detail {

// The code points of a text with the byte offset of each; offsets has one
// more entry, the text's length.
struct Chars {
  std::u32string cps;
  std::vector<std::size_t> offsets;

  explicit Chars(std::string_view text) {
    std::size_t i = 0;
    while (i < text.size()) {
      offsets.push_back(i);
      cps.push_back(tvrl_base::next_code_point(text, i));
    }
    offsets.push_back(text.size());
  }
  std::size_t size() const { return cps.size(); }
};

inline bool is_ascii_alnum(char32_t c) {
  return (c >= U'0' && c <= U'9') || (c >= U'a' && c <= U'z') || (c >= U'A' && c <= U'Z');
}

inline std::string trimmed(std::string_view s) { return std::string(tvrl_base::trim_utf8(s)); }

// The first n characters of a text.
inline std::string_view first_chars(std::string_view text, std::size_t n) {
  std::size_t i = 0;
  for (std::size_t k = 0; k < n && i < text.size(); ++k) tvrl_base::next_code_point(text, i);
  return text.substr(0, i);
}

inline bool starts_with_marker_after_space(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size()) {
    std::size_t at = i;
    if (!tvrl_base::is_white_space(tvrl_base::next_code_point(text, i))) {
      return text.substr(at).starts_with("[focus:");
    }
  }
  return false;
}

}  // namespace tavrel::draft::detail
