/*
 * Checks the whole path from raw Chinese text to phonemes. Text is normalised and split into Han
 * and Latin runs; the front end reads the Han runs, and a function passed in reads the Latin ones.
 * The results are joined together with their segments, and words that the function reports as
 * guessed are collected once each. Most tests pass a fake English phonemizer through run, so the
 * expected strings do not depend on English rules; one test uses the real one.
 */
#include "tvrl_g2p/zh/phonemize.hpp"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "tvrl_g2p/en/pipeline.hpp"

namespace {

using tvrl_g2p::PhonemeSegment;
using tvrl_g2p::SegmentedPhonemes;
using tvrl_g2p::zh::phonemize_segments;
using tvrl_g2p::zh::frontend::g2p_transformed_segments;

// Stands in for the English phonemizer: upper-cases each space-separated word,
// and reports words containing "x" as guessed.
SegmentedPhonemes fake_english(std::string_view text) {
  SegmentedPhonemes r;
  std::size_t i = 0;
  while (i < text.size()) {
    std::size_t sp = text.find(' ', i);
    // Without another space the word runs to the end; i then becomes size + 1 and the loop stops.
    if (sp == std::string_view::npos) sp = text.size();
    std::string word(text.substr(i, sp - i));
    std::string up = word;
    for (char& c : up) c = (c >= 'a' && c <= 'z') ? static_cast<char>(c - 32) : c;
    const std::string ws = sp < text.size() ? " " : "";
    r.phonemes += up + ws;
    r.segments.push_back(PhonemeSegment{word, up, {{word, up}}, ws});
    if (word.find('x') != std::string::npos) r.unknown.push_back(word);
    i = sp + 1;
  }
  return r;
}

SegmentedPhonemes run(std::string_view text) { return phonemize_segments(text, fake_english); }

// First in the file, so the threads also race to build the tables.
TEST(ZhPhonemize, ConcurrentCallsAgree) {
  const std::string text = "他来到了网易杭研大厦，2024年3月5日8:30开会，讨论AI。";
  std::vector<std::string> got(4);
  std::vector<std::thread> threads;
  for (std::size_t i = 0; i < got.size(); ++i) {
    // got has its full size before the threads start, so each one writes its own element; i is
    // copied because the loop changes it.
    threads.emplace_back([&, i] { got[i] = run(text).phonemes; });
  }
  for (auto& t : threads) t.join();
  // Computed after the join, because an earlier call would build the tables on one thread and
  // leave no race to test.
  const std::string want = run(text).phonemes;
  EXPECT_FALSE(want.empty());
  for (const auto& g : got) EXPECT_EQ(g, want);
}

TEST(ZhPhonemize, EmptyText) {
  for (const char* t : {"", "  \t\n", "\u3000"}) {
    const SegmentedPhonemes r = run(t);
    EXPECT_EQ(r.phonemes, "");
    EXPECT_TRUE(r.unknown.empty());
    EXPECT_TRUE(r.segments.empty());
  }
}

TEST(ZhPhonemize, PhonemeStrings) {
  struct Case {
    std::string text;
    std::string phonemes;
  };
  const std::vector<Case> cases = {
      {"你好", "ㄋㄧ2ㄏㄠ3"},
      {"你好，world", "ㄋㄧ2ㄏㄠ3, WORLD"},
      {"Hello, world", "HELLO , WORLD"},
      {"abc\tdef", "ABC  DEF"},  // the empty Latin run still takes part in the join
      {"兙", "❓❓"},
      {"这儿", "ㄓㄦ4"},
      {"嗯。", "ㄋ2."},
      {"二〇二四年", "ㄦ4ㄌ应2ㄦ4/ㄙㄭ4ㄋ言2"}  // 〇 is read as 零,
  };
  // Runs are joined with a space. In the second case the comma belongs to the Han run and sits
  // next to its phonemes; between Hello and world it is a run of its own, so spaces appear on both
  // sides.
  for (const auto& c : cases) EXPECT_EQ(run(c.text).phonemes, c.phonemes) << c.text;
}

TEST(ZhPhonemize, SegmentsAndCompletedUnits) {
  const SegmentedPhonemes r = run("小院儿，兙world");
  ASSERT_EQ(r.segments.size(), 4u);
  const PhonemeSegment& yard = r.segments[0];
  EXPECT_EQ(yard.text, "小院儿");
  ASSERT_EQ(yard.units.size(), 3u);
  EXPECT_EQ(yard.units[1].text, "院");
  EXPECT_EQ(yard.units[1].phonemes, "3元");
  // A mark's unit gets the mark as text.
  const PhonemeSegment& comma = r.segments[1];
  EXPECT_EQ(comma.text, ",");
  ASSERT_EQ(comma.units.size(), 1u);
  EXPECT_EQ(comma.units[0].text, ",");
  EXPECT_EQ(comma.units[0].phonemes, ",");
  EXPECT_EQ(comma.whitespace, " ");  // the mapped "，" leaves a space
  const PhonemeSegment& unknown = r.segments[2];
  EXPECT_EQ(unknown.text, "兙");
  // Two marks, one for the initial and one for the final, as neither can be read.
  EXPECT_EQ(unknown.phonemes, "❓❓");
  ASSERT_EQ(unknown.units.size(), 1u);
  EXPECT_EQ(unknown.units[0].text, "兙");
  EXPECT_EQ(r.segments[3].text, "world");
}

TEST(ZhPhonemize, UnreadableTokenUnitTakesItsText) {
  // U+3400 survives the clean-up but is outside the segmenter's Han range.
  const SegmentedPhonemes r = run("\u3400");
  ASSERT_EQ(r.segments.size(), 1u);
  EXPECT_EQ(r.segments[0].phonemes, "❓");
  ASSERT_EQ(r.segments[0].units.size(), 1u);
  EXPECT_EQ(r.segments[0].units[0].text, "\u3400");
  EXPECT_EQ(r.segments[0].units[0].phonemes, "❓");
  EXPECT_EQ(r.phonemes, "❓");
  EXPECT_TRUE(r.unknown.empty());
}

TEST(ZhPhonemize, GuessedEnglishWordsOnce) {
  const SegmentedPhonemes r = run("xray和Xray还有XRAY以及box和兙");
  // Words are compared without case and the first spelling is kept. 兙 is unreadable but not
  // English, so it is not listed.
  EXPECT_EQ(r.unknown, (std::vector<std::string>{"xray", "box"}));
}

TEST(ZhPhonemize, WeiBeforeNumerals) {
  {
    auto [p, segs] = g2p_transformed_segments("为一百", fake_english);
    ASSERT_GE(segs.size(), 2u);
    std::size_t i = 0;
    while (i < segs.size() && segs[i].text != "为") ++i;
    ASSERT_LT(i + 1, segs.size()) << p;
    // The tone change has to reach the segment, its unit and the joined string alike.
    EXPECT_EQ(segs[i].phonemes, "为2");
    EXPECT_EQ(segs[i].units[0].phonemes, "为2");
    EXPECT_NE(p.find("为2"), std::string::npos);
    EXPECT_EQ(p.find("为4"), std::string::npos);
  }
  // 为 changes only as a word of its own directly before a Chinese numeral. 因为 is a different word,
  // 第 stands between in 为第一, nothing follows in 他为, and the 1 in 为1 is an ASCII digit.
  for (const char* keep : {"因为", "为第一", "他为", "为1"}) {
    auto [p, segs] = g2p_transformed_segments(keep, fake_english);
    EXPECT_EQ(p.find("为2"), std::string::npos) << keep << " " << p;
  }
}

TEST(ZhPhonemize, LatinRunsThroughTheEnglishPhonemizer) {
  const SegmentedPhonemes en = tvrl_g2p::en::phonemize_segments("world");
  const SegmentedPhonemes r = phonemize_segments("你好，world");
  EXPECT_EQ(r.phonemes, "ㄋㄧ2ㄏㄠ3, " + en.phonemes);
  ASSERT_EQ(r.segments.size(), 2 + en.segments.size());
  EXPECT_EQ(r.segments.back().text, "world");
  EXPECT_EQ(tvrl_g2p::zh::phonemize("你好").first, "ㄋㄧ2ㄏㄠ3");
}

TEST(ZhPhonemize, NumbersAndNormalisation) {
  // Digits become numerals before segmentation.
  const SegmentedPhonemes r = run("3个");
  std::string text;
  // Segment texts are joined first, so the check does not depend on where words are cut.
  for (const auto& s : r.segments) text += s.text;
  EXPECT_EQ(text, "三个");
  const SegmentedPhonemes t = run("8:05");
  text.clear();
  for (const auto& s : t.segments) text += s.text;
  EXPECT_EQ(text, "八点零五分");
}

}  // namespace
