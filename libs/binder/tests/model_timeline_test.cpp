/*
 * Checks how a Timeline is written as JSON and how strictly it is read back. Nearly all the tests
 * start from the one record built by sample(): some change its fields and then write it, others
 * use edited() to change its compact text and then read it. Text goes through read_timeline,
 * parsed nlohmann values through read_timeline_value, and a speech list on its own through
 * read_sentences_value. The text and value readers must give equal records for good input, but
 * their messages differ for some bad input. Member order, number form and message wording are all
 * compared, so changing them breaks tests here.
 */
#include "tvrl_binder/model_timeline.hpp"

#include <gtest/gtest.h>

namespace tvrl_binder::model {
namespace {

const std::string kHash(64, 'a');

// The numbers fit together: 300 lead-in + 1620 audio + 700 tail = 2620 ms, and 2620 ms at 30 fps
// is 78.6 frames, rounded up to 79. The event starts at frame 9, which is 300 ms, the end of the
// lead-in. Other tests search the written text for pieces such as "fps":30, so a value changed
// here must be changed there too.
Timeline sample() {
  Timeline t;
  t.schema_version = "1.1";
  t.slide_index = 1;
  t.fps = 30;
  t.duration_ms = 2620;
  t.duration_frames = 79;
  t.lead_in_ms = 300;
  t.tail_ms = 700;
  // The empty optional at the end is left out of the JSON, not written as null;
  // CompactAndOptionalMembers checks this.
  t.audio = AudioInfo{"cache/audio/en/slide_001.wav", 1620, Confidence::Low, std::nullopt};
  t.events = {FrameEvent{0, ActionType::CameraOverview, 9, 54, "camera", 0, ResolvedFrom::Override,
                         std::nullopt}};
  t.speech = {Sentence{0, 780, "Hello world.", {Word{"Hello", 0, 360}}}};
  t.subtitles = Subtitles{true, SubtitleMode::Line,
                          {Cue{300, 1260, {"Hello world."}, std::vector<EmphasisPair>{{8, 17}}}}};
  t.inputs = TimelineInputs{kHash, kHash, Confidence::Low, kHash, kHash, TtsEngine::Kokoro,
                            "1:kokoro:af", 2, 3};
  return t;
}

TEST(TimelineJson, PrettyLayout) {
  // The indentation inside the raw string is data: two spaces per level, each list element on its
  // own line, even the two numbers of an emphasis pair, and no newline at the end. The literal is
  // closed and reopened around kHash, so reformatting it fails the test.
  const std::string expected = R"({
  "schema_version": "1.1",
  "slide_index": 1,
  "fps": 30,
  "duration_ms": 2620,
  "duration_frames": 79,
  "lead_in_ms": 300,
  "tail_ms": 700,
  "audio": {
    "file": "cache/audio/en/slide_001.wav",
    "duration_ms": 1620,
    "timing_confidence": "low"
  },
  "events": [
    {
      "action_index": 0,
      "type": "camera_overview",
      "start_frame": 9,
      "end_frame": 54,
      "track": "camera",
      "group": 0,
      "resolved_from": "override"
    }
  ],
  "speech": [
    {
      "start_ms": 0,
      "end_ms": 780,
      "text": "Hello world.",
      "words": [
        {
          "text": "Hello",
          "start_ms": 0,
          "end_ms": 360
        }
      ]
    }
  ],
  "subtitles": {
    "enabled": true,
    "mode": "line",
    "cues": [
      {
        "start_ms": 300,
        "end_ms": 1260,
        "lines": [
          "Hello world."
        ],
        "emphasis": [
          [
            8,
            17
          ]
        ]
      }
    ]
  },
  "inputs": {
    "story_hash": ")" + kHash + R"(",
    "speech_hash": ")" + kHash + R"(",
    "speech_confidence": "low",
    "storyboard_hash": ")" + kHash + R"(",
    "audio_hash": ")" + kHash + R"(",
    "tts_engine": "kokoro",
    "engine_version": "1:kokoro:af",
    "synthesis_revision": 2,
    "timeline_revision": 3
  }
})";
  EXPECT_EQ(sample().to_json_pretty(), expected);
}

TEST(TimelineJson, CompactAndOptionalMembers) {
  Timeline t = sample();
  // In the sample, the only strings containing a space are the "Hello world." texts in speech and
  // in the cue. With both lists empty, a space or newline found below can come only from the
  // layout.
  t.events.clear();
  t.speech.clear();
  t.subtitles.cues.clear();
  const std::string compact = t.to_json_compact();
  EXPECT_EQ(compact.find_first_of(" \n"), std::string::npos);
  // Empty lists keep their key and are written as [], unlike the unset optionals checked next,
  // which leave no key at all.
  EXPECT_NE(compact.find(R"("events":[],"speech":[],"subtitles":{"enabled":true,"mode":"line","cues":[]})"),
            std::string::npos);
  EXPECT_EQ(compact.find("transition"), std::string::npos);
  EXPECT_EQ(compact.find("shifted"), std::string::npos);
  EXPECT_EQ(compact.find("silence_trimmed"), std::string::npos);
  // The pretty form also keeps an empty list on one line instead of splitting the brackets.
  EXPECT_NE(t.to_json_pretty().find("\"events\": [],\n"), std::string::npos);

  // Once set, the transition must appear between tail_ms and audio, not at the end of the record.
  t.transition = TimelineTransition{TransitionEffect::Push, TransitionParam::Left, 700, 350, 350};
  EXPECT_NE(t.to_json_compact().find(
                R"("tail_ms":700,"transition":{"effect":"push","param":"left","duration_ms":700,)"
                R"("before_ms":350,"after_ms":350},"audio")"),
            std::string::npos);
}

