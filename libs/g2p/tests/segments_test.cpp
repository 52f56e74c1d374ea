/*
 * Checks that dedup_words folds case when it compares words but returns the first spelling met,
 * and that new token records start with the expected defaults.
 */
#include "tvrl_g2p/segments.hpp"

#include <gtest/gtest.h>

#include "tvrl_g2p/en/mtoken.hpp"

namespace tvrl_g2p {
namespace {

using Words = std::vector<std::string>;

TEST(DedupWords, KeepsFirstSpellingInOrder) {
  const struct {
    Words in;
    Words out;
  } cases[] = {
      {{"Tensor", "tensor", "TENSOR"}, {"Tensor"}},
      {{"NASA", "nasa", "Nasa", "GPU"}, {"NASA", "GPU"}},
      {{"b", "a", "B"}, {"b", "a"}},
      {{}, {}},
      {{"", ""}, {""}},
      // Full lower-casing: "İ" lowers to two code points, so it differs from "i".
      {{"İ", "i̇", "i"}, {"İ", "i"}},
      {{"STRASSE", "straße", "strasse"}, {"STRASSE", "straße"}},
  };
  // Words count as equal when their lower-case forms match. In the last case strasse repeats
  // STRASSE and is dropped, while straße stays because lower-casing does not turn ß into ss.
  for (const auto& c : cases) EXPECT_EQ(dedup_words(c.in), c.out);
}

TEST(TokenRecords, FreshTokenAndEndContext) {
  const en::g2p::MToken t = en::g2p::make_token("word", "NN", true);
  EXPECT_EQ(t.text, "word");
  EXPECT_EQ(t.tag, "NN");
  EXPECT_EQ(t.whitespace, " ");
  EXPECT_TRUE(t.word_start);
  EXPECT_FALSE(t.space_before);
  EXPECT_FALSE(t.phonemes || t.stress || t.alias || t.currency || t.rating);
  EXPECT_TRUE(t.number_flags.empty());
  // The last argument picks one space or none.
  EXPECT_EQ(en::g2p::make_token("x", "", false).whitespace, "");

  const en::g2p::TokenContext end;
  EXPECT_FALSE(end.next_vowel.has_value());
  EXPECT_FALSE(end.next_is_to);
}

}  // namespace
}  // namespace tvrl_g2p
