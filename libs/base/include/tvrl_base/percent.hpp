// Hexadecimal digits and percent-decoding ("%" and two hex digits -> one byte).
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace tvrl_base {

// 0-15 for a hexadecimal digit of either letter case, else -1.
int hex_value(char c);

// "%" and two hexadecimal digits become the byte they denote; every other byte,
// a "%" without two digits after it included, passes unchanged.
std::string percent_decode(std::string_view text);

// As percent_decode, but nothing when a "%" is not followed by two hexadecimal digits.
std::optional<std::string> percent_decode_strict(std::string_view text);

}  // namespace tvrl_base
