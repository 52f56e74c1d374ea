/*
 * Checks the Chinese front end from single symbols up to whole runs. Pinyin initials and finals
 * map to symbols, words turn into symbol strings after tone sandhi and erhua, and those strings
 * are then divided among the characters of the word. The run tests add segmentation and the
 * whitespace field, which holds what separates a token from the next in the joined phoneme string.
 * Full-width marks must first pass through map_punctuation, because is_punc rejects a mark such as
 * ，.
 */
#include "tvrl_g2p/zh/frontend.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using namespace tvrl_g2p::zh::frontend;
using tvrl_g2p::PhonemeSegment;
using tvrl_g2p::PhonemeUnit;

const Frontend& fe() { return frontend(); }

std::string units_of(const std::vector<PhonemeUnit>& units) {
  std::string s;
  for (const auto& u : units) s += (s.empty() ? "" : " | ") + u.text + "=" + u.phonemes;
  return s;
}

TEST(ZhFrontend, SymbolMap) {
  EXPECT_EQ(zh_map("zh"), "ㄓ");
  EXPECT_EQ(zh_map("iii"), "十");
  EXPECT_EQ(zh_map("ii"), "ㄭ");
  EXPECT_EQ(zh_map("uei"), "为");
  EXPECT_EQ(zh_map("vn"), "云");
  EXPECT_EQ(zh_map("R"), "R");
  EXPECT_EQ(zh_map("…"), "…");
  EXPECT_EQ(zh_map(" "), " ");
  EXPECT_EQ(zh_map("5"), "5");
  // Only whole keys match: zhi fails although zh is known, and ㄓ fails because it is an output
  // symbol.
  for (const char* none : {"0", "6", "9", "w", "y", "A", "", "ㄓ", "zhi"}) {
    EXPECT_EQ(zh_map(none), std::nullopt) << none;
  }
  EXPECT_TRUE(is_punc(","));
  EXPECT_TRUE(is_punc("”"));
  EXPECT_FALSE(is_punc("，"));
  EXPECT_FALSE(is_punc(",,"));
  EXPECT_FALSE(is_punc(""));
}

TEST(ZhFrontend, WordPhonemes) {
  struct Case {
    std::string word;
    std::string tag;
    std::string phonemes;
  };
  const std::vector<Case> cases = {
      {"你好", "l", "ㄋㄧ2ㄏㄠ3"},
      {"嗯", "e", "ㄋ2"},
      {"兙", "x", "❓❓"},
      {"这儿", "r", "ㄓㄦ4"},
      {"女儿", "n", "ㄋㄩ3ㄦ2"},
      {"小院儿", "n", "ㄒ要3元R4"},
      {"小院儿", "nr", "ㄒ要3元R4"},
      {"纸", "n", "ㄓ十3"},
      {"紫", "a", "ㄗㄭ3"},
      {"几", "m", "ㄐㄧ3"},
      {"为", "p", "为4"},
  };
  for (const auto& c : cases) EXPECT_EQ(fe().word_phonemes(c.word, c.tag), c.phonemes) << c.word;
}

TEST(ZhFrontend, ErhuaStages) {
  const WordStages st = fe().word_stages("这儿", "r");
  // The reading still has two finals. Erhua then folds 儿 into 这, which leaves one initial and one
  // final, eR4; 女儿 keeps both syllables.
  EXPECT_EQ(st.read_finals, (std::vector<std::string>{"e4", "er2"}));
  EXPECT_EQ(st.initials, (std::vector<std::string>{"zh"}));
  EXPECT_EQ(st.finals, (std::vector<std::string>{"eR4"}));
  const WordStages girl = fe().word_stages("女儿", "n");
  EXPECT_EQ(girl.finals.size(), 2u);
}

