/*
 * Checks percent decoding over tables of inputs and expected results. The hex digit lookup is
 * tested first; the lenient decoder then has to copy malformed escapes through unchanged, while
 * the strict one returns no value for the same kind of input.
 */
#include "tvrl_base/percent.hpp"

#include <gtest/gtest.h>
#include <optional>
#include <string>

namespace tvrl_base {
namespace {

TEST(HexValue, ReadsDigitsOfEitherCase) {
  const std::string digits = "0123456789abcdef";
  for (std::size_t i = 0; i < digits.size(); ++i) {
    EXPECT_EQ(hex_value(digits[i]), static_cast<int>(i));
    const char upper = static_cast<char>(digits[i] >= 'a' ? digits[i] - 'a' + 'A' : digits[i]);
    EXPECT_EQ(hex_value(upper), static_cast<int>(i));
  }
  // Most of these sit directly beside a digit range: '/' and ':' around 0-9, '@' and 'G' around
  // A-F, '`' and 'g' around a-f. '\xFF' is negative where char is signed.
  for (char c : {'g', 'G', '/', ':', '@', '`', ' ', '\0', '\xFF'}) EXPECT_EQ(hex_value(c), -1) << int(c);
}

TEST(PercentDecode, DecodesHexPairsOnly) {
  const struct {
    const char* in;
    std::string out;
  } cases[] = {
      {"a%20b", "a b"},
      {"%2e%2E", ".."},
      {"%", "%"},
      {"%2", "%2"},
      {"%zz", "%zz"},
      {"100%", "100%"},
      {"%00", std::string(1, '\0')},
      {"%e4%bd%a0", "\xE4\xBD\xA0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(percent_decode(c.in), c.out);
  }
}

// One bad escape refuses the whole text, even after good ones as in "ok%41%". In "%%41" the first
// percent is followed by "%4", which is no digit pair.
TEST(PercentDecodeStrict, RefusesAPercentWithoutTwoDigits) {
  const struct {
    const char* in;
    std::optional<std::string> out;
  } cases[] = {
      {"", ""},
      {"plain/name.js", "plain/name.js"},
      {"a%20b%2F", "a b/"},
      {"%e4%bd%a0", "\xE4\xBD\xA0"},
      {"%00", std::string(1, '\0')},
      {"%", std::nullopt},
      {"a%2", std::nullopt},
      {"%zz", std::nullopt},
      {"%2g", std::nullopt},
      {"ok%41%", std::nullopt},
      {"%%41", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(percent_decode_strict(c.in), c.out);
  }
}

}  // namespace
}  // namespace tvrl_base
