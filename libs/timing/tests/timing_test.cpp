/*
 * Checks word timing against hand-made timings in steps of round milliseconds, so that every
 * expected span can be worked out on paper. The mora tests go through real_speech or call on_moras
 * directly when they need weights of their own. The Kokoro tests take the steps one by one, from
 * character times and unit spans to the search window, and then run them together through
 * real_speech. Small builders produce the moras, segments and timings; their phoneme strings and
 * timings must agree unless a test is about failure.
 */
#include "tvrl_timing/timing.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "tvrl_base/unicode.hpp"
#include "tvrl_base/utf8.hpp"
#include "tvrl_g2p/en/pipeline.hpp"
#include "tvrl_g2p/zh/phonemize.hpp"

namespace tvrl_timing {
namespace {

using tvrl_binder::story::Spoken;
using tvrl_g2p::PhonemeSegment;
using tvrl_g2p::PhonemeUnit;
using tvrl_g2p::SegmentedPhonemes;
using tvrl_tts::Timing;
using tvrl_voicevox::MoraTiming;

// Has a defaulted comparison so that whole lists of spans can be compared in one expectation.
struct Span {
  std::uint32_t start;
  std::uint32_t end;
  bool operator==(const Span&) const = default;
};

// Flattens the words of all sentences into one list, so sentence bounds have to be checked
// separately.
std::vector<Span> word_spans(const RealSpeech& r) {
  std::vector<Span> out;
  for (const auto& s : r.sentences) {
    for (const auto& w : s.words) out.push_back({w.start_ms, w.end_ms});
  }
  return out;
}

// Moras of 100 ms each, one pause mora of 50 ms inserted before every index in `pauses_before`.
std::vector<MoraTiming> moras(std::size_t count, std::vector<std::size_t> pauses_before = {}) {
  std::vector<MoraTiming> out;
  double t = 0;
  for (std::size_t i = 0; i < count; ++i) {
    for (std::size_t p : pauses_before) {
      // A pause pushes every later mora back by 50 ms: moras(3, {1, 2}) puts the real ones at 0,
      // 150 and 300 ms.
      if (p == i) {
        out.push_back({"、", t, t + 0.05, true});
        t += 0.05;
      }
    }
    out.push_back({"あ", t, t + 0.1, false});
    t += 0.1;
  }
  return out;
}

// Passes empty phonemes, since the mora route makes no use of them.
std::optional<RealSpeech> voicevox(const std::string& text, const std::vector<MoraTiming>& m) {
  return real_speech(Spoken{text, {}}, Lang::Ja, std::span<const MoraTiming>(m), SegmentedPhonemes{});
}

// Covers the edges of the conversion: 2.5 ms goes up to 3, a negative time and NaN become 0, and a
// value beyond 32 bits stops at the largest one.
TEST(TimingMs, RoundsHalfAwayAndSaturates) {
  struct Case {
    double seconds;
    std::uint32_t ms;
  } cases[] = {{-0.004, 0}, {0.0025, 3}, {0.0024, 2}, {1.0, 1000}, {4294967.295, 4294967295u},
               {1e12, 4294967295u}, {std::nan(""), 0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.seconds);
    EXPECT_EQ(to_ms(c.seconds), c.ms);
  }
}

// Japanese words are single characters: each word has weight 1.
TEST(TimingVoicevox, WordsLandOnTheirMoras) {
  // With five words over ten moras, word i starts at sum i, which is mora 2i, and its last unit of
  // weight is that same sum. Each word therefore covers one mora and the one after it stays a gap.
  struct Case {
    const char* name;
    std::string text;
    std::vector<MoraTiming> moras;
    std::vector<Span> words;
  } cases[] = {
      {"five words over ten moras take every second mora", "あいうえお", moras(10),
       {{0, 100}, {200, 300}, {400, 500}, {600, 700}, {800, 900}}},
      {"equal counts cover their own moras without gaps", "あいう", moras(3),
       {{0, 100}, {100, 200}, {200, 300}}},
      {"pause moras are not counted", "あいう", moras(3, {1, 2}),
       {{0, 100}, {150, 250}, {300, 400}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = voicevox(c.text, c.moras);
    ASSERT_TRUE(r);
    EXPECT_EQ(word_spans(*r), c.words);
    // real_speech fills in only the sentences, so this pins the default confidence of its result.
    EXPECT_EQ(r->confidence, tvrl_binder::model::Confidence::High);
    EXPECT_EQ(r->sentences[0].text, c.text);
    // The sentence must run from its first word to its last, with none of the estimate's times
    // left.
    EXPECT_EQ(r->sentences[0].start_ms, c.words.front().start);
    EXPECT_EQ(r->sentences[0].end_ms, c.words.back().end);
  }
}

// Calls on_moras directly because Japanese characters all weigh 1, so uneven weights cannot be
// reached through the text.
TEST(TimingVoicevox, WeightsSpreadWordsOverMoras) {
  auto sentence = [](std::size_t words) {
    Sentence s;
    s.text = "s";
    // The text and the zero times are placeholders: weights come from the case, and both times are
    // overwritten.
    for (std::size_t i = 0; i < words; ++i) s.words.push_back({"w", 0, 0});
    return s;
  };
  struct Case {
    const char* name;
    std::vector<Sentence> sentences;
    // The two huge weights add up to one below the 64-bit limit, so the total still fits. The
    // product with the mora count does not: for the last unit of weight it saturates, and the
    // division still gives mora 1.
    std::vector<std::uint64_t> weights;
    std::vector<MoraTiming> moras;
    std::vector<Span> words;
    // Needed for the wordless sentence in the middle: after two of three weights it stands at mora
    // 2 and gets the empty span 200 to 200.
    std::vector<Span> sentence_spans;
  } cases[] = {
      {"weights 2, 1, 1 over three moras", {sentence(3)}, {2, 1, 1}, moras(3),
       {{0, 100}, {100, 200}, {200, 300}}, {{0, 300}}},
      {"a sentence without words keeps its start mora", {sentence(2), sentence(0), sentence(1)},
       {1, 1, 1}, moras(3), {{0, 100}, {100, 200}, {200, 300}}, {{0, 200}, {200, 200}, {200, 300}}},
      {"huge weights saturate instead of wrapping", {sentence(2)},
       {std::numeric_limits<std::uint64_t>::max() / 2, std::numeric_limits<std::uint64_t>::max() / 2},
       moras(2), {{0, 100}, {100, 200}}, {{0, 200}}},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = on_moras(c.sentences, c.weights, c.moras);
    ASSERT_TRUE(r);
    // Wrapped only so that word_spans can be reused.
    RealSpeech speech{*r};
    EXPECT_EQ(word_spans(speech), c.words);
    std::vector<Span> got;
    for (const auto& s : *r) got.push_back({s.start_ms, s.end_ms});
    EXPECT_EQ(got, c.sentence_spans);
  }
}

// Each word needs a mora that is not a pause. Three moras with three pauses are six timings, but
// still too few for four words. Blank text fails earlier, because the estimate has no sentence to
// time.
TEST(TimingVoicevox, FailsWithoutEnoughMoras) {
  struct Case {
    const char* name;
    std::string text;
    std::vector<MoraTiming> moras;
  } cases[] = {
      {"four words over three moras", "あいうえ", moras(3)},
      {"four words over three moras and many pauses", "あいうえ", moras(3, {0, 1, 2})},
      {"only pause moras", "あ", {{"", 0, 0.1, true}, {"、", 0.1, 0.2, true}}},
      {"no moras", "あ", {}},
      {"no sentence", "   ", moras(3)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_FALSE(voicevox(c.text, c.moras));
  }
}

TEST(TimingWeight, CountsCharactersOrPhonemes) {
  // Blank words still weigh 1, so they take a place among the moras.
  EXPECT_EQ(word_weight("  ", Lang::Ja), 1u);
  EXPECT_EQ(word_weight("", Lang::En), 1u);
  // The outer spaces are trimmed before counting; with them the result would be 5.
  EXPECT_EQ(word_weight(" 売上高 ", Lang::Ja), 3u);
  EXPECT_EQ(word_weight("\u3000", Lang::Zh), 1u);
  // Chinese and English count the non-white-space characters of the phonemes.
  struct Case {
    std::string word;
    Lang lang;
  } cases[] = {{"营收", Lang::Zh}, {"增长", Lang::Zh}, {" revenue ", Lang::En}, {"data", Lang::En}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.word);
    // The expected count comes from the phonemizer itself, so the test does not depend on the
    // exact phonemes it produces.
    const std::string ph = c.lang == Lang::Zh ? tvrl_g2p::zh::phonemize(c.word).first
                                              : tvrl_g2p::en::phonemize(c.word).first;
    std::uint64_t n = 0;
    for (char32_t ch : tvrl_base::decode_utf8(ph)) n += tvrl_base::is_white_space(ch) ? 0 : 1;
    // word_weight never goes below 1, so a count of 0 or 1 could not show whether the phonemes
    // were counted at all.
    ASSERT_GT(n, 1u);
    EXPECT_EQ(word_weight(c.word, c.lang), n);
  }
}

// Kokoro ----------------------------------------------------------------

PhonemeSegment segment(std::string text, std::vector<PhonemeUnit> units, std::string whitespace) {
  PhonemeSegment s;
  s.text = std::move(text);
  // Must run before the units are moved. The separator is kept out of s.phonemes, as it belongs to
  // no unit.
  for (const auto& u : units) s.phonemes += u.phonemes;
  s.units = std::move(units);
  s.whitespace = std::move(whitespace);
  return s;
}

// One timing per phoneme character of `phonemes` (white space included), each `step` seconds.
std::vector<Timing> timings_of(std::string_view phonemes, double start, double step) {
  std::vector<Timing> out;
  double t = start;
  for (char32_t c : tvrl_base::decode_utf8(phonemes)) {
    // White space gets a timing too, which leaves a gap of one step between words.
    out.push_back({t, t + step, c});
    t += step;
  }
  return out;
}

std::optional<RealSpeech> kokoro(const std::string& text, Lang lang, const SegmentedPhonemes& ph,
                                 const std::vector<Timing>& t) {
  return real_speech(Spoken{text, {}}, lang, std::span<const Timing>(t), ph);
}

// A unit's time is divided by the characters of its text, however many phonemes it has.
TEST(TimingKokoro, CharacterTimesSpreadOverTheUnit) {
  // Two phonemes for one character: it takes the whole stretch from 100 to 350 ms.
  const std::vector<Timing> zh = {{0.1, 0.2, U'a'}, {0.2, 0.35, U'b'}};
  const std::vector<UnitSpan> one = {{"营", 0, 2}};
  EXPECT_EQ(char_times(one, zh), (std::vector<CharTime>{{U'营', 100, 350}}));

  // Three phonemes for four letters: 400 ms in all gives 100 ms a letter, so the bounds do not
  // follow those of the phonemes.
  const std::vector<Timing> en = {{1.0, 1.2, U'd'}, {1.2, 1.3, U'A'}, {1.3, 1.4, U't'}};
  const std::vector<UnitSpan> data = {{"data", 0, 3}};
  EXPECT_EQ(char_times(data, en), (std::vector<CharTime>{{U'd', 1000, 1100},
                                                         {U'a', 1100, 1200},
                                                         {U't', 1200, 1300},
                                                         {U'a', 1300, 1400}}));

  // A unit without text still keeps its time, under a NUL that no word can match.
  const std::vector<UnitSpan> empty = {{"", 0, 1}};
  EXPECT_EQ(char_times(empty, en), (std::vector<CharTime>{{U'\0', 1000, 1200}}));

  // An end before the start gives a zero-length span.
  const std::vector<Timing> back = {{2.0, 1.0, U'x'}};
  const std::vector<UnitSpan> ab = {{"ab", 0, 1}};
  EXPECT_EQ(char_times(ab, back), (std::vector<CharTime>{{U'a', 2000, 2000}, {U'b', 2000, 2000}}));
}

TEST(TimingKokoro, LongSpansDoNotWrap) {
  // 40,000 characters over 4,000,000 ms: l x d exceeds 32 bits.
  const std::vector<Timing> t = {{0.0, 4000.0, U'x'}};
  const std::vector<UnitSpan> span = {{std::string(40000, 'a'), 0, 1}};
  const auto chars = char_times(span, t);
  ASSERT_EQ(chars.size(), 40000u);
  // A product that wrapped would show up as a start earlier than the one before it.
  for (std::size_t i = 1; i < chars.size(); ++i) ASSERT_LE(chars[i - 1].start_ms, chars[i].start_ms);
  EXPECT_EQ(chars.back().end_ms, 4000000u);
  // 20,000 x 4,000,000 / 40,000 = 2,000,000, so the halfway character sits at half the time.
  EXPECT_EQ(chars[20000].start_ms, 2000000u);
}

// Follows k through units and separators. The "/" uses up p[2] without producing a span, so the
// third unit starts at p[3].
TEST(TimingKokoro, UnitSpansWalkThePhonemeString) {
  SegmentedPhonemes ph;
  ph.phonemes = "ab/c d";
  ph.segments = {segment("甲乙", {{"甲", "a"}, {"乙", "b"}}, "/"), segment("丙", {{"丙", "c"}}, " "),
                 segment("丁", {{"丁", "d"}}, "")};
  const std::u32string p = U"ab/cd";
  // Index 4 is the space in "ab/c d". It is missing here, so the last unit maps to timing 5
  // although it is p[4].
  const std::vector<std::size_t> pos = {0, 1, 2, 3, 5};
  auto spans = unit_spans(ph, p, pos);
  ASSERT_TRUE(spans);
  EXPECT_EQ(*spans, (std::vector<UnitSpan>{{"甲", 0, 1}, {"乙", 1, 2}, {"丙", 3, 4}, {"丁", 5, 6}}));

  // In order: "x" stands where p has "b"; without the separator "c" is compared with "/"; six
  // phonemes do not fit into five; and a lone separator uses up all of p but leaves no unit to
  // time.
  struct Case {
    const char* name;
    std::vector<PhonemeSegment> segments;
  } bad[] = {
      {"a unit that does not continue the string",
       {segment("甲乙", {{"甲", "a"}, {"乙", "x"}}, "/"), segment("丙", {{"丙", "c"}}, " "),
        segment("丁", {{"丁", "d"}}, "")}},
      {"a separator that is not counted leaves the string unused",
       {segment("甲乙", {{"甲", "a"}, {"乙", "b"}}, ""), segment("丙", {{"丙", "c"}}, " "),
        segment("丁", {{"丁", "d"}}, "")}},
      {"units past the end", {segment("甲乙", {{"甲", "ab/cdx"}}, "")}},
      {"no span", {segment("", {}, "ab/cd")}},
  };
  for (const auto& c : bad) {
    SCOPED_TRACE(c.name);
    SegmentedPhonemes b = ph;
    // Only the segments change. p and pos stay valid, so the failure must come from the walk over
    // the units.
    b.segments = c.segments;
    EXPECT_FALSE(unit_spans(b, p, pos));
  }
}

TEST(TimingKokoro, PhonemePositionsMustMatchTheTimings) {
  const auto t = timings_of("ab c", 0, 0.1);
  EXPECT_EQ(phoneme_positions(t, U"ab c"), (std::vector<std::size_t>{0, 1, 3}));
  // Extra or moved white space in the phonemes changes nothing, because the result indexes the
  // timings.
  EXPECT_EQ(phoneme_positions(t, U" a b  c "), (std::vector<std::size_t>{0, 1, 3}));
  EXPECT_FALSE(phoneme_positions(t, U"ab/c"));  // "/" is carried by no timing
  // The timings run out while "d" is still waiting.
  EXPECT_FALSE(phoneme_positions(t, U"abc d"));
  // The reverse: the timing for "c" has no phoneme left to match.
  EXPECT_FALSE(phoneme_positions(t, U"ab"));
  // Empty timings fail even though the empty string would agree with them.
  EXPECT_FALSE(phoneme_positions({}, U""));
}

TEST(TimingKokoro, NormalizeAndComparableForms) {
  EXPECT_EQ(normalize("Q3,"), U"q3");
  // Lowercasing is not case folding: "ß" stays and does not become "ss".
  EXPECT_EQ(normalize("Straße!"), U"straße");
  // The dot is a combining mark, not a letter, and is kept because the filter looks at the
  // original character.
  EXPECT_EQ(normalize("İ"), U"i\u0307");
  EXPECT_EQ(normalize("—"), U"");
  EXPECT_EQ(comparable(U'A'), U'a');
  // 0 means that the character can never match, which is how punctuation is passed over in a
  // search.
  EXPECT_EQ(comparable(U','), 0u);
  EXPECT_EQ(comparable(U'\0'), 0u);
  EXPECT_EQ(comparable(U'营'), U'营');
  // A superscript two counts as a number, so it is kept and left unchanged.
  EXPECT_EQ(comparable(U'²'), U'²');
}

TEST(TimingKokoro, ScanWindowAndMatching) {
  // Builds keys the way the library does, so the comma in "a,3x" becomes 0 but still takes up an
  // index.
  auto keys_of = [](std::u32string_view chars) {
    std::vector<char32_t> keys;
    for (char32_t c : chars) keys.push_back(comparable(c));
    return keys;
  };
  struct Case {
    const char* name;
    std::u32string chars;
    std::size_t p;
    std::u32string w;
    // Both indices are inclusive. For a one-letter word the window is 1 + 24 = 25 keys, so index
    // 24 is found and index 25 is not.
    std::optional<std::pair<std::size_t, std::size_t>> found;
  } cases[] = {
      {"letter and digit across a comma", U"a,3x", 0, U"a3", std::pair<std::size_t, std::size_t>{0, 2}},
      {"mismatches pass over without resetting", U"dxaxta", 0, U"data",
       std::pair<std::size_t, std::size_t>{0, 5}},
      {"a partial match is discarded when the window ends", U"a" + std::u32string(30, U'x') + U"b", 0,
       U"ab", std::nullopt},
      {"starts at the cursor", U"abab", 2, U"ab", std::pair<std::size_t, std::size_t>{2, 3}},
      {"cursor at the end", U"ab", 2, U"a", std::nullopt},
      {"outside the window", std::u32string(25, U'x') + U"ab", 0, U"a", std::nullopt},
      {"last position inside the window", std::u32string(24, U'x') + U"ab", 0, U"a",
       std::pair<std::size_t, std::size_t>{24, 24}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto keys = keys_of(c.chars);
    EXPECT_EQ(next_char_span(keys, c.p, c.w), c.found);
  }
}

// English units are words; one timing per phoneme character, 100 ms each.
SegmentedPhonemes english(const std::vector<std::pair<std::string, std::string>>& words) {
  SegmentedPhonemes ph;
  for (std::size_t i = 0; i < words.size(); ++i) {
    // No separator after the last word, so the string ends with a phoneme.
    const std::string sep = i + 1 < words.size() ? " " : "";
    ph.segments.push_back(segment(words[i].first, {{words[i].first, words[i].second}}, sep));
    ph.phonemes += words[i].second + sep;
  }
  return ph;
}

TEST(TimingKokoro, WordsTakeTheirUnitsTimes) {
  // "Big" has as many phonemes as letters, while "data" has five phonemes for four letters. Its
  // letters get 125 ms each, and the word still ends exactly at 900.
  const auto ph = english({{"Big", "bɪɡ"}, {"data", "dˈAtə"}});
  const auto t = timings_of(ph.phonemes, 0, 0.1);
  auto r = kokoro("Big data", Lang::En, ph, t);
  ASSERT_TRUE(r);
  // "Big": 0-300 ms, 3 chars; the space timing 300-400; "data": 400-900 over 4 chars.
  EXPECT_EQ(word_spans(*r), (std::vector<Span>{{0, 300}, {400, 900}}));
  EXPECT_EQ(r->sentences[0].start_ms, 0u);
  EXPECT_EQ(r->sentences[0].end_ms, 900u);
  EXPECT_EQ(r->sentences[0].words[1].text, "data");
}

TEST(TimingKokoro, UnfoundWordLandsProportionally) {
  // Three words; the second ("zz") is nowhere, and its partial match is
  // discarded: it takes the single character at g x C / N = 1 x 9 / 3 = 3,
  // which is before the cursor (3 after "abc"), so the cursor wins.
  const auto ph = english({{"abc", "abc"}, {"def", "def"}, {"ghi", "ghi"}});
  const auto t = timings_of(ph.phonemes, 0, 0.1);
  auto r = kokoro("abc zz ghi", Lang::En, ph, t);
  ASSERT_TRUE(r);
  const auto w = word_spans(*r);
  ASSERT_EQ(w.size(), 3u);
  EXPECT_EQ(w[0], (Span{0, 300}));
  // Position 3 is "d": 400-500 ms.
  EXPECT_EQ(w[1], (Span{400, 500}));
  // The search resumes at position 4, passes over "e" and "f" and finds "ghi" at 6 to 8, so one
  // missing word does not shift the next.
  EXPECT_EQ(w[2], (Span{800, 1100}));

  // A word past everything stays at the last character time.
  auto tail = kokoro("abc def ghi qq", Lang::En, ph, t);
  ASSERT_TRUE(tail);
  // After "ghi" the cursor is 9, one past the end. Its share of 3 x 9 / 4 = 6 lies behind that, so
  // the cursor wins and is clamped to 8, the final "i".
  EXPECT_EQ(word_spans(*tail).back(), (Span{1000, 1100}));

  // The proportional place is used when it lies after the cursor: the first
  // word "zz" (g = 0) goes to 0, the second "yy" (g = 1) to 1 x 9 / 3 = 3.
  auto ahead = kokoro("zz yy ghi", Lang::En, ph, t);
  ASSERT_TRUE(ahead);
  EXPECT_EQ(word_spans(*ahead)[0], (Span{0, 100}));
  EXPECT_EQ(word_spans(*ahead)[1], (Span{400, 500}));

  // A partial match ("ab" of "abq") is discarded.
  auto partial = kokoro("abq def ghi", Lang::En, ph, t);
  ASSERT_TRUE(partial);
  EXPECT_EQ(word_spans(*partial)[0], (Span{0, 100}));
  // "abq" used up only position 0, so the search for "def" starts at 1, passes over "b" and "c"
  // and still finds the whole word.
  EXPECT_EQ(word_spans(*partial)[1], (Span{400, 700}));
}

TEST(TimingKokoro, WordWithoutLettersTakesTheCursor) {
  const auto ph = english({{"abc", "abc"}, {"def", "def"}});
  const auto t = timings_of(ph.phonemes, 0, 0.1);
  auto r = kokoro("abc — def", Lang::En, ph, t);
  ASSERT_TRUE(r);
  // "—" takes position 3 ("d"), and "def" is then searched from 4: "e","f" only.
  const auto w = word_spans(*r);
  // "def" is no longer complete from position 4, so it falls back to its share, 2 x 6 / 3 = 4,
  // which is "e". Only the dash's span is checked here.
  EXPECT_EQ(w[1], (Span{400, 500}));
}

// Each case breaks the one-to-one match in a different way, and phoneme_positions turns all of
// them down before any word is looked at.
TEST(TimingKokoro, FailsWhenPhonemesAndTimingsDisagree) {
  const auto ph = english({{"abc", "abc"}, {"def", "def"}});
  struct Case {
    const char* name;
    std::vector<Timing> timings;
  } cases[] = {
      {"no timings", {}},
      {"a phoneme no timing carries", timings_of("abc de", 0, 0.1)},
      {"a timing no phoneme has", timings_of("abc defg", 0, 0.1)},
      {"another character", timings_of("abc dex", 0, 0.1)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_FALSE(kokoro("abc def", Lang::En, ph, c.timings));
  }
  // White space differences alone do not matter.
  EXPECT_TRUE(kokoro("abc def", Lang::En, ph, timings_of("abcdef", 0, 0.1)));
}

}  // namespace
}  // namespace tvrl_timing