TEST(ZhFrontend, UnitsPerCharacter) {
  // Units are cut by symbol count, not by syllable. Six symbols over three characters give two
  // each, so the tone 3 of 小 opens the unit of 院.
  EXPECT_EQ(units_of(fe().word_phoneme_units("小院儿", "n", "ㄒ要3元R4")),
            "小=ㄒ要 | 院=3元 | 儿=R4");
  EXPECT_EQ(units_of(fe().word_phoneme_units("这儿", "r", "ㄓㄦ4")), "这=ㄓ | 儿=ㄦ4");
  // Sandhi changed a tone: six symbols, cut three and three.
  EXPECT_EQ(units_of(fe().word_phoneme_units("你好", "l", "ㄋㄧ2ㄏㄠ3")), "你=ㄋㄧ2 | 好=ㄏㄠ3");
  // The per-character readings add up: they are used as they are.
  EXPECT_EQ(units_of(fe().word_phoneme_units("世界", "n", "ㄕ十4ㄐㄝ4")), "世=ㄕ十4 | 界=ㄐㄝ4");
  // A single character takes its own reading, and the phonemes passed in are not used.
  EXPECT_EQ(units_of(fe().word_phoneme_units("好", "a", "ignored")), "好=ㄏㄠ3");
  // More characters than symbols: some units stay empty.
  EXPECT_EQ(units_of(fe().word_phoneme_units("甲乙丙", "n", "ab")), "甲= | 乙=a | 丙=b");
}

TEST(ZhFrontend, RunSegments) {
  {
    auto [p, segs] = fe().phonemize_segments("你好世界");
    ASSERT_EQ(segs.size(), 2u);
    EXPECT_EQ(segs[0].text, "你好");
    // The slash marks a word boundary; it is left out after the last word and before a mark.
    EXPECT_EQ(segs[0].whitespace, "/");
    EXPECT_EQ(segs[1].text, "世界");
    EXPECT_EQ(segs[1].whitespace, "");
    EXPECT_EQ(p, "ㄋㄧ2ㄏㄠ3/ㄕ十4ㄐㄝ4");
  }
  {
    auto [p, segs] = fe().phonemize_segments("好,");
    ASSERT_EQ(segs.size(), 2u);
    EXPECT_EQ(segs[0].whitespace, "");
    EXPECT_EQ(segs[1].phonemes, ",");
    EXPECT_EQ(units_of(segs[1].units), "=,");
    EXPECT_EQ(p, "ㄏㄠ3,");
  }
  {
    // White space joins the token before it; at the start it is dropped.
    auto [p, segs] = fe().phonemize_segments(" 好 ,");
    ASSERT_EQ(segs.size(), 2u);
    EXPECT_EQ(segs[0].whitespace, " ");
    EXPECT_EQ(p, "ㄏㄠ3 ,");
  }
  {
    // A Latin word inside a run has no phonemes.
    auto [p, segs] = fe().phonemize_segments("用abc");
    ASSERT_EQ(segs.size(), 2u);
    EXPECT_EQ(segs[1].text, "abc");
    EXPECT_EQ(segs[1].phonemes, "❓");
    EXPECT_EQ(units_of(segs[1].units), "=❓");
    EXPECT_EQ(segs[0].whitespace, "");
  }
}

TEST(ZhFrontend, MapPunctuationAndRuns) {
  EXPECT_EQ(map_punctuation("你好，世界。"), "你好, 世界.");
  EXPECT_EQ(map_punctuation("《书》（注）「引」【标】«法»、！：；？．"),
            "“书”  (注)  “引”  “标”  “法” , ! : ; ? .");
  auto runs_of = [](std::string_view t) {
    std::string s;
    for (const auto& seg : segments(t)) s += (seg.latin ? "L[" : "C[") + seg.text + "]";
    return s;
  };
  // A mark after Han text stays in that run, while between two Latin runs it forms a run of its
  // own.
  EXPECT_EQ(runs_of("你好, world"), "C[你好,]L[world]");
  EXPECT_EQ(runs_of("Hello, world"), "L[Hello]C[,]L[world]");
  EXPECT_EQ(runs_of("Power BI和don't"), "L[Power BI]C[和]L[don't]");
  EXPECT_EQ(runs_of("abc\tdef"), "L[abc]L[]L[def]");
  EXPECT_EQ(runs_of(""), "");
}

}  // namespace
