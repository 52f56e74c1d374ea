// The English token record passed between the pipeline, the lexicon and the
// out-of-vocabulary fallback, and the look-ahead the lexicon gets with it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace tvrl_g2p::en::g2p {

struct MToken {
  std::string text;
  std::string tag;
  std::string whitespace;  // " " or empty; only a token's last sub-token keeps it
  std::optional<std::string> phonemes;
  std::optional<double> stress;
  std::optional<std::string> alias;
  std::optional<std::string> currency;
  std::string number_flags;
  std::optional<std::int32_t> rating;
  bool word_start = true;     // false for a token appended to the preceding word
  bool space_before = false;
};

struct TokenContext {
  std::optional<bool> next_vowel;  // absent at the end and after stop punctuation
  bool next_is_to = false;
};

// A fresh token as the tokenizer hands it over.
MToken make_token(std::string text, std::string tag, bool space);

}  // namespace tvrl_g2p::en::g2p