TEST(TimelineJson, TextEscapes) {
  Timeline t = sample();
  t.subtitles.cues[0].lines = {"字幕\n\t\"\\/\x7f\x01"};
  EXPECT_NE(t.to_json_compact().find(R"("字幕\n\t\"\\/)" "\x7f" R"(\u0001")"), std::string::npos);
}

TEST(TimelineJson, RoundTripsBytes) {
  Timeline t = sample();
  t.transition = TimelineTransition{TransitionEffect::Dip, TransitionParam::Black, 701, 350, 351};
  // A set false is not the same as unset: the record read back equals t only if the key is
  // written.
  t.events[0].shifted = false;
  t.audio.silence_trimmed = true;
  // An emphasis list that is present but empty must survive as [], which the search after the
  // round trip confirms.
  t.subtitles.cues.push_back(Cue{1260, 2060, {"a", "b"}, std::vector<EmphasisPair>{}});
  const std::string text = t.to_json_pretty();
  auto back = read_timeline(text);
  ASSERT_TRUE(back.ok()) << back.error().message;
  EXPECT_EQ(*back, t);
  EXPECT_EQ(back->to_json_pretty(), text);
  EXPECT_NE(text.find("\"emphasis\": []"), std::string::npos);

  // nlohmann::json keeps object keys sorted, so this also shows that reading does not depend on
  // the written member order.
  auto from_value = read_timeline_value(nlohmann::json::parse(text));
  ASSERT_TRUE(from_value.ok()) << from_value.error().message;
  EXPECT_EQ(*from_value, t);
  // JSON whitespace around the record is accepted; StrictReading shows that other trailing
  // characters are not.
  EXPECT_TRUE(read_timeline("\n\n" + text + "\n \t\r\n").ok());
}

// Replaces the first occurrence of `from` in the sample's compact form.
std::string edited(const std::string& from, const std::string& to) {
  std::string s = sample().to_json_compact();
  const auto at = s.find(from);
  // If `from` is not found, the failure is recorded here and the text comes back unedited. EXPECT
  // is needed because ASSERT cannot be used in a function that returns a value.
  EXPECT_NE(at, std::string::npos) << from;
  if (at != std::string::npos) s.replace(at, from.size(), to);
  return s;
}

TEST(TimelineJson, StrictReading) {
  struct Case {
    std::string text;
    std::string message_start;
  };
  const Case cases[] = {
      {edited(R"("slide_index":1)", R"("slide_index":4294967296)"),
       "invalid value: integer `4294967296`, expected u32"},
      {edited(R"("slide_index":1)", R"("slide_index":-1)"),
       "invalid value: integer `-1`, expected u32"},
      {edited(R"("slide_index":1)", R"("slide_index":30.5)"),
       "invalid type: floating point `30.5`, expected u32"},
      {edited(R"("fps":30)", R"("fps":3e1)"), "invalid type: floating point `30.0`, expected u32"},
      {edited(R"("fps":30)", R"("fps":30.0)"), "invalid type: floating point `30.0`, expected u32"},
      {edited(R"("fps":30)", R"("fps":"30")"), "invalid type: string \"30\", expected u32"},
      {edited(R"("fps":30)", R"("fps":null)"), "invalid type: null, expected u32"},
      {edited(R"("fps":30,)", ""), "missing field `fps`"},
      {edited(R"("fps":30)", R"("fps":30,"zeta":1)"),
       "unknown field `zeta`, expected one of `schema_version`, `slide_index`, `fps`, "
       "`duration_ms`, `duration_frames`, `lead_in_ms`, `tail_ms`, `transition`, `audio`, "
       "`events`, `speech`, `subtitles`, `inputs`"},
      {edited(R"("fps":30)", R"("fps":30,"fps":30)"), "duplicate field `fps`"},
      {edited(R"("end_ms":360)", R"("end_ms":360,"x":1)"),
       "unknown field `x`, expected one of `text`, `start_ms`, `end_ms`"},
      {edited(R"("timing_confidence":"low")", R"("timing_confidence":"Low")"),
       "unknown variant `Low`, expected `high` or `low`"},
      {edited(R"("speech_confidence":"low")", R"("speech_confidence":"LOW")"),
       "unknown variant `LOW`, expected `high` or `low`"},
      {edited(R"("mode":"line")", R"("mode":"Line")"),
       "unknown variant `Line`, expected `line` or `word`"},
      {edited(R"("mode":"line")", R"("mode":1)"), "expected value"},
      {edited(R"("enabled":true)", R"("enabled":1)"), "invalid type: integer `1`, expected a boolean"},
      {edited(R"("lines":["Hello world."])", R"("lines":"x")"),
       "invalid type: string \"x\", expected a sequence"},
      {edited(R"([[8,17]])", R"([[8]])"), "invalid length 1, expected an array of length 2"},
      {edited(R"([[8,17]])", R"([[8,17,20]])"), "trailing characters"},
      {edited(R"("audio":{)", R"("audio":[],"x":{)"),
       "invalid type: sequence, expected struct AudioInfo"},
      {sample().to_json_compact() + "x", "trailing characters at line 1 column "},
      {"\n" + sample().to_json_compact() + "\n}", "trailing characters at line 3 column 1"},
      {"[]", "invalid type: sequence, expected struct Timeline"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto r = read_timeline(c.text);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message.substr(0, c.message_start.size()), c.message_start);
    // The position is required in the message except in the duplicate field case.
    if (!c.message_start.empty() && c.message_start != "duplicate field `fps`") {
      EXPECT_NE(r.error().message.find(" at line "), std::string::npos)
          << r.error().message;
    }
  }
}

TEST(TimelineJson, MissingReportedAfterPresentMembers) {
  // The wrong type of a later member wins over a missing earlier one.
  std::string text = edited(R"("fps":30,)", "");
  // 13 is the length of "tail_ms":700 with its quotes, so the whole member is replaced.
  text.replace(text.find(R"("tail_ms":700)"), 13, R"("tail_ms":"x")");
  auto r = read_timeline(text);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message.substr(0, 16), "invalid type: st");
}

