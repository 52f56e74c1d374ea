// Chinese text normalisation: written forms (addresses, dates, clock times,
// ratios, money, per-unit slashes, model numbers, metric units) rewritten into
// words, and the final clean-up that keeps only what later stages read.
#pragma once

#include <string>
#include <string_view>

namespace tvrl_g2p::zh::normalize {

// The nine rewriting steps; numbers stay as ASCII digits.
std::string normalize(std::string_view text);
// Keeps Han characters, ASCII letters, white space and the known marks;
// maps digits and a few symbols; everything else becomes a space.
std::string cleanup(std::string_view text);

}  // namespace tvrl_g2p::zh::normalize
