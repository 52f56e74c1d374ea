/*
 * Checks character predicates that follow Python and jieba where these differ from plain Unicode
 * categories. A table covers the borderline characters; the other tests then walk every code point
 * and compare with a rule or a total.
 */
#include "tvrl_g2p/py.hpp"

#include <gtest/gtest.h>
#include <unicode/uchar.h>

#include "tvrl_base/unicode.hpp"

namespace tvrl_g2p::py {
namespace {

TEST(PyPredicates, Examples) {
  const struct {
    char32_t c;
    bool space, numeric, han;
  } cases[] = {
      {U'\u001F', true, false, false},  {U'\u3000', true, false, false},
      {U'\u200B', false, false, false}, {U'\uFEFF', false, false, false},
      {U' ', true, false, false},       {U'\u0085', true, false, false},
      {U'7', false, true, false},       {U'²', false, true, false},
      {U'½', false, true, false},       {U'一', false, true, true},
      {U'萬', false, true, true},       {U'零', false, true, true},
      {U'a', false, false, false},      {U'.', false, false, false},
      {U'\u4E24', false, false, true},  {U'\u9FD5', false, false, true},
      {U'\u9FD6', false, false, false}, {U'\u3400', false, false, false},
      {U'\u00B9', false, true, false},  // superscript one (No)
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(static_cast<unsigned>(c.c));
    EXPECT_EQ(is_space(c.c), c.space);
    EXPECT_EQ(is_numeric(c.c), c.numeric);
    EXPECT_EQ(is_jieba_han(c.c), c.han);
  }
}

TEST(PyPredicates, SpaceIsWhiteSpacePlusFileSeparators) {
  for (char32_t c = 0; c <= 0x10FFFF; ++c) {
    const bool expected = tvrl_base::is_white_space(c) || (c >= 0x1C && c <= 0x1F);
    // Stops at the first mismatch, since the loop covers more than a million code points.
    ASSERT_EQ(is_space(c), expected) << static_cast<unsigned>(c);
  }
}

TEST(PyPredicates, NumericOverAllCodePoints) {
  std::size_t ideographs = 0;
  for (char32_t c = 0; c <= 0x10FFFF; ++c) {
    const auto type = u_charType(static_cast<UChar32>(c));
    const bool number = type == U_DECIMAL_DIGIT_NUMBER || type == U_LETTER_NUMBER ||
                        type == U_OTHER_NUMBER;
    // Below U+00B2, the superscript two, the ASCII digits are the only numbers.
    const bool by_category = (c >= U'0' && c <= U'9') || (c >= 0xB2 && number);
    // Disagreement is allowed in one direction: is_numeric may accept more than the categories do,
    // and such characters are checked and counted. A number by category that it rejects fails at
    // the assertion below.
    if (is_numeric(c) && !by_category) {
      // The extra set: ideographs of category Lo that carry a numeric value.
      EXPECT_EQ(type, U_OTHER_LETTER) << static_cast<unsigned>(c);
      EXPECT_NE(u_getNumericValue(static_cast<UChar32>(c)), U_NO_NUMERIC_VALUE)
          << static_cast<unsigned>(c);
      ++ideographs;
      continue;
    }
    ASSERT_EQ(is_numeric(c), by_category) << static_cast<unsigned>(c);
  }
  // Pins the size of the extra set, so a lost or added ideograph shows up.
  EXPECT_EQ(ideographs, 81u);
}

TEST(PyPredicates, JiebaHanRangeSize) {
  std::size_t n = 0;
  for (char32_t c = 0; c <= 0x10FFFF; ++c) n += is_jieba_han(c) ? 1 : 0;
  // The size of U+4E00 to U+9FD5 with both ends included: 0x9FD5 - 0x4E00 + 1 = 20950.
  EXPECT_EQ(n, 20950u);
}

}  // namespace
}  // namespace tvrl_g2p::py
