/*
 * Renders text as a double-quoted literal in which quotes, control characters and invisible
 * characters show up as escapes. debug_quoted decodes one code point at a time, tries the short
 * escapes, then asks ICU's character data through is_escaped_in_debug, and otherwise encodes the
 * code point again as it was.
 */
#include "tvrl_base/debug.hpp"

#include <unicode/uchar.h>

#include <cstdio>

#include "tvrl_base/utf8.hpp"

namespace tvrl_base {

namespace {

bool is_escaped_in_debug(char32_t c) {
  // The plain space is a space separator too, so it must be let through before the switch; U+00A0
  // is still escaped.
  if (c == U' ') return false;
  switch (u_charType(static_cast<UChar32>(c))) {
    case U_CONTROL_CHAR:
    case U_FORMAT_CHAR:
    case U_SURROGATE:
    case U_PRIVATE_USE_CHAR:
    case U_UNASSIGNED:
    case U_LINE_SEPARATOR:
    case U_PARAGRAPH_SEPARATOR:
    case U_SPACE_SEPARATOR:
      return true;
    default:
      break;
  }
  // Combining marks such as U+0301 would otherwise attach to the character before them.
  return u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_GRAPHEME_EXTEND) != 0;
}

}  // namespace

std::string debug_quoted(std::string_view text) {
  std::string out = "\"";
  std::size_t i = 0;
  while (i < text.size()) {
    const char32_t c = next_code_point(text, i);
    switch (c) {
      case U'"': out += "\\\""; continue;
      case U'\\': out += "\\\\"; continue;
      case U'\t': out += "\\t"; continue;
      case U'\r': out += "\\r"; continue;
      case U'\n': out += "\\n"; continue;
      case U'\0': out += "\\0"; continue;
      default: break;
    }
    if (is_escaped_in_debug(c)) {
      char buf[16];
      std::snprintf(buf, sizeof buf, "\\u{%x}", static_cast<unsigned>(c));
      out += buf;
      continue;
    }
    append_utf8(out, c);
  }
  out += '"';
  return out;
}

std::string debug_option(const std::optional<std::string_view>& text) {
  if (!text) return "None";
  return "Some(" + debug_quoted(*text) + ")";
}

}  // namespace tvrl_base
