/*
 * Decodes percent-escaped text, either leniently, copying a malformed escape through unchanged, or
 * strictly, rejecting the whole text. A plus sign stays a plus sign in both.
 */
#include "tvrl_base/percent.hpp"

namespace tvrl_base {

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

namespace {

// The byte "%XY" at text[i] denotes, or -1 when it is no such escape.
int escaped_byte(std::string_view text, std::size_t i) {
  // Both digits must lie inside the text: "%4" is refused, while "%41" gives 4 * 16 + 1 = 65.
  if (text[i] != '%' || i + 2 >= text.size()) return -1;
  const int hi = hex_value(text[i + 1]);
  const int lo = hex_value(text[i + 2]);
  if (hi < 0 || lo < 0) return -1;
  return hi * 16 + lo;
}

}  // namespace

std::string percent_decode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    const int byte = escaped_byte(text, i);
    if (byte < 0) {
      out.push_back(text[i]);
      continue;
    }
    out.push_back(static_cast<char>(byte));
    // Together with the loop's ++i this passes the whole escape, and decoded bytes are not scanned
    // again: "%2541" becomes "%41".
    i += 2;
  }
  return out;
}

std::optional<std::string> percent_decode_strict(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '%') {
      out.push_back(text[i]);
      continue;
    }
    const int byte = escaped_byte(text, i);
    if (byte < 0) return std::nullopt;
    out.push_back(static_cast<char>(byte));
    i += 2;
  }
  return out;
}

}  // namespace tvrl_base
