// Reading of words the lexicon does not know: technical words, runs of
// letters, digits and symbols, case splits, spelling, endings, prefixes and,
// for what is left, the letter-to-phoneme model.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tvrl_g2p/en/lexicon.hpp"
#include "tvrl_g2p/en/mtoken.hpp"
#include "tvrl_g2p/en/oov_model.hpp"

namespace tvrl_g2p::en::oov {

struct Run {
  enum class Kind { Letters, Digits, Other };
  Kind kind;
  std::string text;
  bool operator==(const Run&) const = default;
};

struct Guess {
  std::string phonemes;              // empty when no run produced phonemes
  std::vector<std::string> guessed;  // pieces the model read, in order met
};

// The phonemes of a token without phonemes, and the pieces that were guessed.
Guess fallback(const lexicon::Lexicon& lex, const g2p::MToken& token);

// The fixed phonemes of a technical word (looked up in lower case).
std::optional<std::string> extra(std::string_view text);

// Letters (with inner apostrophes), digits (with inner "." or ","), and
// single other characters, after NFKD without combining marks.
std::vector<Run> runs(std::string_view text);

// A letter run cut before case changes: fooBar, XMLParser, APIs.
std::vector<std::string> split_case(std::string_view run);

// The phonemes of a letter run; appends the pieces the model read to `guessed`.
std::string letters(const lexicon::Lexicon& lex, std::string_view run, std::string_view tag,
                    std::vector<std::string>& guessed);

// The per-character reading of a digit run, for when the whole run has none.
std::string digits(const lexicon::Lexicon& lex, std::string_view run);

// The lexicon's reading of a possible last part of a compound.
std::optional<std::string> last_piece(const lexicon::Lexicon& lex, std::string_view text);

std::string join(std::string_view first, const std::vector<std::string>& further, bool heavy);

// A fresh token with this text and tag.
g2p::MToken token(std::string text, std::string tag);

}  // namespace tvrl_g2p::en::oov
