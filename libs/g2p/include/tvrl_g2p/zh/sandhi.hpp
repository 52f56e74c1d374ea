// Mandarin tone sandhi: word merging before the per-word rules, and the
// rules for 不, 一, the neutral tone and the third tone.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tvrl_g2p::zh::sandhi {

using Pairs = std::vector<std::pair<std::string, std::string>>;  // (word, tag)

class ToneSandhi {
 public:
  // Joins words so the per-word rules see the right units (seven passes).
  Pairs pre_merge_for_modify(const Pairs& pairs) const;
  // Joins neighbouring short words in third tone: whole words (false) or
  // the syllables at the seam (true).
  Pairs merge_three(const Pairs& pairs, bool seam) const;
  // The finals of `word` (one per reading) with changed tones.
  std::vector<std::string> modified_tone(std::string_view word, std::string_view tag,
                                         std::vector<std::string> finals) const;
  // Splits a non-empty word at its shortest search-cut piece.
  std::pair<std::string, std::string> split_word(std::string_view word) const;
};

// The word's finals with every 嗯 read "n2".
std::vector<std::string> finals_with_en(std::string_view word);

}  // namespace tvrl_g2p::zh::sandhi
