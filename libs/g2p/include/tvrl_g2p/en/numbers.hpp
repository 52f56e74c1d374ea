// English number words: cardinals, ordinals, years and decimals as text.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace tvrl_g2p::en::numbers {

__extension__ typedef unsigned __int128 u128;

// Base-10 digits with an optional leading "+"; none for anything else or for
// a value of 2^128 or more.
std::optional<u128> parse(std::string_view digits);

// n below 100: "seven", "forty", "twenty-one".
std::string below_100(unsigned n);
// "one thousand, two hundred and thirty-four".
std::string cardinal(u128 n);
// "twenty-first", "fortieth", "one hundredth".
std::string ordinal(u128 n);
// "nineteen oh-five", "two thousand and five", "twenty nineteen".
std::string year(u128 n);
// "three point one four"; none when the text is no finite non-negative number.
std::optional<std::string> decimal(std::string_view text);

}  // namespace tvrl_g2p::en::numbers
