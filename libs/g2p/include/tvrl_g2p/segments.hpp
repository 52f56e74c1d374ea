// The phonemizers' result records and the de-duplication of guessed words.
#pragma once

#include <string>
#include <vector>

namespace tvrl_g2p {

// The smallest piece word timing aligns: one Chinese character or one English token.
struct PhonemeUnit {
  std::string text;
  std::string phonemes;
};

// One word or punctuation token of the input.
struct PhonemeSegment {
  std::string text;      // source text after normalisation
  std::string phonemes;  // "❓" for an unpronounceable Chinese token
  std::vector<PhonemeUnit> units;
  std::string whitespace;  // text that followed the token
};

// The result of phonemising one text.
struct SegmentedPhonemes {
  std::string phonemes;              // the whole text's phoneme string
  std::vector<std::string> unknown;  // guessed words, first appearance order
  std::vector<PhonemeSegment> segments;
};

// Drops every word whose full Unicode lower-case form was seen earlier;
// the kept words keep their spelling and order.
std::vector<std::string> dedup_words(std::vector<std::string> words);

}  // namespace tvrl_g2p
