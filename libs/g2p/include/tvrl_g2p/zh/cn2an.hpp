// Arabic numerals in Chinese text to Chinese numerals: ranges before a
// measure word, dates, fractions, percentages, degrees Celsius and numbers.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace tvrl_g2p::zh::cn2an {

enum class SubMode { Range, Date, Fraction, Percent, Celsius, Number };

// Runs the six rewriting passes over the whole text.
std::string transform(std::string_view text);
// The replacement of one match; the match itself when it cannot be converted.
std::string sub_util(std::string_view match, SubMode mode);
// Every digit run converted as a quantity; none when any conversion fails.
std::optional<std::string> sub_all(std::string_view text);
// A numeric text (digits, "-", ".", full-width forms) to Chinese numerals;
// `direct` reads every digit on its own (years).
std::optional<std::string> an2cn(std::string_view text, bool direct = false);
// An ASCII digit string read as a quantity (at most 16 significant digits).
std::optional<std::string> integer(std::string_view digits);
// Full-width digits, minus and full stop made ASCII.
std::string half_width(std::string_view text);

}  // namespace tvrl_g2p::zh::cn2an
