/*
 * Runs the voice, audition and synthesis commands against project folders on disk and checks both
 * their answers and what they leave behind. Each test builds an OpenDeck, passes its state to the
 * commands, then looks at project.json, the open store or the audio and timeline files. put_audio
 * and kept work as a pair: the first fills both languages with placeholder files, the second tells
 * which slides still count as voiced after a change. Failures are compared by code, message key
 * and detail together.
 */
#include "commands/voice_commands.hpp"

#include <gtest/gtest.h>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "tvrl_base/fs.hpp"

#include "support/open_project.hpp"

namespace tavrel::commands {
namespace {

namespace fs = std::filesystem;
using tavrel::testing::OpenDeck;
using tavrel::testing::OpenSlide;
using tvrl_base::json::compact;
using tvrl_binder::story::Lang;

// Uses EXPECT rather than ASSERT, so one run reports every field that differs.
void expect_error(const AppError& e, const std::string& code, const std::string& key,
                  const std::string& detail) {
  EXPECT_EQ(e.code, code);
  EXPECT_EQ(e.message_key, key);
  EXPECT_EQ(e.detail, detail);
}

// Stand-in audio and timeline files for every slide in English and Japanese.
void put_audio(const OpenDeck& p, std::uint32_t slides) {
  // An ASSERT here ends just this helper: the test is marked failed, but its caller carries on.
  for (Lang lang : {Lang::En, Lang::Ja}) {
    for (std::uint32_t s = 1; s <= slides; ++s) {
      fs::create_directories(p.audio(lang, s).parent_path());
      fs::create_directories(p.timeline(lang, s).parent_path());
      ASSERT_TRUE(tvrl_base::write_file_atomic(p.audio(lang, s), "RIFF"));
      ASSERT_TRUE(tvrl_base::write_file_atomic(p.timeline(lang, s), "{}"));
    }
  }
}

// Which slides still have both files, per language.
std::vector<std::uint32_t> kept(const OpenDeck& p, Lang lang, std::uint32_t slides) {
  // Slide numbers come out in ascending order, so the result can be compared with a plain list:
  // three slides with the second one's files gone give {1, 3}.
  std::vector<std::uint32_t> out;
  for (std::uint32_t s = 1; s <= slides; ++s) {
    if (p.voiced(lang, s)) out.push_back(s);
  }
  return out;
}

// Read from disk and not from the open store, so it shows what was really saved.
std::string project_json(const OpenDeck& p) { return tvrl_base::read_file(p.root / "project.json").value(); }

TEST(VoiceCommands, LanguageIsCheckedFirst) {
  OpenDeck p(std::vector<OpenSlide>(2));
  const std::string before = project_json(p);
  // Upper case, a full word, no text and a region suffix are all refused, and the refused text
  // comes back unchanged as the error's detail.
  for (const char* lang : {"EN", "english", "", "en-US"}) {
    SCOPED_TRACE(lang);
    // An unknown project too: the language check comes before the project step.
    for (const std::string& id : {p.id, std::string("nope")}) {
      std::vector<AppError> errors;
      errors.push_back(voice_set(p.state(), id, lang, "kokoro:af_bella", std::nullopt).error());
      errors.push_back(voice_set_all(p.state(), id, lang, "kokoro:af_bella").error());
      errors.push_back(voice_catalog(p.state(), id, lang).error());
      errors.push_back(voice_audition(p.state(), id, lang, "kokoro:af_bella", std::nullopt).error());
      for (const AppError& e : errors) expect_error(e, "E402", "error.lang.missing", lang);
    }
  }
  // Compared after all the refused calls, to show that none of them wrote to the project.
  EXPECT_EQ(project_json(p), before);
  // Spaces around the tag are accepted although "EN" is not. With no slide given, the call sets
  // the voice of the whole deck.
  ASSERT_TRUE(voice_set(p.state(), p.id, " en ", "kokoro:af_bella", std::nullopt));
  EXPECT_EQ(p.with_store([](auto& s) { return s.meta().settings.voice_id; }), "kokoro:af_bella");
}

TEST(VoiceCommands, CatalogOfEachLanguage) {
  OpenDeck p(std::vector<OpenSlide>(1));
  auto en = voice_catalog(p.state(), p.id, "en");
  ASSERT_TRUE(en) << en.error().text();
  const auto j = tavrel::voice::to_json(*en);
  // The voice is searched for by its exact JSON, so its place in the list does not matter. An
  // English voice has a null credit.
  bool heart = false;
  for (const auto& o : j["options"])
    heart = heart || compact(o) == R"({"id":"kokoro:af_heart","label":"af_heart","credit":null})";
  EXPECT_TRUE(heart) << compact(j);
  std::vector<std::string> keys;
  for (const auto& [k, v] : j.items()) keys.push_back(k);
  // Comparing lists pins the order of the keys as well as their names.
  EXPECT_EQ(keys, (std::vector<std::string>{"options", "current", "auto", "overrides"}));

  auto ja = voice_catalog(p.state(), p.id, "ja");
  ASSERT_TRUE(ja) << ja.error().text();
  // Without this check an empty catalog would pass the loop below.
  ASSERT_FALSE(ja->options.empty());
  for (const auto& o : ja->options) {
    SCOPED_TRACE(o.id);
    ASSERT_TRUE(o.credit.has_value());
    // rfind with position 0 is a prefix test; the rest of the credit may vary by voice.
    EXPECT_EQ(o.credit->rfind("VOICEVOX:", 0), 0u);
  }
}

// Each case starts from deck voice af_sky, with am_adam on slide 1, af_nicole on slide 2 and
// nothing on slide 3. An empty id on slide 2 removes its entry and its English files, leaving 1
// and 3. A new deck voice drops the English audio of all three slides, even of those with a voice
// of their own. Slide 99 is stored but costs no audio.
TEST(VoiceCommands, SettingVoicesDeletesAudioOfTheLanguageOnly) {
  struct Case {
    const char* name;
    // No value means the deck voice; not used when `all` is set.
    std::optional<std::uint32_t> slide;
    std::string voice;
    // Calls voice_set_all, which also clears the voices chosen for single slides.
    bool all;
    std::string deck_voice;
    // Keyed by the slide number as text, as project.json stores it.
    std::map<std::string, std::string> slide_voices;
    std::vector<std::uint32_t> english_kept;
  } cases[] = {
      {"one slide, empty id", 2, "", false, "kokoro:af_sky", {{"1", "kokoro:am_adam"}}, {1, 3}},
      {"one slide, a voice",
       1,
       "kokoro:af_bella",
       false,
       "kokoro:af_sky",
       {{"1", "kokoro:af_bella"}, {"2", "kokoro:af_nicole"}},
       {2, 3}},
      {"the deck",
       std::nullopt,
       "kokoro:af_bella",
       false,
       "kokoro:af_bella",
       {{"1", "kokoro:am_adam"}, {"2", "kokoro:af_nicole"}},
       {}},
      {"a slide beyond the deck",
       99,
       "kokoro:af_bella",
       false,
       "kokoro:af_sky",
       {{"1", "kokoro:am_adam"}, {"2", "kokoro:af_nicole"}, {"99", "kokoro:af_bella"}},
       {1, 2, 3}},
      {"all", std::nullopt, "kokoro:af_bella", true, "kokoro:af_bella", {}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new deck for each case, since every case changes settings and may delete files.
    OpenDeck p(std::vector<OpenSlide>(3));
    ASSERT_TRUE(p.with_store([](auto& s) {
      s.meta().settings.voice_id = "kokoro:af_sky";
      s.meta().settings.slide_voices = {{"1", "kokoro:am_adam"}, {"2", "kokoro:af_nicole"}};
      return s.write_meta();
    }));
    put_audio(p, 3);
    auto done = c.all ? voice_set_all(p.state(), p.id, "en", c.voice)
                      : voice_set(p.state(), p.id, "en", c.voice, c.slide);
    ASSERT_TRUE(done) << done.error().text();
    // What project.json now says.
    auto meta = tvrl_project::model::parse_project_meta(project_json(p));
    ASSERT_TRUE(meta);
    EXPECT_EQ(meta->settings.voice_id, c.deck_voice);
    EXPECT_EQ(meta->settings.slide_voices, c.slide_voices);
    EXPECT_EQ(kept(p, Lang::En, 3), c.english_kept);
    // The Japanese files must survive in every case, as only the English voice changed.
    EXPECT_EQ(kept(p, Lang::Ja, 3), (std::vector<std::uint32_t>{1, 2, 3}));
  }
}

// An audition takes the voice from the given id or, failing that, from the project; the text is
// the slide's narration if a slide is named and the sample sentence if not.
TEST(VoiceCommands, AuditionChoosesVoiceAndText) {
  OpenDeck p({{false, "First slide narration."}, {false, "Second slide narration."}});
  ASSERT_TRUE(p.with_store([](auto& s) {
    s.meta().settings.slide_voices = {{"1", "kokoro:af_nicole"}};
    return s.write_meta();
  }));
  struct Case {
    const char* name;
    std::string project;
    std::string voice;
    std::optional<std::uint32_t> slide;
    // The answer carries the voice without its engine prefix: "kokoro:am_adam" is heard as
    // "am_adam".
    std::string heard_voice;
    std::string text;
  } cases[] = {
      {"a voice id needs no open project", "nope", "kokoro:am_adam", std::nullopt, "am_adam",
       std::string(tavrel::voice::sample_sentence(Lang::En))},
      {"no voice id: slide 1's voice", p.id, "", std::nullopt, "af_nicole",
       std::string(tavrel::voice::sample_sentence(Lang::En))},
      {"a slide's own text", p.id, "kokoro:am_adam", 2, "am_adam", "Second slide narration."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto heard = voice_audition(p.state(), c.project, "en", c.voice, c.slide);
    ASSERT_TRUE(heard) << heard.error().text();
    EXPECT_EQ(heard->audio_url.rfind("data:audio/wav;base64,", 0), 0u);
    // The prefix alone has 22 characters, so this shows that data follows it.
    EXPECT_GT(heard->audio_url.size(), 100u);
    EXPECT_EQ(heard->voice, c.heard_voice);
    EXPECT_EQ(heard->sample_text, c.text);
  }
  // Auditions must not leave files in the project's audio cache.
  EXPECT_FALSE(fs::exists(p.root / "cache" / "audio"));
  // Without a voice id the project has to supply one, so the unknown project that was accepted
  // above is an error here.
  auto closed = voice_audition(p.state(), "nope", "en", "", std::nullopt);
  ASSERT_FALSE(closed);
  expect_error(closed.error(), "E402", "error.project.not_found", "project_id=nope");
}

TEST(VoiceCommands, SynthesizeAndStaleAudio) {
  OpenDeck p(std::vector<OpenSlide>(3));
  auto stale = project_audio_state(p.state(), p.id, std::nullopt);
  ASSERT_TRUE(stale) << stale.error().text();
  // Nothing has been synthesized yet, so every slide is stale.
  EXPECT_EQ(*stale, (std::vector<std::uint32_t>{1, 2, 3}));
  // The requested list is sorted, freed of duplicates and cut to the deck: {3, 1, 3, 42} gives {1,
  // 3}.
  EXPECT_EQ(*project_audio_state(p.state(), p.id, std::vector<std::uint32_t>{3, 1, 3, 42}),
            (std::vector<std::uint32_t>{1, 3}));

  auto voiced = project_synthesize(p.state(), p.id, 1);
  ASSERT_TRUE(voiced) << voiced.error().text();
  std::vector<std::string> keys;
  const auto answer = tavrel::synthesize::to_json(*voiced);
  for (const auto& [k, v] : answer.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"slide", "lang", "audio_url", "timeline", "synth_ms", "voice"}));
  EXPECT_EQ(voiced->slide, 1u);
  EXPECT_EQ(voiced->lang, Lang::En);
  // The deck voice was pinned first.
  EXPECT_FALSE(p.with_store([](auto& s) { return s.meta().settings.voice_id; }).empty());
  EXPECT_EQ(*project_audio_state(p.state(), p.id, std::nullopt), (std::vector<std::uint32_t>{2, 3}));

  // Taken before the second call: an unchanged time shows that the existing audio was reused and
  // not written again.
  const auto mtime = fs::last_write_time(p.audio(Lang::En, 1));
  ASSERT_TRUE(project_synthesize(p.state(), p.id, 1));
  EXPECT_EQ(fs::last_write_time(p.audio(Lang::En, 1)), mtime);

  // The timeline file stays, yet the slide is stale again once its audio is gone.
  fs::remove(p.audio(Lang::En, 1));
  EXPECT_EQ(*project_audio_state(p.state(), p.id, std::nullopt), (std::vector<std::uint32_t>{1, 2, 3}));

  // The demo project has a workspace but no store.
  auto demo = project_synthesize(p.state(), "demo", 1);
  ASSERT_FALSE(demo);
  expect_error(demo.error(), "E402", "error.project.not_found", "project_id=demo");
  auto demo_state = project_audio_state(p.state(), "demo", std::nullopt);
  ASSERT_TRUE(demo_state);
  // The same project that synthesis refuses answers this query with an empty list and no error.
  EXPECT_TRUE(demo_state->empty());
  auto missing = project_synthesize(p.state(), p.id, 9);
  ASSERT_FALSE(missing);
  expect_error(missing.error(), "E402", "error.ir.slide_not_found", "slide=9");
}

}  // namespace
}  // namespace tavrel::commands
