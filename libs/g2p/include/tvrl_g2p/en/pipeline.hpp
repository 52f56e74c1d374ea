// The English phonemizer: normalise, tokenise and tag, cut tokens into
// sub-tokens, look words up backwards with look-ahead, fall back to the
// out-of-vocabulary reader, adjust stress in compounds, emit segments.
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "tvrl_g2p/en/mtoken.hpp"
#include "tvrl_g2p/en/tokenizer.hpp"
#include "tvrl_g2p/segments.hpp"

namespace tvrl_g2p::en {

// The phoneme string, the guessed words and one segment per output token.
// Never fails; the output never contains the unknown marker.
SegmentedPhonemes phonemize_segments(std::string_view text);
// (phonemes, unknown) of phonemize_segments.
std::pair<std::string, std::vector<std::string>> phonemize(std::string_view text);
// Tokens with their part-of-speech tag names.
std::vector<std::pair<tokenizer::Token, std::string>> tag(std::string_view text);

}  // namespace tvrl_g2p::en

namespace tvrl_g2p::en::g2p {

// Phonemes for a token the lexicon cannot read (none leaves it unread).
using Fallback = std::function<std::optional<std::string>(const MToken&)>;

// The phoneme string and segments of a normalised text; without a fallback
// unread tokens give the marker "❓".
std::pair<std::string, std::vector<PhonemeSegment>> run_segments(std::string_view text,
                                                                 const Fallback* fallback);

// One token from a non-empty run; with a marker its phonemes are the run's
// joined, the marker standing in for missing ones.
MToken merge_tokens(const std::vector<MToken>& run, std::size_t begin, std::size_t end,
                    std::optional<std::string_view> marker);

// The look-ahead for the token before `token`.
TokenContext token_context(const TokenContext& ctx, const std::optional<std::string>& phonemes,
                           const MToken& token);

// Characters of the phonemes, heavy ones ("AIOQWYʤʧ") counted twice.
std::size_t stress_weight(std::string_view phonemes);

// The pieces of a token text: numbers, letter runs cut at case changes,
// hyphen runs, quotes and single other characters.
std::vector<std::string> subtokenize(std::string_view text);

}  // namespace tvrl_g2p::en::g2p
