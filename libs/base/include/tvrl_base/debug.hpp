// Debug text of values as messages and hash inputs print them.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace tvrl_base {

// The text in double quotes with backslash escapes: \" \\ \t \r \n \0, and
// \u{hex} for controls, format and private-use characters, separators other
// than U+0020, unassigned code points and grapheme extenders.
std::string debug_quoted(std::string_view text);

// "None", or "Some(" + debug_quoted(text) + ")".
std::string debug_option(const std::optional<std::string_view>& text);

}  // namespace tvrl_base
