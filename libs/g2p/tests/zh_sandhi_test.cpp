/*
 * Checks the tone changes that neighbouring syllables cause. finals_with_en supplies the
 * dictionary finals with a tone digit, where 5 is the neutral tone, and modified_tone rewrites
 * those digits using the word, its tag and its parts. The merge tests join short tokens such as 不
 * or 一 with their neighbours, because modified_tone sees one word at a time and could not react to
 * a tone across a token boundary.
 */
#include "tvrl_g2p/zh/sandhi.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using tvrl_g2p::zh::sandhi::finals_with_en;
using tvrl_g2p::zh::sandhi::Pairs;
using tvrl_g2p::zh::sandhi::ToneSandhi;
using List = std::vector<std::string>;

const ToneSandhi kSandhi;

TEST(ZhSandhi, ModifiedToneOnShippedReadings) {
  struct Case {
    std::string word;
    std::string tag;
    List finals;  // after sandhi
  };
  const std::vector<Case> cases = {
      {"不怕", "v", {"u2", "a4"}},
      {"不好", "d", {"u4", "ao3"}},
      {"看不懂", "v", {"an4", "u5", "ong3"}},
      {"一天", "m", {"i4", "ian1"}},
      {"一段", "m", {"i2", "uan4"}},
      {"一个", "m", {"i2", "e5"}},
      {"第一", "m", {"i4", "i1"}},
      {"一零零", "m", {"i1", "ing2", "ing2"}},
      {"看一看", "v", {"an4", "i5", "an4"}},
      {"奶奶", "n", {"ai3", "ai5"}},
      {"哈哈", "o", {"a1", "a1"}},
      {"桌子", "n", {"uo1", "i5"}},
      {"男子", "n", {"an2", "i3"}},
      {"上来", "v", {"ang4", "ai5"}},
      {"家里", "s", {"ia1", "i3"}},
      {"三个", "m", {"an1", "e5"}},
      {"个", "q", {"e5"}},
      {"你好", "l", {"i2", "ao3"}},
      {"蒙古包", "n", {"eng2", "u3", "ao1"}},
      {"纸老虎", "n", {"i3", "ao2", "u3"}},
      {"所有人", "r", {"uo2", "iou3", "en2"}},
      {"好喜欢", "v", {"ao2", "i3", "uan5"}},
      {"我们", "r", {"uo3", "en5"}},
      {"朋友", "n", {"eng2", "iou5"}},
      {"吧", "y", {"a5"}},
      {"了", "ul", {"e5"}},
      {"展览馆", "n", {"an2", "an2", "uan3"}},
      {"岂有此理", "i", {"i2", "iou3", "i2", "i3"}},
  };
  for (const auto& c : cases) {
    // 不 rises to tone 2 before a fourth tone. 一 also becomes 2 there and 4 before other tones, but
    // stays 1 in 第一 and 一零零. Third tones depend on the word's parts: 纸老虎 splits as 纸 and 老虎, so
    // only 老 rises, while in 展览馆 the first two syllables both rise.
    EXPECT_EQ(kSandhi.modified_tone(c.word, c.tag, finals_with_en(c.word)), c.finals)
        << c.word << " " << c.tag;
  }
}

TEST(ZhSandhi, ModifiedToneEdges) {
  // 一 before a stop mark keeps its tone; a missing final is never touched.
  EXPECT_EQ(kSandhi.modified_tone("一，", "m", {"i1", "，"}), (List{"i1", "，"}));
  // With no final for 天, 一 falls under the rule for other tones and becomes i4. 不 needs to see a
  // fourth tone, so further down it stays u4.
  EXPECT_EQ(kSandhi.modified_tone("一天", "m", {"i1"}), (List{"i4"}));
  EXPECT_EQ(kSandhi.modified_tone("一天", "m", {}), (List{}));
  EXPECT_EQ(kSandhi.modified_tone("不怕", "v", {"u4"}), (List{"u4"}));
  // 嗯 is read "n2".
  EXPECT_EQ(finals_with_en("嗯"), (List{"n2"}));
}

TEST(ZhSandhi, SplitWord) {
  EXPECT_EQ(kSandhi.split_word("蒙古包"), (std::pair<std::string, std::string>{"蒙古", "包"}));
  EXPECT_EQ(kSandhi.split_word("纸老虎"), (std::pair<std::string, std::string>{"纸", "老虎"}));
  EXPECT_EQ(kSandhi.split_word("好"), (std::pair<std::string, std::string>{"好", ""}));
}

TEST(ZhSandhi, PreMerge) {
  struct Case {
    Pairs in;
    Pairs out;
  };
  const std::vector<Case> cases = {
      {{}, {}},
      {{{"不", "d"}, {"去", "v"}}, {{"不去", "v"}}},
      {{{"不", "d"}, {"，", "x"}}, {{"不", "d"}, {"，", "x"}}},
      {{{"好", "a"}, {"不", "d"}}, {{"好", "a"}, {"不", "d"}}},
      {{{"不", "d"}, {"不", "d"}, {"好", "a"}}, {{"不不", "d"}, {"不好", "a"}}},
      {{{"看", "v"}, {"一", "m"}, {"看", "v"}}, {{"看一看", "v"}}},
      {{{"一", "m"}, {"个", "q"}}, {{"一个", "m"}}},
      {{{"好", "a"}, {"好", "a"}}, {{"好好", "a"}}},
      {{{"小", "a"}, {"姐", "n"}}, {{"小姐", "a"}}},
      {{{"花", "n"}, {"儿", "n"}}, {{"花儿", "n"}}},
      {{{"ABC", "eng"}, {"儿", "n"}}, {{"ABC", "eng"}, {"儿", "n"}}},
      {{{"，", "x"}, {"儿", "n"}}, {{"，", "x"}, {"儿", "n"}}},
  };
  // 不 takes the next word's tag, so 不去 is a verb, but it does not join a mark. 小 and 姐 join
  // because both are third tone, and 儿 joins only Han text.
  for (const auto& c : cases) EXPECT_EQ(kSandhi.pre_merge_for_modify(c.in), c.out);
}

TEST(ZhSandhi, MergeThree) {
  struct Case {
    Pairs in;
    bool seam;
    Pairs out;
  };
  const std::vector<Case> cases = {
      // A pair already joined does not take the next one.
      {{{"你", "r"}, {"好", "a"}, {"美", "a"}}, false, {{"你好", "r"}, {"美", "a"}}},
      // More than three characters, or a reduplication before: no join.
      {{{"老虎", "n"}, {"老虎", "n"}}, false, {{"老虎", "n"}, {"老虎", "n"}}},
      {{{"老老", "a"}, {"虎", "n"}}, false, {{"老老", "a"}, {"虎", "n"}}},
      // Only the seam is third tone.
      {{{"老", "a"}, {"好人", "n"}}, false, {{"老", "a"}, {"好人", "n"}}},
      {{{"老", "a"}, {"好人", "n"}}, true, {{"老好人", "a"}}},
      // Marks never count as third tone.
      {{{"好", "a"}, {",", "x"}}, true, {{"好", "a"}, {",", "x"}}},
  };
  // Without the flag both words must be third tone throughout; with it only the two characters
  // that meet must be. 好人 has tones 3 and 2, so 老 joins it only when the flag is set.
  for (const auto& c : cases) EXPECT_EQ(kSandhi.merge_three(c.in, c.seam), c.out);
}

}  // namespace
