// Character helpers shared by the English modules: code points, case
// mapping and normalisation with an ASCII fast path.
#pragma once

#include <string>
#include <string_view>

#include "../strings.hpp"
#include "tvrl_base/utf8.hpp"
#include "tvrl_g2p/icu.hpp"

namespace tvrl_g2p::en::text {

// The cast keeps bytes from 0x80 up from turning negative where char is signed, which would let
// them pass as ASCII. An empty string counts as ASCII.
inline bool is_ascii(std::string_view s) {
  for (char c : s) {
    if (static_cast<unsigned char>(c) >= 0x80) return false;
  }
  return true;
}

inline std::u32string chars(std::string_view s) { return tvrl_base::decode_utf8(s); }
inline std::string encode(std::u32string_view s) { return tvrl_base::encode_utf8(s); }
// The count is in code points: bytes and code points agree in ASCII, but "é" is two bytes and one
// code point.
inline std::size_t length(std::string_view s) {
  return is_ascii(s) ? s.size() : tvrl_base::count_code_points(s);
}

// One non-ASCII byte sends the whole string to ICU, whose mappings can change its length; the loop
// below keeps it.
inline std::string lower(std::string_view s) {
  if (!is_ascii(s)) return icu::to_lower(s);
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

inline std::string upper(std::string_view s) {
  if (!is_ascii(s)) return icu::to_upper(s);
  std::string out(s);
  for (char& c : out) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return out;
}

// NFKC leaves ASCII as it is, so a copy is enough.
inline std::string nfkc(std::string_view s) {
  return is_ascii(s) ? std::string(s) : icu::nfkc(s);
}

inline bool alphabetic(char32_t c) {
  if (c < 0x80) return (c >= U'a' && c <= U'z') || (c >= U'A' && c <= U'Z');
  return icu::is_alphabetic(c);
}

inline bool ends_with(std::string_view s, std::string_view end) { return s.ends_with(end); }

using strings::replace_all;

}  // namespace tvrl_g2p::en::text
