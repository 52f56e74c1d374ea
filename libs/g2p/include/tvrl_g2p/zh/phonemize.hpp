// The Chinese phonemizer: Mandarin text, with Latin runs inside it, to the
// speech model's phoneme string, the guessed English words and one segment
// per word or punctuation token.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "tvrl_g2p/segments.hpp"
#include "tvrl_g2p/zh/frontend.hpp"

namespace tvrl_g2p::zh {

SegmentedPhonemes phonemize_segments(std::string_view text);
// The phoneme string and the guessed words, without segments.
std::pair<std::string, std::vector<std::string>> phonemize(std::string_view text);

// The same pipeline with the given phonemizer for Latin runs; its `unknown`
// words are collected into the result.
SegmentedPhonemes phonemize_segments(std::string_view text, const frontend::EnglishFn& english);

}  // namespace tvrl_g2p::zh
