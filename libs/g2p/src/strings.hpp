// Byte-string helpers shared by the English and Chinese modules.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tvrl_g2p::strings {

// Replaces each occurrence of from in s by to, left to right; an empty from
// changes nothing.
inline void replace_all(std::string& s, std::string_view from, std::string_view to) {
  if (from.empty()) return;
  std::string out;
  out.reserve(s.size());
  std::size_t pos = 0;
  while (true) {
    std::size_t at = s.find(from, pos);
    if (at == std::string::npos) break;
    out.append(s, pos, at - pos);
    out += to;
    pos = at + from.size();
  }
  out.append(s, pos);
  s = std::move(out);
}

// The fields between sep characters: one more than there are separators.
inline std::vector<std::string_view> split(std::string_view s, char sep) {
  std::vector<std::string_view> out;
  std::size_t f = 0;
  while (true) {
    std::size_t p = s.find(sep, f);
    out.push_back(s.substr(f, p == std::string_view::npos ? p : p - f));
    if (p == std::string_view::npos) return out;
    f = p + 1;
  }
}

// The line starting at pos (pos < text.size()) without its "\n" or "\r\n";
// moves pos to the start of the next line.
inline std::string_view next_line(std::string_view text, std::size_t& pos) {
  std::size_t nl = text.find('\n', pos);
  std::string_view line = text.substr(pos, nl == std::string_view::npos ? nl : nl - pos);
  pos = nl == std::string_view::npos ? text.size() : nl + 1;
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  return line;
}

}  // namespace tvrl_g2p::strings