// Sorted keys put audio before zeta, so the wrong type is reported and the unknown field is not
// reached. The message is compared whole: errors from parsed values carry no position.
TEST(TimelineJson, ReadingParsedValuesUsesKeyOrder) {
  nlohmann::json v = nlohmann::json::parse(sample().to_json_compact());
  v["zeta"] = 1;
  v["audio"] = 5;
  auto r = read_timeline_value(v);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message, "invalid type: integer `5`, expected struct AudioInfo");

  v = nlohmann::json::parse(sample().to_json_compact());
  // The same fault in text gives "expected value", and a three-number pair gives "trailing
  // characters"; the two readers word these differently.
  v["subtitles"]["mode"] = 1;
  EXPECT_EQ(read_timeline_value(v).error().message, "invalid type: integer `1`, expected string or map");
  v = nlohmann::json::parse(sample().to_json_compact());
  v["subtitles"]["cues"][0]["emphasis"][0] = {8, 17, 20};
  EXPECT_EQ(read_timeline_value(v).error().message,
            "invalid length 3, expected fewer elements in array");
  v = nlohmann::json::parse(sample().to_json_compact());
  // Null counts as unset for the optional transition, whereas a null fps is an error.
  v["transition"] = nullptr;
  auto ok = read_timeline_value(v);
  ASSERT_TRUE(ok.ok());
  EXPECT_FALSE(ok->transition);
}

TEST(TimelineJson, SpeechListAloneReadsAsInsideTheRecord) {
  const Timeline t = sample();
  auto ok = read_sentences_value(t.to_json_value()["speech"]);
  ASSERT_TRUE(ok);
  EXPECT_EQ(*ok, t.speech);
  auto plain = read_sentences_value(nlohmann::json::parse(t.to_json_compact())["speech"]);
  ASSERT_TRUE(plain);
  EXPECT_EQ(*plain, t.speech);

  // These cases check only that reading fails, not the reason. Apart from the first, each is a
  // one-sentence list with a single fault, so the list reader must be as strict as the full one.
  struct Case {
    const char* name;
    const char* json;
  } bad[] = {
      {"not a list", R"({"start_ms":0})"},
      {"a missing field", R"([{"start_ms":0,"end_ms":1,"text":"a"}])"},
      {"an unknown field", R"([{"start_ms":0,"end_ms":1,"text":"a","words":[],"x":1}])"},
      {"a negative time", R"([{"start_ms":-1,"end_ms":1,"text":"a","words":[]}])"},
      {"a time beyond 32 bits", R"([{"start_ms":4294967296,"end_ms":1,"text":"a","words":[]}])"},
      {"a word of the wrong type", R"([{"start_ms":0,"end_ms":1,"text":"a","words":["a"]}])"},
  };
  for (const auto& c : bad) {
    SCOPED_TRACE(c.name);
    EXPECT_FALSE(read_sentences_value(nlohmann::ordered_json::parse(c.json)));
  }
  // An empty list is a successful result, distinct from a failure.
  EXPECT_EQ(read_sentences_value(nlohmann::json::array()).value(), std::vector<Sentence>{});
}

}  // namespace
}  // namespace tvrl_binder::model
