/*
 * Pins how numbers are put into words, from 128-bit unsigned values or from text. Cardinals,
 * ordinals and years start from a value, while decimal and parse take strings and return an empty
 * optional for input they refuse. The expected words fix the British "and", the commas between
 * groups and the hyphens, since the comparisons are exact.
 */
#include "tvrl_g2p/en/numbers.hpp"

#include <gtest/gtest.h>

namespace tvrl_g2p::en::numbers {
namespace {

// Builds large powers by repeated multiplication, because C++ has no 128-bit integer literals. An
// exponent of 38 is the largest whose result fits; 39 would wrap around silently.
u128 pow10(int e) {
  u128 v = 1;
  for (int i = 0; i < e; ++i) v *= 10;
  return v;
}

// The "and" comes before a final part below one hundred, also right after a scale word: 1005 is
// "one thousand and five". A final group with hundreds takes a comma instead, so 2000100 ends in
// ", one hundred".
TEST(Numbers, Cardinal) {
  struct Case {
    u128 n;
    const char* words;
  } cases[] = {
      {0, "zero"},
      {7, "seven"},
      {19, "nineteen"},
      {40, "forty"},
      {21, "twenty-one"},
      {100, "one hundred"},
      {101, "one hundred and one"},
      {999, "nine hundred and ninety-nine"},
      {1005, "one thousand and five"},
      {1234, "one thousand, two hundred and thirty-four"},
      {2000100, "two million, one hundred"},
      {1000000, "one million"},
      {1000001, "one million and one"},
      {1100, "one thousand, one hundred"},
  };
  for (const auto& c : cases) EXPECT_EQ(cardinal(c.n), c.words);
}

TEST(Numbers, LargeCardinalsKeepScaleWords) {
  EXPECT_EQ(cardinal(pow10(30)), "one nonillion");
  EXPECT_EQ(cardinal(pow10(33)), "one decillion");
  EXPECT_EQ(cardinal(pow10(36) + 5), "one undecillion and five");
  // All bits set is 2^128 - 1, the largest value of the type. Its 39 digits form 13 groups of
  // three, so each scale word up to undecillion is used once.
  EXPECT_EQ(cardinal(~static_cast<u128>(0)),
            "three hundred and forty undecillion, two hundred and eighty-two decillion, "
            "three hundred and sixty-six nonillion, nine hundred and twenty octillion, "
            "nine hundred and thirty-eight septillion, four hundred and sixty-three "
            "sextillion, four hundred and sixty-three quintillion, three hundred and "
            "seventy-four quadrillion, six hundred and seven trillion, four hundred and "
            "thirty-one billion, seven hundred and sixty-eight million, two hundred and "
            "eleven thousand, four hundred and fifty-five");
}

// Only the last word takes the ordinal form, as in "twenty-first" and "one thousand and fifth";
// the rows cover the irregular words and the change from "forty" to "fortieth".
TEST(Numbers, Ordinal) {
  struct Case {
    u128 n;
    const char* words;
  } cases[] = {
      {1, "first"},          {2, "second"},      {3, "third"},        {5, "fifth"},
      {8, "eighth"},         {9, "ninth"},       {12, "twelfth"},     {0, "zeroth"},
      {21, "twenty-first"},  {40, "fortieth"},   {100, "one hundredth"},
      {1005, "one thousand and fifth"},          {11, "eleventh"},
  };
  for (const auto& c : cases) EXPECT_EQ(ordinal(c.n), c.words);
}

// Four-digit years are read as two pairs, 1984 as 19 and 84. A second pair below ten gets "oh", a
// zero pair becomes "hundred", and 2000 and 2005 are read as cardinals, though 2010 is back to
// pairs. 99 and 10000 are cardinals too.
TEST(Numbers, Year) {
  struct Case {
    u128 n;
    const char* words;
  } cases[] = {
      {1066, "ten sixty-six"},     {1900, "nineteen hundred"},
      {1905, "nineteen oh-five"},  {1984, "nineteen eighty-four"},
      {2000, "two thousand"},      {2005, "two thousand and five"},
      {2019, "twenty nineteen"},   {99, "ninety-nine"},
      {10000, "ten thousand"},     {2010, "twenty ten"},
  };
  for (const auto& c : cases) EXPECT_EQ(year(c.n), c.words);
}

// Digits after the point are read one by one once trailing zeros are removed, so "2.50" loses its
// zero and "12.0" loses the point as well. Leading zeros and a plus sign leave no trace.
TEST(Numbers, Decimal) {
  EXPECT_EQ(decimal("3.14"), "three point one four");
  EXPECT_EQ(decimal("2.50"), "two point five");
  EXPECT_EQ(decimal("007.10"), "seven point one");
  EXPECT_EQ(decimal("12.0"), "twelve");
  EXPECT_EQ(decimal("0.5"), "zero point five");
  EXPECT_EQ(decimal("+1.5"), "one point five");
  // Includes forms that the C library's number parsing would accept, such as "inf", "nan" and a
  // minus sign, so the check must be stricter than that.
  for (const char* bad : {"", "abc", "-1.5", "1.2.3", "inf", "nan", "1e999"}) {
    EXPECT_EQ(decimal(bad), std::nullopt) << bad;
  }
}

TEST(Numbers, Parse) {
  EXPECT_EQ(parse("+42"), static_cast<u128>(42));
  EXPECT_EQ(parse("340282366920938463463374607431768211455"), ~static_cast<u128>(0));
  // The last entry is one more than the maximum accepted above, so overflow must be refused rather
  // than wrapped to zero.
  for (const char* bad : {"", "+", "-", "-1", "1a", "340282366920938463463374607431768211456"}) {
    EXPECT_EQ(parse(bad), std::nullopt) << bad;
  }
}

}  // namespace
}  // namespace tvrl_g2p::en::numbers
