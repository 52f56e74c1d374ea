/*
 * Checks the speech timing that is estimated from a slide's spoken text and its pause and speed
 * directives, with no audio involved. estimated_speech turns the text into sentences and words
 * with start and end times, the pauses it counted and a total; shown_ms turns that into a display
 * time, fit_to_audio stretches the times to a real length, and rate_spans cuts the text by speed.
 * Directive positions count characters, not bytes. The expected times are worked out by hand, so a
 * change to the timing constants must be carried through the tables.
 */
#include "tvrl_binder/estimate.hpp"

#include <gtest/gtest.h>

namespace tvrl_binder::estimate {
namespace {

using model::Sentence;
using model::Word;
using story::Lang;

story::Spoken spoken(std::string text, std::vector<story::Directive> directives = {}) {
  return story::Spoken{std::move(text), std::move(directives)};
}

// The position is the index of the character the pause stands before; the text length itself means
// after the last character.
story::Directive pause(std::size_t pos, std::uint32_t ms) {
  return story::Directive{story::kind::Pause{ms}, pos, 0};
}

story::Directive speed(std::size_t pos, float rate) {
  return story::Directive{story::kind::Speed{rate}, pos, 0};
}

// The times fit 60 ms a character plus 60 ms a word, punctuation included: "Hello" takes 5 * 60 +
// 60 = 360 and "world." 420. Between sentences lie 180 ms, so the second starts at 780 + 180 =
// 960.
const std::vector<Sentence> kHelloWorld = {
    {0, 780, "Hello world.", {{"Hello", 0, 360}, {"world.", 360, 780}}},
    {960, 1620, "This is it", {{"This", 960, 1260}, {"is", 1260, 1440}, {"it", 1440, 1620}}},
};

TEST(EstimatedSpeech, English) {
  const Estimate e = estimated_speech(spoken("Hello world. This is it"), Lang::En);
  EXPECT_EQ(e.sentences, kHelloWorld);
  EXPECT_EQ(e.total_ms, 1620u);
}

TEST(EstimatedSpeech, ChinesePauseBetweenSentences) {
  // Chinese takes 200 ms a character, the full stop included. Position 3 is the first character of
  // the second sentence, which starts at 600 + 180 + 500 = 1280.
  const Estimate e = estimated_speech(spoken("你好。世界", {pause(3, 500)}), Lang::Zh);
  const std::vector<Sentence> expected = {
      {0, 600, "你好。", {{"你", 0, 200}, {"好", 200, 400}, {"。", 400, 600}}},
      {1280, 1680, "世界", {{"世", 1280, 1480}, {"界", 1480, 1680}}},
  };
  EXPECT_EQ(e.sentences, expected);
  EXPECT_EQ(e.total_ms, 1680u);
}

TEST(EstimatedSpeech, SpeedLastsToTheSentenceEnd) {
  // Word times are divided by the rate: 300 / 1.5 = 200 and 420 / 1.5 = 280. The 180 ms between
  // the sentences are not scaled, and "Slow" is back to 300 ms.
  Estimate e = estimated_speech(spoken("Fast words. Slow", {speed(0, 1.5f)}), Lang::En);
  ASSERT_EQ(e.sentences.size(), 2u);
  EXPECT_EQ(e.sentences[0].words, (std::vector<Word>{{"Fast", 0, 200}, {"words.", 200, 480}}));
  EXPECT_EQ(e.sentences[1].words, (std::vector<Word>{{"Slow", 660, 960}}));

  // A line feed ends the sentence but not the speed.
  e = estimated_speech(spoken("Line one\nline two", {speed(0, 1.25f)}), Lang::En);
  ASSERT_EQ(e.sentences.size(), 2u);
  EXPECT_EQ(e.sentences[0].text, "Line one\n");
  EXPECT_EQ(e.sentences[1].words, (std::vector<Word>{{"line", 612, 852}, {"two", 852, 1044}}));

  // A later speed in the same sentence takes over.
  e = estimated_speech(spoken("a b c", {speed(0, 1.5f), speed(2, 0.6f)}), Lang::En);
  EXPECT_EQ(e.sentences[0].words,
            (std::vector<Word>{{"a", 0, 80}, {"b", 80, 280}, {"c", 280, 480}}));
}

TEST(EstimatedSpeech, PausesAndTotals) {
  struct Case {
    std::string text;
    std::vector<story::Directive> directives;
    std::size_t sentences;
    std::uint32_t total;
  };
  // Pauses add to the total even when there are no words. The dot in "3.14" does not end a
  // sentence, but "e.g." does and so brings a gap of 180 ms. Japanese takes 140 ms a character,
  // which gives 420 for three.
  const Case cases[] = {
      {"", {pause(0, 400)}, 0, 400},
      {"   ", {pause(0, 400), pause(2, 100)}, 0, 500},
      {"A b.", {pause(4, 300)}, 1, 600},
      {"Hello", {pause(2, 999)}, 1, 360},    // inside a word: not counted
      {"Hi there", {pause(2, 250)}, 1, 180 + 250 + 360},  // on the blank
      {"3.14 is pi.", {}, 1, 300 + 180 + 240},
      {"e.g. this", {}, 2, 300 + 180 + 300},
      {"あいう", {}, 1, 420},
      {"你好", {}, 1, 400},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const Lang lang = c.text == "あいう" ? Lang::Ja : c.text == "你好" ? Lang::Zh : Lang::En;
    const Estimate e = estimated_speech(spoken(c.text, c.directives), lang);
    EXPECT_EQ(e.sentences.size(), c.sentences);
    EXPECT_EQ(e.total_ms, c.total);
  }
  const Estimate e = estimated_speech(spoken("A b.", {pause(4, 300)}), Lang::En);
  // A pause after the last word lengthens the total to 600 but not the sentence, which still ends
  // at 300.
  EXPECT_EQ(e.sentences[0].end_ms, 300u);
}

TEST(EstimatedSpeech, HugePausesSaturate) {
  // Two of these pauses already exceed the 32-bit maximum of 4294967295, so the times must stop
  // there instead of wrapping round to small values.
  const Estimate e = estimated_speech(
      spoken("a. b", {pause(0, 4000000000u), pause(3, 4000000000u), pause(4, 4000000000u)}),
      Lang::En);
  EXPECT_EQ(e.total_ms, 4294967295u);
  EXPECT_EQ(e.sentences[1].end_ms, 4294967295u);
}

TEST(FitToAudio, ScalesEveryTime) {
  std::vector<Sentence> s = kHelloWorld;
  // Times are multiplied by 2000 / 1620 and rounded to the nearest millisecond: 360 gives 444.4,
  // so 444, and 780 gives 962.96, so 963. The last end lands exactly on the audio length.
  fit_to_audio(s, 2000);
  const std::vector<Sentence> expected = {
      {0, 963, "Hello world.", {{"Hello", 0, 444}, {"world.", 444, 963}}},
      {1185, 2000, "This is it",
       {{"This", 1185, 1556}, {"is", 1556, 1778}, {"it", 1778, 2000}}},
  };
  EXPECT_EQ(s, expected);

  // A length of 0 and one equal to the estimate both leave the times as they are.
  for (std::uint32_t audio : {0u, 1620u}) {
    s = kHelloWorld;
    fit_to_audio(s, audio);
    EXPECT_EQ(s, kHelloWorld);
  }
  std::vector<Sentence> empty;
  fit_to_audio(empty, 5000);
  EXPECT_TRUE(empty.empty());
}


// The pauses list has one entry per word for the pause before it, plus a last one for what follows
// the words. Two pauses at one place are added together, and a text without words has a single
// entry.
TEST(EstimatedSpeech, PausesAreCountedBeforeTheirWord) {
  struct Case {
    const char* name;
    story::Spoken text;
    Lang lang;
    std::vector<std::uint32_t> pauses;
  } cases[] = {
      {"none", spoken("One. Two."), Lang::En, {0, 0, 0}},
      {"between sentences", spoken("One. Two.", {pause(5, 5000)}), Lang::En, {0, 5000, 0}},
      {"before the first word and after the last", spoken("One.", {pause(0, 300), pause(4, 700)}), Lang::En,
       {300, 700}},
      {"inside a sentence, two at one place", spoken("你好", {pause(1, 200), pause(1, 50)}), Lang::Zh,
       {0, 250, 0}},
      {"no words", spoken("", {pause(0, 1500), pause(0, 250)}), Lang::En, {1750}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Estimate e = estimated_speech(c.text, c.lang);
    EXPECT_EQ(e.pauses, c.pauses);
    // The pauses are what the estimate adds for them.
    story::Spoken bare = c.text;
    // The same text without directives gives the base time, so the difference between both totals
    // must be the sum of the pauses. None of the cases has a speed, which would disturb that.
    bare.directives.clear();
    std::uint64_t sum = 0;
    for (auto p : e.pauses) sum += p;
    EXPECT_EQ(e.total_ms, estimated_speech(bare, c.lang).total_ms + sum);
  }
}

TEST(EstimatedSpeech, SilentSlidesAreShownLongEnoughToRead) {
  // The minimum applies only without words, and a longer pause such as 5000 ms wins over it.
  EXPECT_EQ(shown_ms(estimated_speech(spoken(""), Lang::En)), kSilentMinMs);
  EXPECT_EQ(shown_ms(estimated_speech(spoken("", {pause(0, 5000)}), Lang::En)), 5000u);
  // A slide with words is shown as long as they are estimated, however short.
  EXPECT_EQ(shown_ms(estimated_speech(spoken("Hi"), Lang::En)), 180u);
}

// A span runs from its first character up to, but not including, its end. In "One. Two. Three."
// the speed at 5 ends behind the dot at 9, so the blank after it is back at rate 1.0. The spans
// join without gaps, and an empty text has none.
TEST(RateSpans, CutWhereTheRateChanges) {
  struct Case {
    const char* name;
    story::Spoken text;
    std::vector<RateSpan> spans;
  } cases[] = {
      {"empty", spoken(""), {}},
      {"no speed", spoken("One. Two."), {{0, 9, 1.0f}}},
      {"to the end of its sentence", spoken("One. Two. Three.", {speed(5, 0.6f)}),
       {{0, 5, 1.0f}, {5, 9, 0.6f}, {9, 16, 1.0f}}},
      {"a later speed takes over", spoken("One two three.", {speed(0, 1.4f), speed(4, 0.6f)}),
       {{0, 4, 1.4f}, {4, 14, 0.6f}}},
      {"from the start, a line feed does not end it", spoken("One\nTwo.", {speed(0, 0.6f)}), {{0, 8, 0.6f}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(rate_spans(c.text), c.spans);
  }
}

}  // namespace
}  // namespace tvrl_binder::estimate
