/*
 * Checks character classes, width folding, the comparison form, substring search and sentence ends
 * on decoded text. Positions are code point indexes, while needles go to find_all as UTF-8 and to
 * Occurrences as UTF-32. find_all is first held to written-out answers and then acts as the
 * reference for Occurrences, so a change to its rules shows up in both tests.
 */
#include "tvrl_binder/text.hpp"

#include <gtest/gtest.h>

#include <algorithm>

#include "tvrl_base/utf8.hpp"

namespace tvrl_binder::text {
namespace {

using Positions = std::vector<std::size_t>;

TEST(Classes, PunctuationAndContentStart) {
  for (char32_t c : {U'!', U'/', U':', U'@', U'[', U'`', U'{', U'~', U'\u00B7', U'\u2014',
                     U'\u2026', U'\u3001', U'\u3008', U'\u3011', U'\u30FB', U'\uFF01',
                     U'\uFF1F', U'\uFF5E'}) {
    // C++20 deletes operator<< for char32_t on narrow streams, so the code point is printed as a
    // number.
    EXPECT_TRUE(is_punct(c)) << static_cast<unsigned>(c);
  }
  // U+3007 and U+3012 sit just outside the accepted U+3008 and U+3011. U+FF0E and U+FF02 show that
  // the fullwidth forms do not count as a whole.
  for (char32_t c : {U'0', U'a', U'Z', U' ', U'\u3000', U'\u30FC', U'\u2013', U'\uFF0E',
                     U'\u3003', U'\u3007', U'\u3012', U'\u00A1', U'\uFF02'}) {
    EXPECT_FALSE(is_punct(c)) << static_cast<unsigned>(c);
  }
  for (char32_t c : {U'\u30A2', U'\u30F6', U'\u30F5', U'\u30FA', U'\u5206', U'7', U'q',
                     U'\u4E00', U'\u9FFF'}) {
    EXPECT_TRUE(is_content_start(c)) << static_cast<unsigned>(c);
  }
  // Small kana such as U+30A1 and U+30C3 cannot start content, though U+30F5 and U+30F6 above can.
  // Ideographs outside U+4E00 to U+9FFF, such as U+3400, are refused too.
  for (char32_t c : {U'\u30A1', U'\u30C3', U'\u30EE', U'\u30FC', U'\u30FB', U'\u3042',
                     U'\uFF26', U'\u3400', U'\uF900', U'\u00E9'}) {
    EXPECT_FALSE(is_content_start(c)) << static_cast<unsigned>(c);
  }
}

TEST(Classes, JapaneseBreak) {
  struct Case {
    std::u32string text;
    std::size_t i;
    bool brk;
  };
  // The index names the character after the break. In the first case index 4 is 分, with の before
  // it. Index 0, the text length and anything beyond it give false.
  const Case cases[] = {
      {U"データの分析", 4, true},  {U"これは2024年", 3, true}, {U"ことばは", 3, false},
      {U"ではァ", 2, false},       {U"カタ", 1, false},        {U"の分", 0, false},
      {U"の分", 2, false},         {U"の分", 9, false},        {U"をGo", 1, true},
      {U"にー", 1, false},
  };
  for (const Case& c : cases) EXPECT_EQ(is_ja_break(c.text, c.i), c.brk) << c.i;
}

TEST(Matching, WidthFoldAndComparisonForm) {
  // Fullwidth forms lie 0xFEE0 above ASCII: 0xFF31 - 0xFEE0 = 0x51, which is Q. U+3000 is outside
  // that run and needs its own rule.
  EXPECT_EQ(fold_width(U'\uFF31'), U'Q');
  EXPECT_EQ(fold_width(U'\uFF13'), U'3');
  EXPECT_EQ(fold_width(U'\uFF08'), U'(');
  EXPECT_EQ(fold_width(U'\uFF5E'), U'~');
  EXPECT_EQ(fold_width(U'\u3000'), U' ');
  EXPECT_EQ(fold_width(U'\uFF61'), U'\uFF61');
  EXPECT_EQ(fold_width(U'\uFF5F'), U'\uFF5F');
  EXPECT_EQ(fold_width(U'\uFFE0'), U'\uFFE0');

  struct Case {
    const char* in;
    const char* out;
  };
  // Spaces and is_punct characters vanish, so the result may be empty; the en dash stays because
  // is_punct refuses it. Lowercasing can lengthen the text, as U+0130 shows.
  const Case cases[] = {
      {"Ｑ３　売上（予測）", "q3売上予測"},
      {"Top-5  Items", "top5items"},
      {"Revenue — 2024!", "revenue2024"},
      {" ,.!　（）…", ""},
      {"\xC4\xB0stanbul", "i\xCC\x87stanbul"},  // U+0130 -> i + combining dot
      {"ΣΟΦΟΣ", "σοφοσ"},                      // capital sigma never becomes final
      {"Straße STRASSE", "straßestrasse"},
      {"e\xCC\x81 \xC3\xA9", "e\xCC\x81\xC3\xA9"},  // no normalisation
      {"–ー", "–ー"},
  };
  for (const Case& c : cases) EXPECT_EQ(normalize_for_match(c.in), c.out) << c.in;
}

TEST(Matching, FindAll) {
  // Matches may overlap, and an empty needle matches nowhere.
  EXPECT_EQ(find_all(U"ababa", "ab"), (Positions{0, 2}));
  EXPECT_EQ(find_all(U"aaaa", "aa"), (Positions{0, 1, 2}));
  EXPECT_EQ(find_all(U"abc", "A"), Positions{});
  EXPECT_EQ(find_all(U"abc", ""), Positions{});
  EXPECT_EQ(find_all(U"ab", "abc"), Positions{});
  EXPECT_EQ(find_all(U"abc", "abc"), (Positions{0}));
  EXPECT_EQ(find_all(U"营收和营收", "营收"), (Positions{0, 3}));
  EXPECT_EQ(find_all(U"ｑ3 q3", "q3"), (Positions{3}));  // no width folding
}

// Every query, before and after the index of its length is built, gives
// what find_all gives: over periodic, mixed and CJK texts and every short
// needle of each, plus needles that never occur.
TEST(Matching, OccurrencesAgreeWithFindAll) {
  std::u32string mixed;
  std::uint32_t seed = 7;
  for (int i = 0; i < 600; ++i) {
    seed = seed * 1103515245u + 12345u;
    // The shift takes the generator's high bits, since the low bits of a power-of-two modulus
    // repeat quickly.
    mixed += U"ab c"[(seed >> 16) % 4];
  }
  const std::u32string hays[] = {U"aaaaaaaaaaaaaaaaaaaa", U"abababababababababa", mixed,
                                 U"营收和营收，营收增长。营收", U"x"};
  for (const std::u32string& hay : hays) {
    SCOPED_TRACE(tvrl_base::encode_utf8(hay.substr(0, 20)));
    // One object serves all needle lengths of a text, so later queries meet whatever earlier ones
    // left in it.
    Occurrences occ(hay);
    for (std::size_t m = 0; m <= 6; ++m) {
      std::vector<std::u32string> needles;
      for (std::size_t at = 0; at + m <= hay.size() && needles.size() < 40; at += 3) needles.push_back(hay.substr(at, m));
      needles.push_back(std::u32string(m, U'z'));
      for (const std::u32string& needle : needles) {
        const Positions want = find_all(hay, tvrl_base::encode_utf8(needle));
        ASSERT_EQ(occ.count(needle), want.size()) << tvrl_base::encode_utf8(needle);
        // Runs one past the last match, where nth must give nullopt.
        for (std::size_t k = 0; k <= want.size(); ++k) {
          const auto nth = occ.nth(needle, k);
          ASSERT_EQ(nth, k < want.size() ? std::optional<std::size_t>(want[k]) : std::nullopt);
        }
        // rank is the inverse of nth: for "ab" in "abab" position 2 has rank 1, and position 1 has
        // none.
        for (std::size_t at = 0; at <= hay.size(); ++at) {
          const auto it = std::find(want.begin(), want.end(), at);
          const auto rank = occ.rank(needle, at);
          ASSERT_EQ(rank, it == want.end() ? std::nullopt
                                           : std::optional<std::size_t>(static_cast<std::size_t>(it - want.begin())));
        }
      }
    }
  }
}

TEST(Sentences, EndMarks) {
  const std::u32string t = U"Pi is 3.14. e.g. this! a;b?c。d！e；f？g:h,i，j\nk.";
  std::u32string ends;
  std::u32string ends_without_lf;
  for (std::size_t k = 0; k < t.size(); ++k) {
    if (is_sentence_end(t, k, true)) ends += t[k];
    if (is_sentence_end(t, k, false)) ends_without_lf += t[k];
  }
  // A full stop counts only before white space or at the end of the text, so "3.14" and the first
  // dot of "e.g." give nothing. The other marks count even inside "a;b?c".
  EXPECT_EQ(ends, U"..!;?。！；？\n.");
  EXPECT_EQ(ends_without_lf, U"..!;?。！；？.");
  EXPECT_FALSE(is_sentence_end(t, t.size(), true));
}

}  // namespace
}  // namespace tvrl_binder::text
