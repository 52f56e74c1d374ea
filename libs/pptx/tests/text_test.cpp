/*
 * Checks how plain text is drawn from slide markup and how a language is chosen for a string, a
 * slide and a deck. The extraction cases wrap a fragment in a text body, parse it and compare the
 * resulting string; the others pass UTF-8 byte strings straight to the function under test. Most
 * tests are tables whose failure output names the input.
 */
#include "tvrl_pptx/text.hpp"

#include <gtest/gtest.h>

#include "tvrl_pptx/lang.hpp"

using namespace tvrl_pptx;

namespace {
// Declares the p and a prefixes so that fragments can use them. The fragment must be well formed,
// because the parse result is unwrapped without a check.
xml::Tree body(const std::string& inner) {
  return std::move(
      xml::parse("<p:txBody xmlns:p=\"http://schemas.openxmlformats.org/presentationml/2006/main\" "
                 "xmlns:a=\"http://schemas.openxmlformats.org/drawingml/2006/main\">" +
                 inner + "</p:txBody>")
          .value());
}
}  // namespace

// Paragraphs are joined by a line feed, so One followed by an empty paragraph gives One and a line
// feed. A run contributes its first a:t only, with its white space kept.
TEST(Text, RunsBreaksFieldsAndParagraphs) {
  struct Case {
    std::string inner;
    std::string text;
  } cases[] = {
      {"<a:p><a:r><a:t>Hello</a:t></a:r><a:br/><a:r><a:t>World</a:t></a:r></a:p>", "Hello\nWorld"},
      {"<a:p><a:r><a:t>One</a:t></a:r></a:p><a:p/>", "One\n"},
      {"<a:p><a:fld type=\"slidenum\"><a:rPr/><a:t>7</a:t></a:fld></a:p>", "7"},
      {"<a:p><a:pPr/><a:r><a:rPr/><a:t> a\tb </a:t><a:t>ignored</a:t></a:r><a:r/><a:endParaRPr/></a:p>",
       " a\tb "},
      {"<a:bodyPr/>", ""},
  };
  for (const auto& c : cases) {
    xml::Tree t = body(c.inner);
    EXPECT_EQ(text::txbody_text(t.root()), c.text) << c.inner;
  }
}

TEST(Text, CleanTrimsWhiteSpaceAndSeparators) {
  // U+00A0, U+3000 and the control U+001F go at the ends, while the space between a and b stays.
  EXPECT_EQ(text::clean("\xC2\xA0 a b\n\xE3\x80\x80\x1F"), "a b");
  EXPECT_EQ(text::clean("\xE2\x80\x8B" "x"), "\xE2\x80\x8B" "x");  // zero-width space stays
  EXPECT_EQ(text::clean(" \n "), "");
  EXPECT_EQ(text::clean("x\n\ny"), "x\n\ny");
}

TEST(Text, TruncateCountsCodePoints) {
  std::string zh;
  for (int i = 0; i < 1000; ++i) zh += "\xE4\xB8\xAD";
  // Each character takes three bytes, so 400 code points make 1200 bytes.
  EXPECT_EQ(text::truncate(zh, 400).size(), 1200u);
  EXPECT_EQ(text::truncate("abc", 400), "abc");
  // The four-byte character counts as one code point. The literal is split because c is a hex
  // digit and would extend the escape before it.
  EXPECT_EQ(text::truncate("ab\xF0\x9F\x98\x80" "c", 3), "ab\xF0\x9F\x98\x80");
}

TEST(Lang, DetectByRanges) {
  struct Case {
    const char* text;
    const char* lang;
  } cases[] = {
      {"\xE3\x82\xAB\xE3\x83\xA1\xE3\x83\xA9", "ja"},                          // katakana
      {"\xE6\xBC\xA2\xE5\xAD\x97\xE3\x81\xA8\xE3\x81\x8B\xE3\x81\xAA", "ja"},  // kanji + kana
      {"\xE6\xB1\x89\xE5\xAD\x97", "zh"},
      {"\xEF\xBC\xA1\xEF\xBC\xA2", "zh"},  // fullwidth Latin
      {"\xEF\xBD\xB6\xEF\xBE\x92", "zh"},  // halfwidth katakana
      {"\xF0\xA0\x80\x80", "en"},          // U+20000
      {"\xED\x95\x9C\xEA\xB8\x80", "en"},  // Hangul
      {"plain", "en"},
  };
  for (const auto& c : cases) EXPECT_EQ(lang::detect_lang(c.text), c.lang) << c.text;
}

TEST(Lang, SlideFallsBackToNotesThenEnglish) {
  // Digits decide nothing, so the notes are consulted; in the last case one Han character on the
  // slide outranks the notes.
  EXPECT_EQ(lang::detect_slide_lang("2024", "\xE6\xB1\x89\xE5\xAD\x97"), "zh");
  EXPECT_EQ(lang::detect_slide_lang("2024", "42 !"), "en");
  EXPECT_EQ(lang::detect_slide_lang("Hi \xE6\xB1\x89", "\xE3\x82\xAB"), "zh");
}

// In a two-to-two tie the language seen first wins, so ja, en, en, ja gives ja. A deck without
// slides gives en.
TEST(Lang, MajorityWithEarliestTieBreak) {
  using V = std::vector<std::string>;
  struct Case {
    V slides;
    const char* deck;
  } cases[] = {
      {{"ja", "en", "en", "ja"}, "ja"}, {{"en", "ja", "ja", "en"}, "en"}, {{"zh", "ja"}, "zh"},
      {{"en", "zh", "zh"}, "zh"},       {{"ko", "ja", "en"}, "en"},         {{}, "en"},
  };
  for (const auto& c : cases) EXPECT_EQ(lang::majority_lang(c.slides), c.deck);
}
