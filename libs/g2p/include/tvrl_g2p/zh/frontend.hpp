// The Chinese front end: tagged words to initials and finals, tone sandhi,
// erhua and the speech model's symbols, one unit per character; and the split
// of a normalised text into Latin and Chinese runs.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "tvrl_g2p/segments.hpp"

namespace tvrl_g2p::zh::frontend {

// One word or mark while a run is processed.
struct Token {
  std::string tag;
  std::string text;
  std::vector<PhonemeUnit> units;
  std::string whitespace;
  std::optional<std::string> phonemes;
};

// The stages of one word, one entry per reading.
struct WordStages {
  std::vector<std::string> read_finals;    // after the 嗯 and i/ii/iii rules
  std::vector<std::string> sandhi_finals;  // after tone sandhi
  std::vector<std::string> initials;       // after the erhua merge
  std::vector<std::string> finals;         // after the erhua merge
};

class Frontend {
 public:
  // One Chinese run to its phoneme string and segments.
  std::pair<std::string, std::vector<PhonemeSegment>> phonemize_segments(
      std::string_view text) const;
  WordStages word_stages(std::string_view word, std::string_view tag) const;
  // Never empty; "❓" stands for what has no symbol.
  std::string word_phonemes(std::string_view word, std::string_view tag) const;
  std::vector<PhonemeUnit> word_phoneme_units(std::string_view word, std::string_view tag,
                                              std::string_view phonemes) const;
};

// The process-wide front end.
const Frontend& frontend();

// True for one character of ; : , . ! ? — … " ( ) “ ”.
bool is_punc(std::string_view word);
// The symbol of an initial, a final, a tone digit or a mark.
std::optional<std::string_view> zh_map(std::string_view part);

// One run of the text after punctuation mapping.
struct Segment {
  bool latin = false;
  std::string text;
};

using EnglishFn = std::function<SegmentedPhonemes(std::string_view)>;

// Full-width and bracket punctuation to a small set of marks, then trimmed.
std::string map_punctuation(std::string_view text);
// Latin runs (letters, spaces, apostrophes, hyphens) and the runs between.
std::vector<Segment> segments(std::string_view text);
// A normalised text to its phoneme string and segments; Latin runs go
// through `english`.
std::pair<std::string, std::vector<PhonemeSegment>> g2p_transformed_segments(
    std::string_view text, const EnglishFn& english);

}  // namespace tvrl_g2p::zh::frontend
