/*
 * Compares the float formatters, the rounding helpers and fill with literal results. One table
 * sets the debug, YAML and display text of the same double side by side, so a row shows where they
 * differ in exponents, in a trailing .0 and in the names of special values. Single precision,
 * rounding and placeholders have tests of their own.
 */
#include "tvrl_base/floatfmt.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace tvrl_base {
namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

TEST(FloatFormat, ThreeLayouts) {
  struct Case {
    double v;
    const char* debug;
    const char* yaml;
    const char* display;
  };
  // The layouts part at the ends of the range: 1e-5 is written out by yaml but not by debug, 1e-7
  // only by display, and 1e16 has an exponent except in display. 9999999999999998.0, just below
  // 1e16, is still written in full.
  const Case cases[] = {
      {1e-5, "1e-5", "0.00001", "0.00001"},
      {5e-5, "5e-5", "0.00005", "0.00005"},
      {1e-4, "0.0001", "0.0001", "0.0001"},
      {1.5e-5, "1.5e-5", "0.000015", "0.000015"},
      {1e-7, "1e-7", "1e-7", "0.0000001"},
      {1.25e-6, "1.25e-6", "1.25e-6", "0.00000125"},
      {1e16, "1e16", "1e16", "10000000000000000"},
      {1.5e17, "1.5e17", "1.5e17", "150000000000000000"},
      {9999999999999998.0, "9999999999999998.0", "9999999999999998.0", "9999999999999998"},
      {0.0, "0.0", "0.0", "0"},
      {-0.0, "-0.0", "-0.0", "-0"},
      {-0.5, "-0.5", "-0.5", "-0.5"},
      {1.0, "1.0", "1.0", "1"},
      {0.1 + 0.2, "0.30000000000000004", "0.30000000000000004", "0.30000000000000004"},
      {1.12, "1.12", "1.12", "1.12"},
      {123456.75, "123456.75", "123456.75", "123456.75"},
      {kNaN, "NaN", ".nan", "NaN"},
      {kInf, "inf", ".inf", "inf"},
      {-kInf, "-inf", "-.inf", "-inf"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(format_debug(c.v), c.debug) << c.debug;
    EXPECT_EQ(format_yaml(c.v), c.yaml) << c.debug;
    EXPECT_EQ(format_display(c.v), c.display) << c.debug;
  }
  EXPECT_EQ(format_json(0.25), "0.25");
  // JSON has no notation for NaN or infinity, so both become null.
  EXPECT_EQ(format_json(kNaN), "null");
  EXPECT_EQ(format_json(-kInf), "null");
}

// The arguments must stay floats through the call: widened to double, 0.6f would need the digits
// 0.6000000238418579.
TEST(FloatFormat, SinglePrecisionUsesItsOwnShortestDigits) {
  EXPECT_EQ(format_debug(1.2f), "1.2");  // as a double it would be 1.2000000476837158
  EXPECT_EQ(format_debug(0.6f), "0.6");
  EXPECT_EQ(format_debug(1.0f), "1.0");
  EXPECT_EQ(format_debug(1.25f), "1.25");
  EXPECT_EQ(format_debug(1e-5f), "1e-5");
  EXPECT_EQ(format_debug(std::nanf("")), "NaN");
  EXPECT_EQ(format_display(3.0f), "3");
  EXPECT_EQ(format_display(0.4f), "0.4");
}

// In C++ a plain cast of NaN or of an out-of-range double to an integer is undefined, so these
// inputs have fixed results of their own.
TEST(Rounding, HalfAwayFromZeroAndSaturating) {
  struct Case {
    double v;
    std::uint32_t u32;
    std::uint64_t u64;
    std::int64_t i64;
  };
  // -2.5 rounds to -3, which the unsigned types clamp to 0. 1e19 is above the int64_t maximum of
  // about 9.2e18 but fits uint64_t, which ends near 1.8e19; 1e20 fits neither.
  const Case cases[] = {
      {2.5, 3, 3, 3},
      {2.4999, 2, 2, 2},
      {-2.5, 0, 0, -3},
      {0.5, 1, 1, 1},
      {-0.4, 0, 0, 0},
      {kNaN, 0, 0, 0},
      {kInf, 4294967295u, 18446744073709551615u, 9223372036854775807},
      {-kInf, 0, 0, std::numeric_limits<std::int64_t>::min()},
      {4294967295.4, 4294967295u, 4294967295u, 4294967295},
      {4294967296.0, 4294967295u, 4294967296u, 4294967296},
      {1e19, 4294967295u, 10000000000000000000u, 9223372036854775807},
      {1e20, 4294967295u, 18446744073709551615u, 9223372036854775807},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(round_u32(c.v), c.u32) << c.v;
    EXPECT_EQ(round_u64(c.v), c.u64) << c.v;
    EXPECT_EQ(round_i64(c.v), c.i64) << c.v;
  }
}

TEST(Fill, ReplacesPlaceholdersInOrder) {
  // The text after the placeholder is multi-byte UTF-8 and must come through unchanged.
  EXPECT_EQ(fill("slide {} 重复", {"2"}), "slide 2 重复");
  EXPECT_EQ(fill("[{}] {}", {"a", "b"}), "[a] b");
  EXPECT_EQ(fill("{}{}", {"{}", "x"}), "{}x");  // arguments are not re-scanned
  // A placeholder without an argument stays as text; an argument without a placeholder is dropped.
  EXPECT_EQ(fill("a {} b {}", {"1"}), "a 1 b {}");
  EXPECT_EQ(fill("none", {"1"}), "none");
}

}  // namespace
}  // namespace tvrl_base
