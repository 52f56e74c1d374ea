/*
 * Tests how a slide's narration becomes stored audio and a timeline. The first group resolves
 * voice ids against opened Kokoro and VOICEVOX engines, the second drives SynthesisSession and the
 * model slot it holds while it lives, and the last voices slides of temporary projects and checks
 * which stored files are reused, re-timed or replaced. Tests that open an engine build a SpeechEnv
 * first, because models and libraries are found through the variables it sets. Files are told
 * apart by inode number, so a replaced file shows even when its bytes are equal.
 */
#include "tvrl_voicing/synthesize.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>

#include "tvrl_base/fs.hpp"
#include "tvrl_base/hash.hpp"
#include "tvrl_binder/estimate.hpp"
#include "tvrl_g2p/zh/phonemize.hpp"
#include "tvrl_host/model_slot.hpp"
#include "tvrl_tts/wav.hpp"

#include "support/deck_builder.hpp"
#include "support/voice_fixture.hpp"

namespace tavrel::synthesize {
namespace {

namespace fs = std::filesystem;
using tavrel::synthesize::testing::SpeakerDef;
using tavrel::synthesize::testing::SpeechEnv;

// Fills spoken.text directly, without the body analysis that slide_input runs, so a directive in
// the text would not be parsed. The three hashes are one constant and cannot tell two texts apart,
// which is enough for the voice-picking tests, where no stored audio is compared.
SynthesisInput input(Lang lang, std::string text) {
  SynthesisInput in;
  in.spoken.text = std::move(text);
  in.lang = lang;
  in.slide = 1;
  in.story_hash = in.storyboard_hash = in.speech_hash = std::string(64, '0');
  return in;
}

void expect_voice_error(const AppError& e) {
  EXPECT_EQ(e.code, "E403");
  EXPECT_EQ(e.message_key, "error.tts.voice");
  EXPECT_EQ(e.detail, "");
}

// The flag picks the engine: true for English, false for Chinese. ASSERT macros need a function
// that returns void, so a failed open is recorded with EXPECT and its text is printed.
tvrl_tts::kokoro::Kokoro open_kokoro(const SpeechEnv& env, bool english) {
  auto k = tvrl_tts::kokoro::Kokoro::open(english, env.models(), std::nullopt);
  EXPECT_TRUE(k) << (k ? "" : k.error().display());
  return std::move(k).value();
}

tvrl_voicevox::Voicevox open_voicevox(const SpeechEnv& env) {
  auto v = tvrl_voicevox::Voicevox::open(
      tvrl_voicevox::Paths::product(tvrl_voicevox::testing::core_dir(), env.models()), 0);
  EXPECT_TRUE(v) << (v ? "" : v.error().display());
  return std::move(v).value();
}

// The cases walk down one chain. A name the engine lists is used as it stands; any other id gives
// way to the language's default, which depends on the text: "Revenue rose." contains the keyword
// "revenue" once lowered, so am_adam is expected instead of af_heart. For Japanese auto_voice_id
// gives a vv: id, which is no Kokoro voice, so the engine's first voice is left.
TEST(SynthesizeVoice, KokoroNamesFallBackToTheLanguageDefault) {
  SpeechEnv env;
  const auto english = open_kokoro(env, true);
  const auto chinese = open_kokoro(env, false);
  struct Case {
    const char* name;
    const tvrl_tts::kokoro::Kokoro* engine;
    Lang lang;
    std::string text;
    std::string id;
    std::string voice;
  } cases[] = {
      {"a listed voice", &english, Lang::En, "Hello.", "kokoro:af_nicole", "af_nicole"},
      {"prefix alone", &english, Lang::En, "Hello.", "kokoro:", "af_heart"},
      {"business text picks the business default", &english, Lang::En, "Revenue rose.", "kokoro:", "am_adam"},
      {"a VOICEVOX id on English", &english, Lang::En, "Hello.", "vv:3", "af_heart"},
      {"an unknown name", &english, Lang::En, "Hello.", "kokoro:nobody", "af_heart"},
      {"an empty id", &english, Lang::En, "Hello.", "", "af_heart"},
      {"an English voice on the Chinese engine", &chinese, Lang::Zh, "你好。", "kokoro:af_heart", "zf_001"},
      {"Chinese business text", &chinese, Lang::Zh, "营收增长。", "", "zm_009"},
      {"no default for Japanese: the first voice", &english, Lang::Ja, "こんにちは", "vv:2", "af_heart"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto voice = kokoro_voice(*c.engine, input(c.lang, c.text), c.id);
    ASSERT_TRUE(voice);
    EXPECT_EQ(*voice, c.voice);
  }
}

TEST(SynthesizeVoice, KokoroWithoutVoicesFails) {
  SpeechEnv env;
  // Overwrites the voices file with a readable archive whose one entry is not a voice. It has to
  // happen before the engine opens; opening must still succeed, and the error is expected from the
  // voice lookup alone.
  tvrl_pptx::testing::ZipBuilder()
      .add("readme.txt", "no voices")
      .write(env.models() / "kokoro" / "voices-v1.0.bin");
  const auto english = open_kokoro(env, true);
  auto voice = kokoro_voice(english, input(Lang::En, "Hello."), "kokoro:af_heart");
  ASSERT_FALSE(voice);
  expect_voice_error(voice.error());
}

// The default speaker second, so the first exposed speaker can be told apart.
std::vector<SpeakerDef> speakers_default_second() {
  // The third speaker lists あまあま (15) before 通常 (14), so choosing the calm style can be told apart
  // from choosing the first one, and the calm style is recognised there without the name ノーマル.
  return {
      {"1a17ca16-7ee5-4ea5-b191-2f02ace24d21", {{12, "ノーマル", "talk"}, {13, "セクシー", "talk"}}},
      {tavrel::synthesize::testing::kDefaultSpeaker, {{2, "ノーマル", "talk"}, {3, "喜び", "talk"}}},
      {"8eaad775-3119-417e-8cf4-2a10bfd592c8", {{15, "あまあま", "talk"}, {14, "通常", "talk"}}},
  };
}

// What follows "vv:" decides the path. A known style number is taken directly, also with a plus
// sign. 999999 reads as a number but no style has it, so the default speaker's calm style 2 is
// expected. 99999999999 does not fit in 32 bits, and like "+", "-2", nothing at all or a Kokoro id
// it leads to the first speaker's calm style 12. A speaker's uuid gives that speaker's calm style,
// 14 for the third one.
TEST(SynthesizeVoice, VoicevoxIdsFallBackToACalmStyle) {
  SpeechEnv env(speakers_default_second());
  const auto engine = open_voicevox(env);
  struct Case {
    std::string id;
    VoicevoxStyle style;
  } cases[] = {
      {"vv:3", {3, "玄野武宏:喜び"}},
      {"vv:+13", {13, "剣崎雌雄:セクシー"}},
      {"vv:999999", {2, "玄野武宏:ノーマル"}},
      {"vv:99999999999", {12, "剣崎雌雄:ノーマル"}},
      {"vv:+", {12, "剣崎雌雄:ノーマル"}},
      {"vv:", {12, "剣崎雌雄:ノーマル"}},
      {"", {12, "剣崎雌雄:ノーマル"}},
      {"kokoro:af_heart", {12, "剣崎雌雄:ノーマル"}},
      {"vv:8eaad775-3119-417e-8cf4-2a10bfd592c8", {14, "冥鳴ひまり:通常"}},
      {"vv:c30dc15a-0992-4f8d-8bb8-ad3b314e6a6f", {2, "玄野武宏:ノーマル"}},
      {"vv:-2", {12, "剣崎雌雄:ノーマル"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    auto style = voicevox_style(engine, input(Lang::Ja, "今日は"), c.id);
    ASSERT_TRUE(style);
    EXPECT_EQ(*style, c.style);
  }
}

// The unknown number 999999 would go to the default speaker, but that speaker is not installed, so
// the first speaker's calm style 14 is the last resort.
TEST(SynthesizeVoice, VoicevoxWithoutTheDefaultSpeaker) {
  SpeechEnv env({{"8eaad775-3119-417e-8cf4-2a10bfd592c8", {{14, "ノーマル", "talk"}}}});
  const auto engine = open_voicevox(env);
  auto style = voicevox_style(engine, input(Lang::Ja, ""), "vv:999999");
  ASSERT_TRUE(style);
  EXPECT_EQ(*style, (VoicevoxStyle{14, "冥鳴ひまり:ノーマル"}));
}

// Both speakers offer style 2, so the number alone does not say whose name to show. The label must
// come from the speaker listed first, even though the other one is the default speaker.
TEST(SynthesizeVoice, VoicevoxSharedStyleIsLabelledWithTheFirstSpeaker) {
  SpeechEnv env({{"1a17ca16-7ee5-4ea5-b191-2f02ace24d21", {{2, "ノーマル", "talk"}}},
                 {tavrel::synthesize::testing::kDefaultSpeaker, {{2, "ノーマル", "talk"}}}});
  const auto engine = open_voicevox(env);
  auto style = voicevox_style(engine, input(Lang::Ja, ""), "vv:2");
  ASSERT_TRUE(style);
  EXPECT_EQ(*style, (VoicevoxStyle{2, "剣崎雌雄:ノーマル"}));
}

// In the second case the default speaker does have a talk style, 2. The id names a speaker that
// can only sing, and the request must fail instead of moving on to that other speaker.
TEST(SynthesizeVoice, VoicevoxWithoutStylesFails) {
  struct Case {
    const char* name;
    std::vector<SpeakerDef> speakers;
  } cases[] = {
      {"no speaker", {}},
      {"a first speaker with only singing styles",
       {{"1a17ca16-7ee5-4ea5-b191-2f02ace24d21", {{7, "歌", "sing"}}},
        {tavrel::synthesize::testing::kDefaultSpeaker, {{2, "ノーマル", "talk"}}}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SpeechEnv env(c.speakers);
    const auto engine = open_voicevox(env);
    auto style = voicevox_style(engine, input(Lang::Ja, ""), "vv:1a17ca16-7ee5-4ea5-b191-2f02ace24d21");
    ASSERT_FALSE(style);
    expect_voice_error(style.error());
  }
}

// ---- sessions ----

using namespace std::chrono_literals;
using tavrel::sidecars::testing::ScopedEnv;
using tavrel::synthesize::testing::slide_input;

constexpr const char* kEnglish =
    "Quarterly revenue grew steadily and customer retention reached ninety percent.";
constexpr const char* kChinese = "本季度营收稳步增长，客户续约率达到百分之九十。";
constexpr const char* kJapanese = "今期の売上は着実に増加し、顧客の継約率は九十パーセントに達しました。";

void expect_error(const AppError& e, const char* code, const char* key, const std::string& detail) {
  EXPECT_EQ(e.code, code);
  EXPECT_EQ(e.message_key, key);
  EXPECT_EQ(e.detail, detail);
}

// The session's engine, opened on first use; null (and a failure) when it does not open.
Engine* engine_of(SynthesisSession& session) {
  auto engine = session.engine();
  if (!engine) {
    ADD_FAILURE() << engine.error().text();
    return nullptr;
  }
  return *engine;
}

TEST(SynthesizeSession, BusySlotFailsWithoutDisturbingTheHolder) {
  SpeechEnv env;
  // The two flags order the threads. The main thread goes on only once the gate is taken,
  // otherwise its first open could win the gate and succeed; the holder keeps the gate until both
  // calls have run out of their 150 ms.
  std::atomic<bool> held{false};
  std::atomic<bool> release{false};
  std::thread holder([&] {
    std::lock_guard lock(tavrel::translate::MODEL_GATE);
    held = true;
    while (!release) std::this_thread::sleep_for(5ms);
  });
  while (!held) std::this_thread::sleep_for(1ms);
  auto session = SynthesisSession::open(slide_input(Lang::En, 1, kEnglish), 150ms);
  ASSERT_FALSE(session);
  expect_error(session.error(), "E404", "error.tts.busy", "model slot");
  auto wav = synthesize_wav(slide_input(Lang::En, 1, kEnglish), "kokoro:af_heart", 150ms);
  ASSERT_FALSE(wav);
  expect_error(wav.error(), "E404", "error.tts.busy", "model slot");
  EXPECT_FALSE(tavrel::translate::MODEL_GATE.try_lock());  // still held by the other thread
  release = true;
  holder.join();
  // Succeeds only if the two failed attempts left nothing locked and the holder has let go, which
  // the join above makes sure of.
  EXPECT_TRUE(SynthesisSession::open(slide_input(Lang::En, 1, kEnglish), 150ms));
}

TEST(SynthesizeSession, MissingModelsFolderFailsAndFreesTheSlot) {
  // XDG_DATA_HOME and HOME are cleared along with TVRL_MODELS, so that a models folder in the data
  // directory of whoever runs the test cannot be picked up instead.
  ScopedEnv models("TVRL_MODELS", std::nullopt);
  ScopedEnv xdg("XDG_DATA_HOME", std::nullopt);
  ScopedEnv home("HOME", std::nullopt);
  for (Lang lang : {Lang::En, Lang::Ja}) {
    auto session = SynthesisSession::open(slide_input(lang, 1, "x"), 0ms);
    ASSERT_FALSE(session);
    expect_error(session.error(), "E403", "error.models.missing", "");
    // With a wait of 0 ms this passes only if the failed open has already returned the slot. The
    // guard is a temporary that ends with the statement, so the next round of the loop finds the
    // slot free again.
    EXPECT_TRUE(tavrel::translate::model_guard_within(0ms));
  }
}

TEST(SynthesizeSession, EnginesByLanguage) {
  SpeechEnv env;
  env.drop_voicevox_libs();
  // Chinese and English never look for the VOICEVOX libraries.
  for (Lang lang : {Lang::Zh, Lang::En}) {
    auto session = SynthesisSession::open(slide_input(lang, 1, "x"), 0ms);
    ASSERT_TRUE(session) << session.error().text();
    EXPECT_EQ(session->engine_kind(), TtsEngine::Kokoro);
    EXPECT_EQ(session->engine_version(), "kokoro-v1");
  }
  auto ja = SynthesisSession::open(slide_input(Lang::Ja, 1, "x"), 0ms);
  ASSERT_FALSE(ja);
  // The detail names the part that is absent, here the runtime. With no models folder at all, the
  // same key comes with an empty detail.
  expect_error(ja.error(), "E403", "error.models.missing", "voicevox runtime");
  EXPECT_TRUE(tavrel::translate::model_guard_within(0ms));
}

TEST(SynthesizeSession, VoicevoxVersionComesFromTheCore) {
  SpeechEnv env;
  std::vector<std::string> versions;
  for (const char* v : {"0.16.0", "0.16.1"}) {
    // The version is set before each open and must show up in that session, so it cannot be cached
    // from the previous one. Each session ends with its round, which lets the next open with a
    // wait of 0 ms.
    env.core().set("VERSION", v);
    auto session = SynthesisSession::open(slide_input(Lang::Ja, 1, kJapanese), 0ms);
    ASSERT_TRUE(session) << session.error().text();
    EXPECT_EQ(session->engine_kind(), TtsEngine::Voicevox);
    versions.push_back(session->engine_version());
  }
  EXPECT_EQ(versions, (std::vector<std::string>{"0.16.0", "0.16.1"}));
}

// The stand-in's tone amplitude is the voice's constant times the speed.
std::int32_t peak(const std::string& wav) {
  // Skips the 44-byte WAV header and joins each byte pair low byte first: 0x34 0x12 gives 0x1234.
  // Going through unsigned char keeps a low byte above 0x7F from being sign-extended over the high
  // one. The absolute value is taken in 32 bits because that of -32768 does not fit in 16. An odd
  // byte at the end is ignored.
  std::int32_t best = 0;
  for (std::size_t i = 44; i + 1 < wav.size(); i += 2) {
    const auto v =
        static_cast<std::int16_t>(static_cast<std::uint16_t>(static_cast<unsigned char>(wav[i])) |
                                  static_cast<std::uint16_t>(static_cast<unsigned char>(wav[i + 1]) << 8));
    best = std::max(best, std::abs(static_cast<std::int32_t>(v)));
  }
  return best;
}

TEST(SynthesizeSession, SpeedDirectivesSetTheEngineRate) {
  SpeechEnv env;
  {
    // This session lives in a block of its own: the Japanese one below waits 0 ms for the slot and
    // can open only after this one has given it up.
    auto session = SynthesisSession::open(slide_input(Lang::En, 1, "x"), 0ms);
    ASSERT_TRUE(session);
    struct Case {
      const char* body;
      float rate;
    } cases[] = {{"Revenue grew.", 1.0f}, {"[speed: 1.4] Revenue grew.", 1.4f}};
    // At 1.4 the expected peak is 22937, from 0.5 x 1.4 x 32767 = 22936.9, so a rate that never
    // reached the engine would show as 16384.
    for (const auto& c : cases) {
      SCOPED_TRACE(c.body);
      auto out = engine_of(*session)->synthesize(slide_input(Lang::En, 1, c.body), "kokoro:af_heart");
      ASSERT_TRUE(out) << out.error().text();
      // 0.5 x the rate x 32767, rounded: 16384 at 1.0.
      EXPECT_EQ(peak(out->wav), static_cast<std::int32_t>(std::round(0.5f * c.rate * 32767.0f)));
      EXPECT_EQ(out->voice, "af_heart");
    }
  }

  auto vv = SynthesisSession::open(slide_input(Lang::Ja, 1, "x"), 0ms);
  ASSERT_TRUE(vv) << vv.error().text();
  // Drops what opening the engine logged, so that the count below covers this one synthesis.
  env.core().clear_log();
  auto out = engine_of(*vv)->synthesize(slide_input(Lang::Ja, 1, "[speed: 1.4] 今日は"), "vv:2");
  ASSERT_TRUE(out) << out.error().text();
  EXPECT_EQ(out->voice, "玄野武宏:ノーマル");
  const auto calls = env.core().calls("voicevox_synthesizer_synthesis style=2");
  ASSERT_EQ(calls.size(), 1u);
  // 1.4 has no exact float form; the nearest float is 1.3999999761..., so the query carries a
  // longer number and only its leading digits are matched.
  EXPECT_NE(calls[0].find("\"speedScale\":1.39999997"), std::string::npos) << calls[0];
}

TEST(SynthesizeSession, EngineFailuresAreValues) {
  SpeechEnv env;
  {
    auto session = SynthesisSession::open(slide_input(Lang::En, 1, "x"), 0ms);
    ASSERT_TRUE(session);
    // An engine can be handed a language it was not opened for, and has to answer with an error.
    // The detail is the wire name "ja", whereas the session's own language check answers with the
    // variant name, such as "Ja".
    auto ja = engine_of(*session)->synthesize(slide_input(Lang::Ja, 1, kJapanese), "kokoro:af_heart");
    ASSERT_FALSE(ja);
    expect_error(ja.error(), "E403", "error.tts.language", "ja");
    // Asked directly, the engine treats blank text as an error. synthesize_slide never gets that
    // far with such a body: it stores silence instead, as the silent-slide test shows.
    auto nothing = engine_of(*session)->synthesize(slide_input(Lang::En, 1, "   "), "kokoro:af_heart");
    ASSERT_FALSE(nothing);
    EXPECT_EQ(nothing.error().code, "E403");
    EXPECT_EQ(nothing.error().message_key, "error.tts.failed");
    EXPECT_NE(nothing.error().detail.find("input: "), std::string::npos);
    // Still usable.
    EXPECT_TRUE(engine_of(*session)->synthesize(slide_input(Lang::En, 1, kEnglish), "kokoro:af_heart"));
  }
  {
    auto session = SynthesisSession::open(slide_input(Lang::Ja, 1, "x"), 0ms);
    ASSERT_TRUE(session);
    for (const char* fail :
         {"voicevox_synthesizer_create_audio_query=7", "voicevox_synthesizer_synthesis=7"}) {
      SCOPED_TRACE(fail);
      // Keeps the part before the equals sign and puts "#1=7" behind it:
      // "voicevox_synthesizer_synthesis=7" becomes "voicevox_synthesizer_synthesis#1=7".
      env.core().set("FAIL", std::string(fail).substr(0, std::string(fail).find('=')) + "#1=7");
      auto out = engine_of(*session)->synthesize(slide_input(Lang::Ja, 1, kJapanese), "vv:2");
      ASSERT_FALSE(out);
      EXPECT_EQ(out.error().message_key, "error.tts.failed");
      EXPECT_NE(out.error().detail.find("VOICEVOX"), std::string::npos) << out.error().detail;
      // Cleared in each round, so that the next case meets only its own failure and the last
      // synthesis below can show that the engine still works.
      env.core().unset("FAIL");
    }
    EXPECT_TRUE(engine_of(*session)->synthesize(slide_input(Lang::Ja, 1, kJapanese), "vv:2"));
  }
  // An engine that does not open: the session (the voices) still does; the
  // engine fails when it is asked for, and again at the next ask.
  std::filesystem::remove(env.models() / "kokoro" / "kokoro-v1.0.onnx");
  {
    auto broken = SynthesisSession::open(slide_input(Lang::En, 1, "x"), 0ms);
    ASSERT_TRUE(broken) << broken.error().text();
    // Asks twice because a failed open must not be remembered as an open engine: the second ask
    // has to report the same error instead of handing out something half built.
    for (int ask = 0; ask < 2; ++ask) {
      auto engine = broken->engine();
      ASSERT_FALSE(engine);
      EXPECT_EQ(engine.error().message_key, "error.tts.failed");
      EXPECT_NE(engine.error().detail.find("kokoro-v1.0.onnx"), std::string::npos) << engine.error().detail;
    }
    EXPECT_FALSE(broken->engine_open());
  }
  // Voices that cannot be read fail the session.
  std::filesystem::remove(env.models() / "kokoro" / "voices-v1.0.bin");
  auto unlisted = SynthesisSession::open(slide_input(Lang::En, 1, "x"), 0ms);
  ASSERT_FALSE(unlisted);
  EXPECT_EQ(unlisted.error().message_key, "error.tts.failed");
  EXPECT_NE(unlisted.error().detail.find("voices-v1.0.bin"), std::string::npos) << unlisted.error().detail;
  // The session took the slot before it found the voices unreadable, so this checks that the error
  // path gives it back.
  EXPECT_TRUE(tavrel::translate::model_guard_within(0ms));
}

TEST(SynthesizeSession, DroppingASessionClosesTheEngineThenFreesTheSlot) {
  SpeechEnv env;
  {
    auto session = SynthesisSession::open(slide_input(Lang::Ja, 1, "x"), 0ms);
    ASSERT_TRUE(session);
    ASSERT_TRUE(engine_of(*session));
    // Emptied after the engine has opened, so the log read below holds only what closing it does.
    env.core().clear_log();
    EXPECT_FALSE(tavrel::translate::model_guard_within(0ms));
  }
  const auto log = env.core().log();
  ASSERT_FALSE(log.empty());
  // "unload" has to be the last entry: voice models, synthesizer and dictionary are released by
  // calls into the core library, which must still be loaded when they are made.
  EXPECT_EQ(log.back(), "unload");
  // Six is the number of speakers narrator_speakers returns, one .vvm file each.
  EXPECT_EQ(env.core().calls("voicevox_voice_model_file_delete").size(), 6u);
  EXPECT_EQ(env.core().calls("voicevox_synthesizer_delete").size(), 1u);
  EXPECT_EQ(env.core().calls("voicevox_open_jtalk_rc_delete").size(), 1u);
  EXPECT_TRUE(tavrel::translate::model_guard_within(0ms));
}

TEST(SynthesizeSession, OneShotWavAnswersTheResolvedVoice) {
  SpeechEnv env;
  // The sample sentence is business text: the English business default.
  auto out = synthesize_wav(slide_input(Lang::En, 0, kEnglish), "vv:3", 0ms);
  ASSERT_TRUE(out) << out.error().text();
  EXPECT_EQ(out->voice, "am_adam");
  EXPECT_EQ(out->wav.substr(0, 4), "RIFF");
  EXPECT_TRUE(tavrel::translate::model_guard_within(0ms));
}

// Whether another thread can take the slot right now (it keeps it no longer).
bool slot_free_elsewhere() {
  // The question is asked from a second thread because the caller may itself hold the slot through
  // a guard or a session. The join orders the write to free before the read, so a plain bool is
  // enough.
  bool free = false;
  std::thread([&] { free = tavrel::translate::model_guard_within(0ms).has_value(); }).join();
  return free;
}

TEST(SynthesizeSession, HeldSlotIsKeptForTheSessionsLife) {
  SpeechEnv env;
  for (Lang lang : {Lang::En, Lang::Ja}) {
    SCOPED_TRACE(tvrl_binder::variant_name(lang));
    auto slot = tavrel::translate::model_guard_within(0ms);
    ASSERT_TRUE(slot);
    {
      // The caller's slot is taken over, not taken again (that would fail busy).
      auto session = SynthesisSession::open(slide_input(lang, 1, "x"), std::move(*slot));
      ASSERT_TRUE(session) << session.error().text();
      EXPECT_FALSE(slot_free_elsewhere());
    }
    EXPECT_TRUE(slot_free_elsewhere());
  }
}

// A caller may hand in a guard that does not hold this gate: one made with std::defer_lock is tied
// to it but not locked, an empty one has no mutex, and one on another mutex owns the wrong thing.
// All three must be refused as busy. The last case owns the real slot and fails later, for want of
// the runtime. Whatever the reason, the slot has to be free afterwards.
TEST(SynthesizeSession, HeldSlotOpenFailuresFreeTheSlot) {
  SpeechEnv env;
  tavrel::translate::ModelGate other;
  struct Case {
    const char* name;
    // A function and not a stored guard: guards can only be moved, and one built along with the
    // table would hold the real slot while the earlier cases run.
    std::function<tavrel::translate::ModelGuard()> slot;
    const char* code;
    const char* key;
    const char* detail;
  } cases[] = {
      {"a guard that does not own the gate",
       [] { return tavrel::translate::ModelGuard(tavrel::translate::MODEL_GATE, std::defer_lock); }, "E404",
       "error.tts.busy", "model slot"},
      {"an empty guard", [] { return tavrel::translate::ModelGuard(); }, "E404", "error.tts.busy",
       "model slot"},
      {"a guard on another mutex", [&] { return tavrel::translate::ModelGuard(other); }, "E404",
       "error.tts.busy", "model slot"},
      {"no VOICEVOX runtime", [] { return std::move(*tavrel::translate::model_guard_within(0ms)); }, "E403",
       "error.models.missing", "voicevox runtime"},
  };
  env.drop_voicevox_libs();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto session = SynthesisSession::open(slide_input(Lang::Ja, 1, "x"), c.slot());
    ASSERT_FALSE(session);
    expect_error(session.error(), c.code, c.key, c.detail);
    EXPECT_TRUE(slot_free_elsewhere());
  }
  // The foreign guard was moved into the failed call, so its mutex must have been released too.
  EXPECT_TRUE(other.try_lock());
  other.unlock();
}

// A session handed to the closer returns at once and holds the slot until
// its engine has closed; one that never opened its engine frees it at once.
TEST(SynthesizeSession, ClosedBesideItHoldsTheSlotUntilItsEngineHasClosed) {
  SpeechEnv env;
  {
    auto unopened = SynthesisSession::open(slide_input(Lang::Ja, 1, "x"), 0ms);
    ASSERT_TRUE(unopened) << unopened.error().text();
    close_beside(std::move(*unopened));
    EXPECT_TRUE(slot_free_elsewhere());
  }
  auto session = SynthesisSession::open(slide_input(Lang::Ja, 1, "x"), 0ms);
  ASSERT_TRUE(session) << session.error().text();
  ASSERT_TRUE(engine_of(*session));
  // Both the clearing here and the delay below come after the engine has opened, so only the
  // closing calls are recorded and slowed down. The 3 s give the checks that follow time to see
  // the engine still closing.
  env.core().clear_log();
  // The core's synthesizer calls, its delete among them, each wait 3 s now.
  env.core().set("DELAY_US", "3000000");
  close_beside(std::move(*session));
  // The engine is still closing: nothing unloaded yet, and the slot held.
  EXPECT_EQ(env.core().calls("unload"), std::vector<std::string>{});
  EXPECT_FALSE(slot_free_elsewhere());
  // The closing runs beside this thread, so the log is complete only after this wait; read
  // earlier, it could lack "unload". 120 s is an upper bound, not the expected time.
  ASSERT_TRUE(wait_for_closing(120s));
  const auto log = env.core().log();
  ASSERT_FALSE(log.empty());
  EXPECT_EQ(log.back(), "unload");
  EXPECT_EQ(env.core().calls("voicevox_synthesizer_delete").size(), 1u);
  EXPECT_TRUE(slot_free_elsewhere());
}

// ---- voicing ----

TEST(SynthesizeWav, DurationFromTheHeader) {
  // Encoding no samples gives a bare 44-byte header. put then overwrites the rate at byte 24, the
  // block align at 32 and the bits per sample at 34, low byte first, and resize pads with zero
  // samples or cuts. The data size field is not updated, so a case can only get its length right
  // from the size of the string itself.
  auto header = [](std::uint32_t rate, std::uint16_t align, std::uint16_t bits, std::size_t size) {
    std::string w = tvrl_tts::wav::encode(std::vector<float>{}, 24000);
    auto put = [&](std::size_t at, std::uint32_t v, std::size_t n) {
      for (std::size_t i = 0; i < n; ++i) w[at + i] = static_cast<char>((v >> (8 * i)) & 0xFF);
    };
    put(24, rate, 4);
    put(32, align, 2);
    put(34, bits, 2);
    w.resize(size, '\0');
    return w;
  };
  // One second is 48044 bytes: 48000 after the header, at 2 bytes a sample and 24000 samples a
  // second. The last case states a block align of 4 with 16 bits and still expects 1000 ms,
  // because the sample size comes from the bits; going by the block align would give 500. Twelve
  // bits are refused although they are not zero.
  struct Case {
    const char* name;
    std::string wav;
    std::optional<std::uint32_t> ms;
    const char* detail;
  } cases[] = {
      {"header only", header(24000, 2, 16, 44), 0u, ""},
      {"one second", header(24000, 2, 16, 48044), 1000u, ""},
      {"43 bytes", std::string(43, '\0'), std::nullopt, "short WAV"},
      {"bits 0", header(24000, 2, 0, 100), std::nullopt, "bad WAV header"},
      {"bits 12", header(24000, 2, 12, 100), std::nullopt, "bad WAV header"},
      {"block align 0", header(24000, 0, 16, 100), std::nullopt, "bad WAV header"},
      {"rate 0", header(0, 2, 16, 100), std::nullopt, "bad WAV header"},
      {"bytes per sample, not block align", header(24000, 4, 16, 48044), 1000u, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto ms = wav_ms(c.wav);
    if (c.ms) {
      ASSERT_TRUE(ms);
      EXPECT_EQ(*ms, *c.ms);
    } else {
      ASSERT_FALSE(ms);
      expect_error(ms.error(), "E403", "error.tts.output", c.detail);
    }
  }
}

TEST(SynthesizeWav, AudioPreviewJson) {
  const std::string wav = tvrl_tts::wav::encode(std::vector<float>(24000, 0.0f), 24000);
  // 24000 samples of 2 bytes and the 44-byte header.
  ASSERT_EQ(wav.size(), 48044u);
  tvrl_binder::model::Timeline t;
  t.schema_version = "1.1";
  // 200 years are about 6.3 million million milliseconds, far beyond 32 bits, so synth_ms must
  // stop at 4294967295 instead of wrapping round.
  auto p = audio_preview(3, Lang::En, wav, t, std::chrono::hours(24 * 365 * 200), "af_heart");
  EXPECT_EQ(p.synth_ms, 4294967295u);
  EXPECT_EQ(p.audio_url, "data:audio/wav;base64," + tvrl_base::base64_encode(wav));
  const auto j = to_json(p);
  // Compared as a list and not as a set, so the order of the keys in the answer is fixed along
  // with their names.
  std::vector<std::string> keys;
  for (auto it = j.begin(); it != j.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"slide", "lang", "audio_url", "timeline", "synth_ms", "voice"}));
  EXPECT_EQ(j["lang"], "en");
  EXPECT_EQ(j["voice"], "af_heart");
  EXPECT_EQ(to_json_text(p).find(' '), std::string::npos);
  auto quick = audio_preview(3, Lang::En, wav, t, std::chrono::microseconds(2500), "af_heart");
  // 2500 microseconds are 2.5 ms; the fraction is cut off, not rounded up to 3.
  EXPECT_EQ(quick.synth_ms, 2u);
}

// Nine kinds of project error fold into six keys and three codes. An unsupported schema counts as
// an invalid project, and unreadable JSON or YAML as an I/O failure. The detail keeps the full
// text of the original error, so the kinds that share a key can still be told apart.
TEST(SynthesizeWav, ProjectErrorsMapByKind) {
  namespace pe = tvrl_project::error;
  struct Case {
    pe::ProjectError error;
    const char* code;
    const char* key;
  } cases[] = {
      {pe::ProjectError::locked("/p", "pid 1"), "E702", "error.project.locked"},
      {pe::ProjectError::not_found("/p"), "E402", "error.project.not_found"},
      {pe::ProjectError::unsupported_schema("9", "1"), "E402", "error.project.invalid"},
      {pe::ProjectError::invalid("/p", "bad"), "E402", "error.project.invalid"},
      {pe::ProjectError::illegal_transition("a", "b"), "E702", "error.project.state"},
      {pe::ProjectError::hardware("probe"), "E701", "error.project.hardware"},
      {pe::ProjectError::io("/p", 5), "E701", "error.project.io"},
      {pe::ProjectError::json("/p", "x"), "E701", "error.project.io"},
      {pe::ProjectError::yaml("/p", "x"), "E701", "error.project.io"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error.display());
    const AppError e = app_error(c.error);
    expect_error(e, c.code, c.key, c.error.display());
  }
}

// Answers 0 for a file that cannot be examined. A changed number means another file now stands at
// the path; writing into the existing file, as Voiced::edit does, keeps it. An equal number
// therefore shows that a stored file was not replaced, whatever its bytes.
std::uint64_t inode(const fs::path& p) {
  struct stat st {};
  if (::stat(p.c_str(), &st) != 0) return 0;
  return st.st_ino;
}

std::string read(const fs::path& p) { return tvrl_base::read_file(p).value(); }

// A voiced English slide of a real project, with its two stored files.
struct Voiced {
  // Declared before project, so the variables are in place when the project is made and stay until
  // it has been destroyed.
  SpeechEnv env;
  tavrel::synthesize::testing::TempProject project{tavrel::synthesize::testing::plain_slides(3)};
  fs::path wav;
  fs::path json;

  Voiced() {
    // Slide numbers start at 1 and are padded to three digits in the file names. The two paths
    // cover slide 1 in English only; tests on another slide or language build their own.
    const std::string lang(tvrl_binder::wire_name(Lang::En));
    wav = project.root() / "cache" / "audio" / lang / "slide_001.wav";
    json = project.root() / "cache" / "timeline" / lang / "slide_001.json";
  }
  tvrl_base::Result<AudioPreview, AppError> voice(const SynthesisInput& in) {
    return synthesize_slide(project.store(), in);
  }
  // Rewrites the stored timeline through an edit of its JSON.
  void edit(const std::function<void(nlohmann::ordered_json&)>& f) {
    // The ordered form keeps the keys in the order of the file, so nothing but the edit changes.
    // The temporary stream below closes at the end of its statement, which leaves the file
    // complete for the next read.
    auto j = nlohmann::ordered_json::parse(read(json));
    f(j);
    std::ofstream(json) << j.dump(2);
  }
};

TEST(SynthesizeSlide, ReusesRetimesOrSynthesises) {
  Voiced v;
  const SynthesisInput first = slide_input(Lang::En, 1, kEnglish, 500);
  auto made = v.voice(first);
  ASSERT_TRUE(made) << made.error().text();
  // kEnglish is full of business words, yet this is not the am_adam of the one-shot test:
  // effective_voice judges the deck text, not the narration, and these slides say only "Slide 1"
  // and "Body text".
  EXPECT_EQ(made->voice, "af_heart");
  EXPECT_EQ(made->timeline.inputs.engine_version, "1-r2-kokoro-v1-af_heart");
  EXPECT_EQ(made->timeline.inputs.speech_confidence, Confidence::High);
  // The input's half transition is 500 ms, yet the tail is 700. With 1000 ms further down it
  // becomes 1000, so the tail never drops below 700 and otherwise grows to cover the half
  // transition.
  EXPECT_EQ(made->timeline.tail_ms, 700u);
  EXPECT_EQ(made->timeline.audio.file, "cache/audio/en/slide_001.wav");
  EXPECT_EQ(made->audio_url, "data:audio/wav;base64," + tvrl_base::base64_encode(read(v.wav)));
  const std::uint64_t wav_inode = inode(v.wav);
  const std::uint64_t json_inode = inode(v.json);
  const std::string json_bytes = read(v.json);

  // Unchanged: nothing written, the stored pair answered.
  auto again = v.voice(first);
  ASSERT_TRUE(again);
  EXPECT_EQ(inode(v.wav), wav_inode);
  EXPECT_EQ(inode(v.json), json_inode);
  EXPECT_EQ(again->timeline, made->timeline);
  EXPECT_EQ(again->audio_url, made->audio_url);

  // Only the next transition changed (1000 -> 2000 ms): re-timed, WAV untouched.
  auto retimed = v.voice(slide_input(Lang::En, 1, kEnglish, 1000));
  ASSERT_TRUE(retimed);
  EXPECT_EQ(retimed->timeline.tail_ms, 1000u);
  EXPECT_EQ(inode(v.wav), wav_inode);
  EXPECT_NE(read(v.json), json_bytes);
  // Re-timing moves the tail only: the sentences keep their times because the audio under them is
  // the same file.
  EXPECT_EQ(retimed->timeline.speech, made->timeline.speech);

  // New narration: synthesised again.
  auto renarrated = v.voice(slide_input(Lang::En, 1, "Costs fell.", 1000));
  ASSERT_TRUE(renarrated);
  EXPECT_NE(inode(v.wav), wav_inode);

  // Another voice: synthesised again with its own engine version.
  const std::uint64_t before = inode(v.wav);
  ASSERT_TRUE(v.project.store().set_voice_id("kokoro:am_adam"));
  // The text and all hashes equal those of the call before. Only the voice differs, and since its
  // name is part of engine_version, the stored timeline no longer matches.
  auto revoiced = v.voice(slide_input(Lang::En, 1, "Costs fell.", 1000));
  ASSERT_TRUE(revoiced);
  EXPECT_NE(inode(v.wav), before);
  EXPECT_EQ(revoiced->voice, "am_adam");
  EXPECT_EQ(revoiced->timeline.inputs.engine_version, "1-r2-kokoro-v1-am_adam");
}

// Stored audio is reused, or re-timed, from the voices alone: a session whose
// engine cannot open still voices such a slide, and asks for the engine only
// for a slide that must be spoken.
TEST(SynthesizeSlide, ReusedAudioNeedsNoEngine) {
  Voiced v;
  struct Case {
    const char* name;
    Lang lang;
    const char* body;
    const char* changed;
    std::function<void()> break_engine;
    const char* why;  // in the engine's error
  } cases[] = {
      {"Kokoro", Lang::En, kEnglish, "Costs fell.",
       [&] { fs::remove(v.env.models() / "kokoro" / "kokoro-v1.0.onnx"); }, "kokoro-v1.0.onnx"},
      {"VOICEVOX", Lang::Ja, kJapanese, "今日は晴れです。",
       [&] { v.env.core().set("FAIL", "voicevox_synthesizer_new=7"); }, "create synthesizer"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const SynthesisInput first = slide_input(c.lang, 1, c.body, 500);
    auto made = synthesize_slide(v.project.store(), first);
    ASSERT_TRUE(made) << made.error().text();
    // Broken only after the first voicing has stored its files. Each break leaves the list of
    // voices readable, so the session can still open and resolve the voice; the model file or the
    // synthesizer is what fails.
    c.break_engine();
    auto session = SynthesisSession::open(first, 0ms);
    ASSERT_TRUE(session) << session.error().text();

    auto again = session->synthesize_slide(v.project.store(), first);
    ASSERT_TRUE(again) << again.error().text();
    EXPECT_EQ(again->timeline, made->timeline);
    EXPECT_EQ(again->voice, made->voice);
    auto retimed = session->synthesize_slide(v.project.store(), slide_input(c.lang, 1, c.body, 1000));
    ASSERT_TRUE(retimed) << retimed.error().text();
    EXPECT_EQ(retimed->timeline.tail_ms, 1000u);
    EXPECT_EQ(retimed->timeline.speech, made->timeline.speech);
    // Still closed after a reuse and a re-timing, which shows that neither asked for the engine;
    // an ask would have failed here.
    EXPECT_FALSE(session->engine_open());

    // New text matches no stored hash, so now the engine is needed and its own error comes
    // through, not a busy slot or a voice error.
    auto spoken = session->synthesize_slide(v.project.store(), slide_input(c.lang, 1, c.changed, 1000));
    ASSERT_FALSE(spoken);
    EXPECT_EQ(spoken.error().message_key, "error.tts.failed");
    EXPECT_NE(spoken.error().detail.find(c.why), std::string::npos) << spoken.error().detail;
  }
}

TEST(SynthesizeSlide, NothingToSayIsSilenceOfTheEstimatedLengthWithoutAnEngine) {
  Voiced v;
  // Taken elsewhere: a session could not open, a silent slide needs none.
  tavrel::translate::ModelGuard held(tavrel::translate::MODEL_GATE);
  struct Case {
    const char* name;
    std::string body;
    std::uint32_t audio_ms;
  } cases[] = {
      // At least 3 s, so the slide can be read.
      {"empty", "", 3000},
      {"white space", " \n ", 3000},
      {"directives only", "[transition: dip 900ms]\n[reveal: Chart | fade]\n[next]", 3000},
      {"short pauses only", "[pause: 1.5s] [focus: Chart] [pause: 250ms]", 3000},
      {"long pauses only", "[pause: 1.5s] [focus: Chart] [pause: 2500ms]", 4000},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const SynthesisInput in = slide_input(Lang::En, 1, c.body);
    EXPECT_TRUE(is_silent(in));
    auto made = synthesize_slide(v.project.store(), in);
    ASSERT_TRUE(made) << made.error().text();
    EXPECT_EQ(made->voice, "");
    // The pauses are added up and then held to the 3000 ms minimum: 1500 + 250 = 1750 becomes
    // 3000, while 1500 + 2500 = 4000 stays.
    EXPECT_EQ(made->timeline.audio.duration_ms, c.audio_ms);
    // 300 ms before the audio and 700 ms after it: 4000 ms of silence make a slide of 5000 ms.
    EXPECT_EQ(made->timeline.duration_ms, 300 + c.audio_ms + 700);
    // 24000 samples a second at 2 bytes are 48 bytes a millisecond, so 3000 ms take 144044 bytes
    // with the header.
    EXPECT_EQ(fs::file_size(v.wav), 44u + 48u * c.audio_ms);
    EXPECT_EQ(made->audio_url, "data:audio/wav;base64," + tvrl_base::base64_encode(read(v.wav)));
    // Unchanged: the stored pair is answered, nothing written.
    const std::uint64_t wav_inode = inode(v.wav);
    const std::uint64_t json_inode = inode(v.json);
    // An empty guard owns no slot and would be refused as busy for a slide with words. A silent
    // slide must be answered before that matters.
    auto again = synthesize_slide(v.project.store(), in, tavrel::translate::ModelGuard());
    ASSERT_TRUE(again) << again.error().text();
    EXPECT_EQ(again->timeline, made->timeline);
    EXPECT_EQ(inode(v.wav), wav_inode);
    EXPECT_EQ(inode(v.json), json_inode);
  }
  EXPECT_FALSE(is_silent(slide_input(Lang::En, 1, "[pause: 1s] Words.")));
}

TEST(SynthesizeSlide, SilenceLongerThanAFileHoldsIsRefusedAndWritesNothing) {
  Voiced v;
  tavrel::translate::ModelGuard held(tavrel::translate::MODEL_GATE);
  // 18,000 pauses of 5 s: 25 h, past the 32-bit size of one slide's WAV.
  std::string body;
  // In all 90,000,000 ms. That number fits in 32 bits, but at 48 bytes a millisecond the audio
  // would take 4,320,000,000 bytes, above the 4,294,967,295 a 32-bit size can state, so the
  // refusal has to come before any samples are made or stored.
  for (int i = 0; i < 18000; ++i) body += "[pause: 5000] ";
  auto made = synthesize_slide(v.project.store(), slide_input(Lang::En, 1, body));
  ASSERT_FALSE(made);
  EXPECT_EQ(made.error().code, "E403");
  EXPECT_EQ(made.error().message_key, "error.tts.failed");
  EXPECT_NE(made.error().detail.find("slide 1: its pauses add up to 90000000 ms"), std::string::npos)
      << made.error().detail;
  EXPECT_FALSE(fs::exists(v.wav));
  EXPECT_FALSE(fs::exists(v.json));
}

TEST(SynthesizeSlide, WordsTheVoiceCannotReadAreSilenceWithAWarning) {
  Voiced v;
  struct Case {
    const char* name;
    Lang lang;
    std::string body;
    std::string scripts;
  } cases[] = {
      {"Korean", Lang::En, "분기 실적입니다. 모든 지역에서 매출이 늘었습니다.", "Hangul"},
      {"Hebrew", Lang::En, "ההכנסות גדלו בכל האזורים.", "Hebrew"},
      {"Arabic with a pause", Lang::En, "نمت الإيرادات [pause: 500ms] في كل المناطق", "Arabic"},
      {"two scripts and punctuation", Lang::En, "분기 실적 — ההכנסות גדלו!", "Hangul, Hebrew"},
      {"symbols without letters", Lang::En, "🚀 🚀", ""},
      // The Japanese voice's query holds no accent phrase for these.
      {"Hebrew in Japanese", Lang::Ja, "שלום", "Hebrew"},
      {"Hangul in Japanese", Lang::Ja, "[pause: 500ms]안녕", "Hangul"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const SynthesisInput in = slide_input(c.lang, 1, c.body);
    // These bodies do hold text, so they take the path through the engine, unlike the silent ones
    // above. The outcome is silence too, but with a warning.
    ASSERT_FALSE(is_silent(in));
    const std::string code(tvrl_binder::wire_name(c.lang));
    const fs::path wav_file = v.project.root() / "cache" / "audio" / code / "slide_001.wav";
    const fs::path json_file = v.project.root() / "cache" / "timeline" / code / "slide_001.json";
    auto session = SynthesisSession::open(in, 0ms);
    ASSERT_TRUE(session) << session.error().text();
    // The engine reports unreadable words as an error. synthesize_slide below turns that same
    // error into a warning beside silent audio, so both must carry the same code, key and script
    // names.
    auto direct = engine_of(*session)->synthesize(in, "");
    ASSERT_FALSE(direct);
    expect_error(direct.error(), "E403", "warning.tts.unspeakable", c.scripts);

    auto made = session->synthesize_slide(v.project.store(), in);
    ASSERT_TRUE(made) << made.error().text();
    ASSERT_TRUE(made->warning);
    expect_error(*made->warning, "E403", "warning.tts.unspeakable", c.scripts);
    EXPECT_EQ(made->voice, "");
    // The silence lasts as long as the words and pauses are estimated to take, but at least
    // kSilentMinMs, which keeps the slide's length close to what a voice would need.
    const std::uint32_t ms = std::max(tvrl_binder::estimate::estimated_speech(in.spoken, in.lang).total_ms,
                                      tvrl_binder::estimate::kSilentMinMs);
    EXPECT_EQ(made->timeline.audio.duration_ms, ms);
    const std::string wav = read(wav_file);
    EXPECT_EQ(wav.size(), 44u + 48u * ms);
    // Starts after the header and finds nothing but zero bytes, so the audio really is silence and
    // not faint noise.
    EXPECT_EQ(wav.find_first_not_of('\0', 44), std::string::npos);
    EXPECT_EQ(made->audio_url, wav_data_url(wav));
    EXPECT_EQ(to_json(*made).size(), 6u);  // the warning is not part of the answer

    // Again: the stored silence is answered, and the warning with it.
    const std::uint64_t wav_inode = inode(wav_file);
    const std::uint64_t json_inode = inode(json_file);
    auto again = session->synthesize_slide(v.project.store(), in);
    ASSERT_TRUE(again) << again.error().text();
    ASSERT_TRUE(again->warning);
    EXPECT_EQ(again->warning->detail, c.scripts);
    EXPECT_EQ(again->timeline, made->timeline);
    EXPECT_EQ(inode(wav_file), wav_inode);
    EXPECT_EQ(inode(json_file), json_inode);
  }

  // A body with words the voice reads beside them is spoken, without a warning.
  auto mixed =
      synthesize_slide(v.project.store(), slide_input(Lang::En, 1, "Revenue grew. 매출이 늘었습니다."));
  ASSERT_TRUE(mixed) << mixed.error().text();
  EXPECT_FALSE(mixed->warning);
  EXPECT_EQ(mixed->voice, "af_heart");
}

// The start of the last word and the start and end of the last cue.
struct Marks {
  std::uint32_t last_word = 0;
  std::uint32_t cue_start = 0;
  std::uint32_t cue_end = 0;
};

// An empty speech or cue list leaves its fields at 0. A timeline that lost its words then fails
// the comparison with the shifted times instead of reading past the end of a list.
Marks marks(const tvrl_binder::model::Timeline& t) {
  Marks m;
  if (!t.speech.empty() && !t.speech.back().words.empty()) m.last_word = t.speech.back().words.back().start_ms;
  if (!t.subtitles.cues.empty()) {
    m.cue_start = t.subtitles.cues.back().start_ms;
    m.cue_end = t.subtitles.cues.back().end_ms;
  }
  return m;
}

TEST(SynthesizeSlide, APauseIsThatMuchSilenceBetweenItsWords) {
  Voiced v;
  struct Case {
    const char* name;
    Lang lang;
    std::string plain;
    std::string paused;
  } cases[] = {
      {"Kokoro", Lang::En, "One. Two.", "One. [pause: 5000] Two."},
      {"VOICEVOX", Lang::Ja, "一つ。二つ。", "一つ。[pause: 5000]二つ。"},
      {"Kokoro, within a sentence", Lang::En, "Revenue grew and costs fell.",
       "Revenue grew [pause: 1200] and costs fell."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string code(tvrl_binder::wire_name(c.lang));
    const fs::path audio = v.project.root() / "cache" / "audio" / code;
    const SynthesisInput plain_in = slide_input(c.lang, 1, c.plain);
    const SynthesisInput paused_in = slide_input(c.lang, 2, c.paused);
    auto plain = synthesize_slide(v.project.store(), plain_in);
    ASSERT_TRUE(plain) << plain.error().text();
    auto paused = synthesize_slide(v.project.store(), paused_in);
    ASSERT_TRUE(paused) << paused.error().text();
    EXPECT_FALSE(paused->warning);
    // The length written in each case's directive: 5000 for the two pauses between sentences, 1200
    // for the one within a sentence.
    const std::uint32_t pause_ms = c.lang == Lang::Ja || c.plain == "One. Two." ? 5000 : 1200;

    // The same speech with pause_ms of zero samples inserted at one place.
    const std::string a = read(audio / "slide_001.wav");
    const std::string b = read(audio / "slide_002.wav");
    // At 48 bytes a millisecond 5000 ms are 240000 bytes and 1200 ms are 57600.
    const std::size_t gap = 48u * pause_ms;
    ASSERT_EQ(b.size(), a.size() + gap);
    // Starts after the header, whose size fields differ between the two files. The scan stops at
    // the first byte that differs, which is where the pause went in. If the plain audio is itself
    // zero at that place, the scan runs on through those samples; the checks still hold, since an
    // equal number of zeros follows.
    std::size_t at = 44;
    while (at < a.size() && a[at] == b[at]) ++at;
    // The first difference can fall on the high byte of a sample, so step back to its low byte;
    // samples begin at even offsets because the header is 44 bytes long.
    at -= at % 2;
    ASSERT_GT(at, 44u);  // after the first word
    ASSERT_LT(at, a.size());
    EXPECT_GE(b.find_first_not_of('\0', at), at + gap);
    // From the end of the gap on, the paused audio must equal the rest of the plain one byte for
    // byte: a pause adds samples and changes none.
    EXPECT_EQ(b.compare(at + gap, std::string::npos, a, at), 0);

    // Words, subtitles and the slide move by the pause; the estimate agrees.
    EXPECT_EQ(paused->timeline.audio.duration_ms, plain->timeline.audio.duration_ms + pause_ms);
    // The timeline counts 30 frames a second: 5000 ms add 150 frames and 1200 ms add 36, both
    // without a remainder.
    EXPECT_EQ(paused->timeline.duration_frames, plain->timeline.duration_frames + pause_ms * 30 / 1000);
    const Marks m0 = marks(plain->timeline);
    const Marks m1 = marks(paused->timeline);
    EXPECT_EQ(m1.last_word, m0.last_word + pause_ms);
    EXPECT_EQ(m1.cue_end, m0.cue_end + pause_ms);
    // A pause between sentences starts the last cue later; one inside its sentence does not.
    EXPECT_EQ(m1.cue_start, m0.cue_start + (pause_ms == 5000 ? pause_ms : 0));
    const auto e0 = tvrl_binder::estimate::estimated_speech(plain_in.spoken, c.lang);
    const auto e1 = tvrl_binder::estimate::estimated_speech(paused_in.spoken, c.lang);
    EXPECT_EQ(e1.total_ms, e0.total_ms + pause_ms);
    EXPECT_EQ(e1.sentences.back().words.back().start_ms, e0.sentences.back().words.back().start_ms + pause_ms);
    // The suffix sets audio with pauses worked into it apart from plain audio by the same engine
    // and voice.
    EXPECT_EQ(paused->timeline.inputs.engine_version.ends_with("-paced"), true);
    EXPECT_EQ(plain->timeline.inputs.engine_version.ends_with("-paced"), false);
  }
}

TEST(SynthesizeSlide, ASpeedSpanIsSpokenAtItsRate) {
  Voiced v;
  // Kokoro: the slow sentence lasts 1/0.6 as long (0.5 is held to the slowest
  // rate, 0.6), the next one as before.
  auto a = synthesize_slide(v.project.store(), slide_input(Lang::En, 1, "Revenue grew in every region. Costs fell."));
  ASSERT_TRUE(a) << a.error().text();
  auto b = synthesize_slide(v.project.store(),
                            slide_input(Lang::En, 2, "[speed: 0.5] Revenue grew in every region. Costs fell."));
  ASSERT_TRUE(b) << b.error().text();
  ASSERT_EQ(a->timeline.speech.size(), 2u);
  ASSERT_EQ(b->timeline.speech.size(), 2u);
  EXPECT_EQ(b->timeline.inputs.speech_confidence, Confidence::High);
  auto length = [](const tvrl_binder::model::Sentence& s) { return static_cast<double>(s.end_ms - s.start_ms); };
  // Held to 0.6, the sentence takes about 1.67 times as long; a rate of 0.5 taken literally would
  // give 2, outside the tolerance. The second sentence keeps its length, so the directive must not
  // reach beyond the sentence it opens.
  EXPECT_NEAR(length(b->timeline.speech[0]) / length(a->timeline.speech[0]), 1.0 / 0.6, 0.1);
  EXPECT_NEAR(length(b->timeline.speech[1]) / length(a->timeline.speech[1]), 1.0, 0.05);

  // VOICEVOX: the query's speed scale, so the whole slide at 0.6 lasts 1/0.6 as long.
  auto c = synthesize_slide(v.project.store(), slide_input(Lang::Ja, 1, "売上が増えた"));
  ASSERT_TRUE(c) << c.error().text();
  auto d = synthesize_slide(v.project.store(), slide_input(Lang::Ja, 2, "[speed: 0.5]売上が増えた"));
  ASSERT_TRUE(d) << d.error().text();
  // The query has one speed for the whole text, so the ratio is taken over the full audio and not
  // sentence by sentence.
  EXPECT_NEAR(static_cast<double>(d->timeline.audio.duration_ms) / c->timeline.audio.duration_ms, 1.0 / 0.6, 0.05);
}

TEST(SynthesizeSlide, ASlideLongerThanTheCapIsRefusedNamingIt) {
  Voiced v;
  std::string pauses;
  for (int i = 0; i < 120; ++i) pauses += "[pause: 5000] ";  // 600 s, the most a slide may hold
  struct Case {
    const char* name;
    std::string body;
    const char* detail;
  } cases[] = {
      {"pauses", pauses + "[pause: 1]", "slide 1: its pauses add up to 600001 ms"},
      {"speech and pauses", pauses + "Revenue grew.", "slide 1: its speech and pauses last 6"},
      {"unspeakable words and pauses", pauses + "분기 실적", "slide 1: its pauses add up to 6"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto made = synthesize_slide(v.project.store(), slide_input(Lang::En, 1, c.body));
    ASSERT_FALSE(made);
    EXPECT_EQ(made.error().code, "E403");
    EXPECT_EQ(made.error().message_key, "error.tts.failed");
    // rfind from position 0 is a starts-with test. Only pauses give an exact sum, 120 x 5000 + 1 =
    // 600001; where speech or estimated words are added, the expected text ends in the first
    // digit, 6, since the rest depends on the voice or the estimate.
    EXPECT_EQ(made.error().detail.rfind(c.detail, 0), 0u) << made.error().detail;
    EXPECT_NE(made.error().detail.find("(600000 ms)"), std::string::npos) << made.error().detail;
    EXPECT_FALSE(fs::exists(v.wav));
    EXPECT_FALSE(fs::exists(v.json));
  }
  // Exactly at the cap is voiced.
  auto full = synthesize_slide(v.project.store(), slide_input(Lang::En, 1, pauses));
  ASSERT_TRUE(full) << full.error().text();
  // The limit itself is allowed: 600000 ms pass where 600001 were refused.
  EXPECT_EQ(full->timeline.audio.duration_ms, kMaxSlideAudioMs);
}

TEST(SynthesizeSlide, HeldSlotVoicesAndReleasesTheSlot) {
  Voiced v;
  const SynthesisInput in = slide_input(Lang::En, 1, kEnglish);
  auto slot = tavrel::translate::model_guard_within(0ms);
  ASSERT_TRUE(slot);
  // The guard is moved in, so the call owns the slot from here and has to give it back on return;
  // the check from another thread below relies on that.
  auto made = synthesize_slide(v.project.store(), in, std::move(*slot));
  ASSERT_TRUE(made) << made.error().text();
  EXPECT_TRUE(fs::exists(v.wav));
  EXPECT_TRUE(fs::exists(v.json));
  EXPECT_TRUE(slot_free_elsewhere());
  // Same result as the form that takes the slot itself: the stored pair is reused.
  auto again = v.voice(in);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->timeline, made->timeline);

  // A matching pair is stored by now, but a slide with words needs an owned slot before stored
  // audio is even considered, so the empty guard is refused.
  auto unheld = synthesize_slide(v.project.store(), in, tavrel::translate::ModelGuard());
  ASSERT_FALSE(unheld);
  expect_error(unheld.error(), "E404", "error.tts.busy", "model slot");
}

TEST(SynthesizeSlide, StoredTimelineEdits) {
  // The speech hash decides whether the audio still fits, and the story hash stands in only when
  // the speech hash is absent: a wrong speech hash is not rescued by a matching story hash.
  // Without an audio hash, or with another engine or slide, the audio cannot be tied to this input
  // and is made again. An old schema alone keeps the audio, as long as its speech list can be
  // read.
  struct Case {
    const char* name;
    std::function<void(nlohmann::ordered_json&)> edit;
    bool resynthesised;
  } cases[] = {
      {"speech hash missing, story hash matching", [](auto& j) { j["inputs"].erase("speech_hash"); }, false},
      {"neither hash",
       [](auto& j) {
         j["inputs"].erase("speech_hash");
         j["inputs"].erase("story_hash");
       },
       true},
      {"speech hash of another text", [](auto& j) { j["inputs"]["speech_hash"] = std::string(64, 'f'); },
       true},
      {"no audio hash", [](auto& j) { j["inputs"].erase("audio_hash"); }, true},
      {"another engine", [](auto& j) { j["inputs"]["tts_engine"] = "voicevox"; }, true},
      {"another slide", [](auto& j) { j["slide_index"] = 2; }, true},
      {"schema 1.0 with matching inputs", [](auto& j) { j["schema_version"] = "1.0"; }, false},
      {"an unreadable speech list on an old schema",
       [](auto& j) {
         j["schema_version"] = "1.0";
         j["speech"] = "words";
       },
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Built anew for each case, because an edit stays on disk and would carry over into the next
    // one.
    Voiced v;
    const SynthesisInput in = slide_input(Lang::En, 1, kEnglish);
    auto made = v.voice(in);
    ASSERT_TRUE(made) << made.error().text();
    v.edit(c.edit);
    // Taken after the edit, which touches only the timeline, so a different number below can only
    // come from the second voicing.
    const std::uint64_t wav_inode = inode(v.wav);
    auto again = v.voice(in);
    ASSERT_TRUE(again) << again.error().text();
    EXPECT_EQ(inode(v.wav) != wav_inode, c.resynthesised);
    // Either way the stored timeline is current again.
    auto stored = tvrl_binder::model::read_timeline(read(v.json));
    ASSERT_TRUE(stored);
    EXPECT_TRUE(timeline_fresh(*stored, in));
    EXPECT_EQ(stored->speech, made->timeline.speech);
    EXPECT_EQ(again->timeline, *stored);
  }
}

TEST(SynthesizeSlide, LanguageMustMatchTheSession) {
  SpeechEnv env;
  tavrel::synthesize::testing::TempProject project(tavrel::synthesize::testing::plain_slides(1));
  {
    auto session = SynthesisSession::open(slide_input(Lang::En, 1, "x"), 0ms);
    ASSERT_TRUE(session);
    struct Case {
      Lang lang;
      const char* detail;
    } cases[] = {{Lang::Zh, "Zh"}, {Lang::Ja, "Ja"}};
    for (const auto& c : cases) {
      auto r = session->synthesize_slide(project.store(), slide_input(c.lang, 1, "x"));
      ASSERT_FALSE(r);
      // The detail is the variant name, "Zh" or "Ja". It tells this refusal by the session from
      // the engine's own, which gives the wire name.
      expect_error(r.error(), "E403", "error.tts.language", c.detail);
    }
  }
  auto ja = SynthesisSession::open(slide_input(Lang::Ja, 1, "x"), 0ms);
  ASSERT_TRUE(ja);
  auto r = ja->synthesize_slide(project.store(), slide_input(Lang::En, 1, "x"));
  ASSERT_FALSE(r);
  expect_error(r.error(), "E403", "error.tts.language", "En");
}

TEST(SynthesizeSlide, ChineseTimingFallsBackToTheScaledEstimate) {
  Voiced v;
  const SynthesisInput in = slide_input(Lang::Zh, 1, kChinese);
  // Taken from the very text that will be spoken, so the vocabulary written below knows each of
  // its phonemes and "/" is the one thing the two rounds differ in.
  const auto phonemes = tvrl_g2p::zh::phonemize_segments(in.spoken.tts_text()).phonemes;
  for (bool slash : {true, false}) {
    SCOPED_TRACE(slash ? "with /" : "without /");
    v.env.write_chinese_vocab(phonemes, slash);
    // Both rounds use the same input, so without this the second could be answered from the files
    // of the first and never see the new vocabulary.
    std::filesystem::remove_all(v.project.root() / "cache");
    auto r = v.voice(in);
    ASSERT_TRUE(r) << r.error().text();
    // With "/" in the vocabulary the times come from the engine and count as high confidence.
    // Without it they are an estimate stretched or shrunk to the audio, which is why the last
    // sentence must then end exactly where the audio does.
    EXPECT_EQ(r->timeline.inputs.speech_confidence, slash ? Confidence::High : Confidence::Low);
    EXPECT_EQ(r->timeline.audio.timing_confidence, slash ? Confidence::High : Confidence::Low);
    std::uint32_t last = 0;
    for (const auto& s : r->timeline.speech) last = std::max(last, s.end_ms);
    EXPECT_LE(last, r->timeline.audio.duration_ms);
    if (!slash) {
      EXPECT_EQ(last, r->timeline.audio.duration_ms);  // scaled to the audio
    }
  }
}

TEST(SynthesizeSlide, JapaneseThroughVoicevox) {
  Voiced v;
  auto r = v.voice(slide_input(Lang::Ja, 1, kJapanese));
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(r->timeline.inputs.tts_engine, TtsEngine::Voicevox);
  EXPECT_EQ(r->voice, "玄野武宏:ノーマル");
  // Only the two ends are checked. What lies between depends on the version the core reports,
  // which this test does not set.
  EXPECT_TRUE(r->timeline.inputs.engine_version.starts_with("0-r2-"));
  EXPECT_TRUE(r->timeline.inputs.engine_version.ends_with("-玄野武宏:ノーマル"));
}

TEST(SynthesizeSlide, FailedTimelineWriteKeepsTheNewAudio) {
  Voiced v;
  const SynthesisInput in = slide_input(Lang::En, 1, kEnglish);
  // A plain file where the language's timeline folder belongs: reading finds
  // no timeline, writing one fails (a link there would be replaced by a folder).
  fs::create_directories(v.project.root() / "cache" / "timeline");
  std::ofstream(v.project.root() / "cache" / "timeline" / "en") << "not a folder";
  auto r = v.voice(in);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code, "E701");
  EXPECT_EQ(r.error().message_key, "error.project.io");
  // The audio is stored before the timeline, so it is already there when the second write fails.
  // That is harmless to later calls, because audio counts only together with a timeline that
  // matches it.
  ASSERT_TRUE(fs::exists(v.wav));
  const std::uint64_t wav_inode = inode(v.wav);
  // Clears the way for the timeline folder; left in place, the plain file would make the next call
  // fail in the same way.
  fs::remove(v.project.root() / "cache" / "timeline" / "en");
  auto next = v.voice(in);
  ASSERT_TRUE(next) << next.error().text();
  EXPECT_NE(inode(v.wav), wav_inode);  // no timeline: synthesised again
  EXPECT_TRUE(fs::exists(v.json));
}

}  // namespace
}  // namespace tavrel::synthesize
