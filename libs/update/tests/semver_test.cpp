/*
 * Tests semantic version parsing and ordering from tables of literal texts. Texts that must parse
 * go through v, which records a failure and hands back a default Version, while malformed ones are
 * given to Version::parse directly.
 */
#include "tvrl_update/semver.hpp"

#include <gtest/gtest.h>
#include <vector>

namespace tavrel::updater {
namespace {

Version v(const char* text) {
  auto r = Version::parse(text);
  EXPECT_TRUE(r.ok()) << text << ": " << (r.ok() ? "" : r.error().message);
  return r.ok() ? *r : Version{};
}

TEST(Semver, PrecedenceTable) {
  struct Case {
    const char* a;
    const char* b;
    int expected;
  };
  // Build metadata does not count in the order. The two long entries sit at and beyond the 64-bit
  // limit: major numbers go up to 2^64 - 1, and a numeric pre-release part may be larger still.
  const Case cases[] = {
      {"1.1.0", "1.1.0", 0},
      {"1.1.0+build.5", "1.1.0", 0},
      {"1.2.0", "1.1.0", 1},
      {"1.10.0", "1.1.0", 1},
      {"1.10.0", "1.9.0", 1},
      {"2.0.0", "1.1.0", 1},
      {"1.1.1", "1.1.0", 1},
      {"1.1.0-rc.1", "1.1.0", -1},
      {"1.0.0", "1.1.0", -1},
      {"18446744073709551615.0.0", "18446744073709551614.0.0", 1},
      {"1.0.0-99999999999999999999", "1.0.0-100", 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.a) + " vs " + c.b);
    EXPECT_EQ(compare(v(c.a), v(c.b)), c.expected);
    // Swapping the operands must negate the result exactly, so compare has to return -1, 0 or 1
    // and not just the right sign.
    EXPECT_EQ(compare(v(c.b), v(c.a)), -c.expected);
  }
}

TEST(Semver, SpecificationChainIsStrictlyIncreasing) {
  const std::vector<const char*> chain = {"1.0.0-alpha",  "1.0.0-alpha.1", "1.0.0-alpha.beta", "1.0.0-beta",
                                          "1.0.0-beta.2", "1.0.0-beta.11", "1.0.0-rc.1",       "1.0.0"};
  // Compares all 64 ordered pairs, not just neighbours, so beta.2 must come before beta.11 by
  // number.
  for (std::size_t i = 0; i < chain.size(); ++i) {
    for (std::size_t j = 0; j < chain.size(); ++j) {
      SCOPED_TRACE(std::string(chain[i]) + " vs " + chain[j]);
      int expected = i < j ? -1 : (i == j ? 0 : 1);
      EXPECT_EQ(compare(v(chain[i]), v(chain[j])), expected);
    }
  }
}

TEST(Semver, ParsesParts) {
  Version x = v("1.2.3-rc.1+build.007");
  EXPECT_EQ(x.major, 1u);
  EXPECT_EQ(x.minor, 2u);
  EXPECT_EQ(x.patch, 3u);
  EXPECT_EQ(x.prerelease, (std::vector<std::string>{"rc", "1"}));
  EXPECT_EQ(x.build, "build.007");
  EXPECT_EQ(x.text, "1.2.3-rc.1+build.007");
}

TEST(Semver, RefusesMalformed) {
  // The last entry is 2^64, one more than a major number can hold. Leading zeros are refused in
  // 1.1.0-01, though build metadata may have them.
  const char* bad[] = {
      "1.1",    "01.1.0",     "1.1.0-", "v1.1.0", "",       "1.1.0.0", "1.1.0-01",
      "1.1.0+", "1.1.0-a..b", " 1.1.0", "1.1.0 ", "1.-1.0", "1.1.0-ä", "18446744073709551616.0.0"};
  for (const char* text : bad) {
    SCOPED_TRACE(text);
    auto r = Version::parse(text);
    ASSERT_FALSE(r.ok());
    EXPECT_NE(r.error().message.find("invalid semantic version"), std::string::npos);
  }
}

}  // namespace
}  // namespace tavrel::updater
