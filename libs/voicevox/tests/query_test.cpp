/*
 * Checks AudioQuery as an editable JSON document and mora_timings(), which turns a query into
 * start and end times. Expected times are written as whole frame counts and converted by t(), so
 * the rounding at each step can be followed by hand. The remaining tests cover extreme speeds and
 * the errors for queries that are valid JSON but have the wrong shape.
 */
#include "tvrl_voicevox/query.hpp"

#include <gtest/gtest.h>

#include <cmath>

namespace tvrl_voicevox {
namespace {

// A parse failure is recorded but does not end the test, so an empty query is returned to let the
// caller go on.
AudioQuery parsed(const std::string& text) {
  auto q = AudioQuery::parse(text);
  EXPECT_TRUE(q.ok()) << q.error().message;
  return q.ok() ? std::move(*q) : AudioQuery();
}

// A query of one phrase; moras given as JSON objects.
std::string query_text(double speed, double pre, double post, const std::string& phrases) {
  // Here phrases is the text of the whole array. std::to_string writes six decimals, so 0.1
  // becomes 0.100000 and very small values become zero.
  return R"({"accent_phrases":)" + phrases + R"(,"speedScale":)" + std::to_string(speed) +
         R"(,"prePhonemeLength":)" + std::to_string(pre) + R"(,"postPhonemeLength":)" +
         std::to_string(post) + "}";
}

// A frame is 256 samples at 24000 Hz: 9 frames are 2304 samples, or 0.096 s.
double t(std::uint64_t frames) { return static_cast<double>(frames * 256) / 24000.0; }

TEST(AudioQuery, SetWritesTheWidenedFloatAndKeepsOtherKeys) {
  AudioQuery q = parsed(R"({"speedScale":1.25,"zeta":[1,{"b":2,"a":null}],"kana":"ア","alpha":24000})");
  q.set_speed(1.0f);
  // Keys come out sorted, at inner levels too, while unknown keys, nulls and the integer 24000
  // survive unchanged.
  EXPECT_EQ(q.to_json(), R"({"alpha":24000,"kana":"ア","speedScale":1.0,"zeta":[1,{"a":null,"b":2}]})");
  q.set_speed(1.1f);
  // The float 1.1f is not exactly 1.1; widened to double it prints as 1.100000023841858.
  EXPECT_NE(q.to_json().find(R"("speedScale":1.100000023841858)"), std::string::npos) << q.to_json();
  q.set("volumeScale", 0.5f);
  EXPECT_NE(q.to_json().find(R"("volumeScale":0.5)"), std::string::npos) << q.to_json();

  AudioQuery not_object = parsed("[1]");
  not_object.set_speed(1.0f);
  // Setting a key on something that is not an object leaves it as it was.
  EXPECT_EQ(not_object.to_json(), "[1]");
}

TEST(AudioQuery, ParseLetsTheLastRepeatedKeyWinAndLimitsDepth) {
  EXPECT_EQ(parsed(R"({"a":1,"a":2})").to_json(), R"({"a":2})");
  // Nesting this deep has to end in an error and not in an exhausted stack.
  const std::string deep = std::string(100000, '[') + std::string(100000, ']');
  auto q = AudioQuery::parse(deep);
  ASSERT_FALSE(q.ok());
  EXPECT_NE(q.error().message.find("recursion limit exceeded"), std::string::npos);
}

TEST(MoraTimings, FrameArithmetic) {
  const std::string a = R"({"text":"ア","consonant_length":null,"vowel_length":0.1,"pitch":5.0})";
  const std::string ka = R"({"text":"カ","consonant_length":0.05,"vowel_length":0.1,"pitch":5.0})";
  const std::string n = R"({"text":"ン","vowel_length":0.1,"pitch":5.0})";
  const std::string silent = R"({"text":"ー","consonant_length":null,"vowel_length":0.1,"pitch":0.0})";
  const std::string pause = R"({"text":"、","consonant_length":null,"vowel_length":0.25,"pitch":3.0})";
  auto phrase = [](const std::string& moras, const std::string& extra) {
    return R"({"moras":[)" + moras + "]" + extra + "}";
  };
  struct Case {
    const char* what;
    double speed;
    std::string phrases;
    bool upspeak;
    std::vector<std::uint64_t> frames;  // per entry, in order
    std::vector<bool> pause;
  };
  // 0.1 s is 9.375 frames and rounds to 9; 0.05 s gives 5 and 0.25 s gives 23. Speed divides the
  // rounded count: 9 / 2 = 4.5 goes to the even 4. Upspeak adds 14 frames, rounded on its own: at
  // speed 2 the mora lasts 4 + 7 = 11, whereas 23 / 2 = 11.5 would round to 12. The first and last
  // entries are the silences around the speech.
  const Case cases[] = {
      {"no phrases", 1.0, "[]", true, {9, 9}, {true, true}},
      {"null, absent and present consonants", 1.0, "[" + phrase(a + "," + n + "," + ka, "") + "]",
       false, {9, 9, 9, 5 + 9, 9}, {true, false, false, false, true}},
      {"speed 2 rounds 4.5 to even", 2.0, "[" + phrase(a, "") + "]", false, {4, 4, 4},
       {true, false, true}},
      {"upspeak at speed 1", 1.0, "[" + phrase(a + "," + a, R"(,"is_interrogative":true)") + "]",
       true, {9, 9, 9 + 14, 9}, {true, false, false, true}},
      {"upspeak at speed 2", 2.0, "[" + phrase(a, R"(,"is_interrogative":true)") + "]", true,
       {4, 4 + 7, 4}, {true, false, true}},
      {"upspeak at speed 1.5", 1.5, "[" + phrase(a, R"(,"is_interrogative":true)") + "]", true,
       {6, 6 + 9, 6}, {true, false, true}},
      {"no upspeak without the flag", 1.0,
       "[" + phrase(a, R"(,"is_interrogative":true)") + "]", false, {9, 9, 9},
       {true, false, true}},
      {"no upspeak on a plain phrase", 1.0, "[" + phrase(a, R"(,"is_interrogative":false)") + "]",
       true, {9, 9, 9}, {true, false, true}},
      {"no upspeak on a silent last mora", 1.0,
       "[" + phrase(a + "," + silent, R"(,"is_interrogative":true)") + "]", true, {9, 9, 9, 9},
       {true, false, false, true}},
      {"pause moras take no upspeak", 1.0,
       "[" + phrase(a, R"(,"is_interrogative":true,"pause_mora":)" + pause) + "," +
           phrase(a, R"(,"pause_mora":null)") + "]",
       true, {9, 9 + 14, 23, 9, 9}, {true, false, true, false, true}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const AudioQuery q = parsed(query_text(c.speed, 0.1, 0.1, c.phrases));
    auto timings = mora_timings(q, c.upspeak);
    ASSERT_TRUE(timings.ok()) << timings.error().display();
    ASSERT_EQ(timings->size(), c.frames.size());
    // Running total in frames. Each entry must start where the previous one ended, and since times
    // derive from whole frames the doubles can be compared exactly.
    std::uint64_t at = 0;
    for (std::size_t i = 0; i < c.frames.size(); ++i) {
      SCOPED_TRACE(i);
      const MoraTiming& m = (*timings)[i];
      EXPECT_EQ(m.start, t(at));
      at += c.frames[i];
      EXPECT_EQ(m.end, t(at));
      EXPECT_EQ(m.pause, c.pause[i]);
    }
    EXPECT_TRUE(timings->front().text.empty());
    EXPECT_TRUE(timings->back().text.empty());
  }
}

TEST(MoraTimings, LeadingSilenceOfTheWorkedExample) {
  const AudioQuery q = parsed(query_text(1.0, 0.1, 0.1, "[]"));
  auto timings = mora_timings(q, false);
  ASSERT_TRUE(timings.ok());
  EXPECT_EQ((*timings)[0], (MoraTiming{"", 0.0, 0.096, true}));
  EXPECT_EQ((*timings)[1], (MoraTiming{"", 0.096, 0.192, true}));
}

TEST(MoraTimings, UnusualSpeedsSaturateInsteadOfOverflowing) {
  struct Case {
    double speed;
    bool zero_frames;
  };
  const Case cases[] = {{-1.0, true}, {0.0, false}, {1e-30, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.speed);
    std::string text = query_text(1.0, 0.1, 0.1, R"([{"moras":[{"text":"ア","vowel_length":0.1,"pitch":1}]}])");
    AudioQuery q = parsed(text);
    // Set here and not through query_text(), whose six decimals would turn 1e-30 into zero.
    q.set_speed(static_cast<float>(c.speed));
    auto timings = mora_timings(q, true);
    ASSERT_TRUE(timings.ok()) << timings.error().display();
    for (const MoraTiming& m : *timings) {
      EXPECT_FALSE(std::isnan(m.start));
      // Would fail if a huge frame count wrapped around, since the end would then fall before the
      // start.
      EXPECT_LE(m.start, m.end);
      if (c.zero_frames) {
        EXPECT_EQ(m.end, 0.0);
      }
    }
  }
}

TEST(MoraTimings, UnreadableQueriesNameTheField) {
  struct Case {
    std::string text;
    std::string message;
  };
  // These texts parse as JSON, so the error comes from mora_timings(). The expected messages stop
  // before the column number, which is why they are compared as prefixes.
  const Case cases[] = {
      {query_text(1.0, 0.1, 0.1, R"([{"accent":1}])"),
       "input: audio query: missing field `moras` at line 1 column "},
      {R"({"accent_phrases":[],"speedScale":1.0,"prePhonemeLength":0.1})",
       "input: audio query: missing field `postPhonemeLength` at line 1 column "},
      {query_text(1.0, 0.1, 0.1, R"([{"moras":[{"text":"ア","vowel_length":"long","pitch":1}]}])"),
       "input: audio query: invalid type: string \"long\", expected f32 at line 1 column "},
      {query_text(1.0, 0.1, 0.1, R"([{"moras":[],"is_interrogative":1}])"),
       "input: audio query: invalid type: integer `1`, expected a boolean at line 1 column "},
      {"[]", "input: audio query: invalid type: sequence, expected struct QView at line 1 column "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto timings = mora_timings(parsed(c.text), false);
    ASSERT_FALSE(timings.ok());
    EXPECT_TRUE(timings.error().is<Error::Input>());
    EXPECT_EQ(timings.error().display().rfind(c.message, 0), 0u) << timings.error().display();
  }
}

}  // namespace
}  // namespace tvrl_voicevox
