// Reading numbers from deck attributes.
#include "../src/numbers.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <string>

namespace tvrl_pptx::detail {
namespace {

// Runs one table of strings through parse_real and checks both whether a number comes back and its
// exact value. Malformed text and magnitudes above the double range give none, while magnitudes
// too small to represent give zero. A spelled-out infinity is accepted, so it is checked apart
// from the overflow cases.
TEST(ParseReal, OrdinaryFormsOverflowAndUnderflow) {
  // About 1.1e399, past the largest double (about 1.8e308). With e-800 appended it is about
  // 1.1e-401, which becomes zero.
  const std::string ones(400, '1');
  struct Case {
    std::string text;
    std::optional<double> value;  // none: not a number
  } cases[] = {
      {"0", 0.0},
      {"1e3", 1000.0},
      {"-0.5", -0.5},
      {"+2", 2.0},
      {".5", 0.5},
      {"5.", 5.0},
      {"1.7976931348623157e308", 1.7976931348623157e308},
      {"4.9e-324", 4.9e-324},
      {"0x10", std::nullopt},
      {"+-5", std::nullopt},
      {"1e", std::nullopt},
      {"", std::nullopt},
      // Too large for a double, either sign, however it is written.
      {ones, std::nullopt},
      {"-" + ones, std::nullopt},
      {ones + "e-10", std::nullopt},
      {"1e309", std::nullopt},
      {"-1e309", std::nullopt},
      {"0.000" + ones + "e320", std::nullopt},
      {"1e99999999999999999999999", std::nullopt},
      // Below the smallest double: zero.
      {"1e-400", 0.0},
      {"-1e-400", 0.0},
      {"0." + std::string(400, '0') + "1", 0.0},
      {ones + "e-800", 0.0},
      {"1e-99999999999999999999999", 0.0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text.size() > 40 ? c.text.substr(0, 40) + "..." : c.text);
    const auto v = parse_real(c.text);
    ASSERT_EQ(v.has_value(), c.value.has_value()) << (v ? *v : 0.0);
    if (v) {
      // Equality ignores the sign of zero, so -1e-400 may give -0.0.
      EXPECT_EQ(*v, *c.value);
    }
  }
  EXPECT_TRUE(std::isinf(parse_real("inf").value()));
}

}  // namespace
}  // namespace tvrl_pptx::detail
