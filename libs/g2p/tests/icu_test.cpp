/*
 * Checks the Unicode helpers for case mapping, normalisation and character properties on inputs
 * where a simple per-character or ASCII rule would fail. Strings go in as UTF-8 or UTF-32, and
 * both forms are tried.
 */
#include "tvrl_g2p/icu.hpp"

#include <gtest/gtest.h>

namespace tvrl_g2p::icu {
namespace {

TEST(Icu, FullCaseMapping) {
  EXPECT_EQ(to_upper("straße"), "STRASSE");
  EXPECT_EQ(to_lower("İ"), "i\u0307");  // one character becomes two
  EXPECT_EQ(to_lower("ΣΑΣ"), "σας");    // final sigma in context
  EXPECT_EQ(to_lower("Hello WORLD"), "hello world");
  EXPECT_EQ(to_upper(U"ﬁ"), U"FI");
  EXPECT_EQ(to_lower("a\xFF"), "a\uFFFD");  // invalid bytes are replaced, not dropped
}

TEST(Icu, Normalisation) {
  // The compatibility forms replace ligatures and full-width letters by plain ones. nfkc also
  // joins a letter with its accent, and nfkd takes them apart.
  EXPECT_EQ(nfkc("ﬁ"), "fi");
  EXPECT_EQ(nfkc("ＡＢ１"), "AB1");
  EXPECT_EQ(nfkd("é"), "e\u0301");
  EXPECT_EQ(nfkd(U"①"), U"1");
  EXPECT_EQ(nfkc("e\u0301"), "é");
}

// Case is not read off the category: U+00AA is Lo yet lowercase, and the Roman numeral twelve is
// Nl yet alphabetic and uppercase.
TEST(Icu, Properties) {
  const struct {
    char32_t c;
    bool alpha, upper, lower;
    std::string_view cat;
  } cases[] = {
      {U'A', true, true, false, "Lu"},       {U'a', true, false, true, "Ll"},
      {U'ª', true, false, true, "Lo"},       {U'7', false, false, false, "Nd"},
      {U'Ⅻ', true, true, false, "Nl"},       {U'½', false, false, false, "No"},
      {U'\u0301', false, false, false, "Mn"}, {U'中', true, false, false, "Lo"},
      {U' ', false, false, false, "Zs"},     {U'\u0378', false, false, false, "Cn"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(static_cast<unsigned>(c.c));
    EXPECT_EQ(is_alphabetic(c.c), c.alpha);
    EXPECT_EQ(is_uppercase(c.c), c.upper);
    EXPECT_EQ(is_lowercase(c.c), c.lower);
    EXPECT_EQ(general_category(c.c), c.cat);
  }
  EXPECT_TRUE(is_decimal_digit(U'٣'));
  EXPECT_FALSE(is_decimal_digit(U'²'));
  EXPECT_TRUE(is_number(U'²'));
  EXPECT_TRUE(is_mark(U'\u0301'));
  EXPECT_FALSE(is_mark(U'e'));
  EXPECT_TRUE(is_white_space(U'\u3000'));
  // U+001C lacks the Unicode White_Space property.
  EXPECT_FALSE(is_white_space(U'\u001C'));
}

}  // namespace
}  // namespace tvrl_g2p::icu
