// English text normalisation: addresses, symbols, dates, clock times, units
// and numeric ranges rewritten as the words a speaker would say. Numbers stay
// as digits for the number reader. Pure functions; nothing fails.
#pragma once

#include <string>
#include <string_view>

namespace tvrl_g2p::en::normalize {

// All six passes in order: addresses, symbols, dates, times, units, ranges.
std::string normalize(std::string_view text);

// URLs, e-mail addresses, domain and file names, ".NET".
std::string addresses(std::string_view text);
// "*" dropped, sharps, "#5" numbers, underscores between letters or digits.
std::string symbols(std::string_view text);
// ISO and slash dates as "March 5th, 2024".
std::string dates(std::string_view text);
// Clock times, ratios and hours with am/pm.
std::string times(std::string_view text);
// Degrees, unit abbreviations, single-letter units and per-unit forms.
std::string units(std::string_view text);
// "10-20" as "10 to 20"; "555-1234" read digit by digit.
std::string ranges(std::string_view text);

// An address fragment as words: separators spoken, short or vowel-less
// letter pieces in capitals ("www.github.io" -> "WWW dot github dot IO").
std::string speak_address(std::string_view fragment);

}  // namespace tvrl_g2p::en::normalize
