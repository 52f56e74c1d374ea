/*
 * Runs parse_decimal and its optional form over digit strings at and just past the limits of
 * several integer types. show turns a value or an error into one string, so that a table row can
 * say what three types make of the same text and sign rule. The rows also settle which signs are
 * taken and which fault is reported first.
 */
#include "tvrl_base/decimal.hpp"

#include <gtest/gtest.h>
#include <cstdint>
#include <string>

namespace tvrl_base {
namespace {

// The value as text, or the reason: "empty", "digit", "overflow".
template <class T>
std::string show(std::string_view text, Sign sign) {
  const auto v = parse_decimal<T>(text, sign);
  if (v) return std::to_string(*v);
  // With no default label, the compiler can warn here when an enumerator is added and left out.
  switch (v.error()) {
    case DecimalError::Empty: return "empty";
    case DecimalError::InvalidDigit: return "digit";
    case DecimalError::Overflow: return "overflow";
  }
  return "?";
}

TEST(Decimal, ReadsEachTypeWithinItsRange) {
  struct Case {
    std::string_view text;
    Sign sign;
    // Expected results for uint16_t, uint64_t and int64_t. The unsigned types see a minus as a
    // wrong digit even under PlusMinus, so "-0" is 0 for i64 alone, and a bare "-" is "empty" only
    // there.
    std::string u16, u64, i64;
  };
  // Limits come in pairs, such as 65535 and 65536, so a range check that is off by one shows. In
  // the row of nines ending in x the value overflows before the x is reached; in "9x..." the x
  // comes first, and the digits after it no longer count.
  const Case cases[] = {
      {"0", Sign::None, "0", "0", "0"},
      {"007", Sign::None, "7", "7", "7"},
      {"65535", Sign::None, "65535", "65535", "65535"},
      {"65536", Sign::None, "overflow", "65536", "65536"},
      {"9223372036854775807", Sign::None, "overflow", "9223372036854775807", "9223372036854775807"},
      {"9223372036854775808", Sign::None, "overflow", "9223372036854775808", "overflow"},
      {"18446744073709551615", Sign::None, "overflow", "18446744073709551615", "overflow"},
      {"18446744073709551616", Sign::None, "overflow", "overflow", "overflow"},
      {"-9223372036854775808", Sign::PlusMinus, "digit", "digit", "-9223372036854775808"},
      {"-9223372036854775809", Sign::PlusMinus, "digit", "digit", "overflow"},
      {"-0", Sign::PlusMinus, "digit", "digit", "0"},
      // Signs: at most one, and only the ones allowed.
      {"+7", Sign::None, "digit", "digit", "digit"},
      {"+7", Sign::Plus, "7", "7", "7"},
      {"+7", Sign::PlusMinus, "7", "7", "7"},
      {"-7", Sign::Plus, "digit", "digit", "digit"},
      {"-7", Sign::PlusMinus, "digit", "digit", "-7"},
      {"++7", Sign::Plus, "digit", "digit", "digit"},
      {"+-7", Sign::PlusMinus, "digit", "digit", "digit"},
      {"-+7", Sign::PlusMinus, "digit", "digit", "digit"},
      {"+", Sign::Plus, "empty", "empty", "empty"},
      {"-", Sign::PlusMinus, "digit", "digit", "empty"},
      {"+", Sign::None, "digit", "digit", "digit"},
      {"", Sign::Plus, "empty", "empty", "empty"},
      // No blanks, no other digits, nothing after the number.
      {" 1", Sign::Plus, "digit", "digit", "digit"},
      {"1 ", Sign::Plus, "digit", "digit", "digit"},
      {"1_000", Sign::None, "digit", "digit", "digit"},
      {"0x10", Sign::None, "digit", "digit", "digit"},
      {"\xEF\xBC\x91", Sign::None, "digit", "digit", "digit"},  // fullwidth one
      // The first fault from the left is the one reported.
      {"99999999999999999999x", Sign::None, "overflow", "overflow", "overflow"},
      {"9x9999999999999999999", Sign::None, "digit", "digit", "digit"},
  };
  for (const auto& c : cases) {
    // Names the input on failure, since the compared strings hold only results.
    SCOPED_TRACE(std::string(c.text));
    EXPECT_EQ(show<std::uint16_t>(c.text, c.sign), c.u16);
    EXPECT_EQ(show<std::uint64_t>(c.text, c.sign), c.u64);
    EXPECT_EQ(show<std::int64_t>(c.text, c.sign), c.i64);
  }
}

// 4294967295 is the largest uint32_t and still read; overflow, empty text and a wrong digit then
// all give the same nullopt.
TEST(Decimal, OptionalFormDropsTheReason) {
  EXPECT_EQ(decimal<std::uint32_t>("4294967295", Sign::Plus), std::optional<std::uint32_t>(4294967295u));
  EXPECT_EQ(decimal<std::uint32_t>("4294967296", Sign::Plus), std::nullopt);
  EXPECT_EQ(decimal<std::uint32_t>("", Sign::Plus), std::nullopt);
  EXPECT_EQ(decimal<std::uint32_t>("1e3", Sign::Plus), std::nullopt);
}

TEST(Decimal, ReadsUnsigned128Bits) {
  // __extension__ keeps GCC and Clang from warning about the non-standard type in pedantic builds.
  __extension__ typedef unsigned __int128 u128;
  const auto max = decimal<u128>("340282366920938463463374607431768211455", Sign::Plus);
  ASSERT_TRUE(max);
  // All 128 bits set is 2^128 - 1, the number in the text above. C++ has no integer literal that
  // wide, so it is made from zero's complement; one more must overflow.
  EXPECT_EQ(*max, ~static_cast<u128>(0));
  EXPECT_EQ(decimal<u128>("340282366920938463463374607431768211456", Sign::Plus), std::nullopt);
}

}  // namespace
}  // namespace tvrl_base
