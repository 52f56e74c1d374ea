#include "tvrl_g2p/zh/pinyin.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using tvrl_g2p::zh::pinyin::Pinyin;
using List = std::vector<std::string>;

const Pinyin& py() { return tvrl_g2p::zh::pinyin::get(); }

TEST(ZhPinyinLoad, ShippedTables) {
  EXPECT_EQ(py().item_count(), 1684u);
  EXPECT_EQ(py().phrase_count(), 411967u);
  EXPECT_GT(py().char_count(), 41000u);
}

TEST(ZhPinyin, ShippedReadings) {
  struct Case {
    std::string word;
    List initials;
    List finals;
  };
  const std::vector<Case> cases = {
      {"", {}, {}},
      {"中国", {"zh", "g"}, {"ong1", "uo2"}},
      {"银行行长", {"", "h", "h", "zh"}, {"in2", "ang2", "ang2", "ang3"}},
      {"行", {"x"}, {"ing2"}},
      {"不", {"b"}, {"u4"}},
      {"呗", {"b"}, {"ei5"}},
      {"嗯", {""}, {""}},
      {"一", {""}, {"i1"}},
      {"为准", {"", "zh"}, {"uei2", "uen3"}},
      {"A中", {"A", "zh"}, {"A", "ong1"}},
      {"ab中cd", {"ab", "zh", "cd"}, {"ab", "ong1", "cd"}},
      {"兙", {"兙"}, {"兙"}},
      {"〇", {"l"}, {"ing2"}},
  };
  for (const auto& c : cases) {
    auto r = py().initials_finals(c.word);
    EXPECT_EQ(r.initials, c.initials) << c.word;
    EXPECT_EQ(r.finals, c.finals) << c.word;
  }
}

// A small table: 乙 is read yǐ alone but bǐ inside the phrase 乙丙, and 甲乙丙丁
// is a phrase that 甲乙丙 only begins.
const char* kTable =
    "ignored before any header\n"
    "[chars]\n"
    "甲\tjiǎ\r\n"
    "乙\tyǐ\n"
    "丙\tbǐng\n"
    "丁\tdīng\n"
    "戊\twù\n"
    "丁\tzhēng\n"  // a later line replaces an earlier one
    "[other]\n"
    "己\tjǐ\n"
    "[phrases]\n"
    "乙丙\tbǐ bìng\n"
    "甲乙丙丁\tjiā yī bīng dìng\n"
    "[syllables]\n"
    "jiǎ\tj\tia3\njiā\tj\tia1\nyǐ\t\ti3\nyī\t\ti1\nbǐ\tb\ti3\nbǐng\tb\ting3\n"
    "bìng\tb\ting4\nbīng\tb\ting1\ndīng\td\ting1\ndìng\td\ting4\nwù\t\tu4\nzhēng\tzh\teng1\n";

TEST(ZhPinyin, ForwardMaximumMatching) {
  auto p = Pinyin::parse(kTable);
  ASSERT_TRUE(p.ok()) << p.error();
  struct Case {
    std::string word;
    List finals;
  };
  const std::vector<Case> cases = {
      {"甲乙丙丁", {"ia1", "i1", "ing1", "ing4"}},
      // Only the beginning of a longer phrase: read one by one, and 乙丙 is
      // not tried once the run has ended.
      {"甲乙丙", {"ia3", "i3", "ing3"}},
      // Growing stops at 戊 without a match: 甲 alone, then 乙丙 matches.
      {"甲乙丙戊", {"ia3", "i3", "ing4", "u4"}},
      {"乙丙丁", {"i3", "ing4", "eng1"}},
      {"己", {"己"}},  // its line sits under an unknown header
  };
  for (const auto& c : cases) EXPECT_EQ(p->initials_finals(c.word).finals, c.finals) << c.word;
  EXPECT_EQ(p->initials_finals("丁").initials, (List{"zh"}));
}

TEST(ZhPinyinLoad, MalformedTables) {
  auto missing = Pinyin::parse("[chars]\n甲\tjiǎ\n[syllables]\njiā\tj\tia1\n");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error(), "syllable in style table");
  auto phrase = Pinyin::parse("[phrases]\n甲乙\tjiā  yī\n[syllables]\njiā\tj\tia1\nyī\t\ti1\n");
  ASSERT_FALSE(phrase.ok());  // two spaces give an empty reading
  EXPECT_EQ(phrase.error(), "syllable in style table");
  auto empty_key = Pinyin::parse("[chars]\n\tjiā\n[syllables]\njiā\tj\tia1\n");
  ASSERT_FALSE(empty_key.ok());
  EXPECT_EQ(empty_key.error(), "char");
}

}  // namespace
