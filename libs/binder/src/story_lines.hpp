// Line splitting and joining shared by the script parser and its editors.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "tvrl_base/unicode.hpp"
#include "tvrl_base/utf8.hpp"

namespace tvrl_binder::story {

// The pieces of text between line feeds: one more than there are line feeds.
inline std::vector<std::string_view> split_lf(std::string_view text) {
  std::vector<std::string_view> lines;
  std::size_t start = 0;
  while (true) {
    const std::size_t nl = text.find('\n', start);
    if (nl == std::string_view::npos) {
      lines.push_back(text.substr(start));
      return lines;
    }
    lines.push_back(text.substr(start, nl - start));
    start = nl + 1;
  }
}

// lines[from, to) joined with line feeds.
template <class Lines>
std::string join_lf(const Lines& lines, std::size_t from, std::size_t to) {
  std::string out;
  for (std::size_t i = from; i < to; ++i) {
    if (i > from) out += '\n';
    out += lines[i];
  }
  return out;
}

template <class Lines>
std::string join_lf(const Lines& lines) {
  return join_lf(lines, 0, lines.size());
}

// A line that is "---" once white space around it is trimmed.
inline bool is_fence(std::string_view line) { return tvrl_base::trim_utf8(line) == "---"; }

inline std::string trim_end_white_space(std::string_view s) {
  const std::u32string chars = tvrl_base::decode_utf8(s);
  return tvrl_base::encode_utf8(tvrl_base::trim_end(chars));
}

}  // namespace tvrl_binder::story
