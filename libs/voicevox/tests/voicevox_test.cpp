/*
 * Tests the VOICEVOX binding from path lookup and opening to queries, synthesis and WAV decoding.
 * A test writes model files through a Standin, opens a Voicevox on them and then checks both the
 * results and the core's call log, which shows argument values, release order and calls that
 * should not have happened. Failures are provoked through environment variables that the core
 * reads at each call. Because unloading is logged as well, a test has to drop its engine before it
 * checks releases.
 */
#include "tvrl_voicevox/voicevox.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <thread>

#include "support/standin.hpp"
#include "tvrl_base/utf8.hpp"

namespace tvrl_voicevox {
namespace {

using testing::join_metas;
using testing::metas;
using testing::Standin;

// Whitelist entries, taken from the embedded list.
const Character& allowed_character(std::size_t nth) {
  std::size_t seen = 0;
  for (const Character& c : characters()) {
    if (c.allowed && seen++ == nth) return c;
  }
  // A reference needs an object to refer to, so a list that is too short stops the run.
  std::abort();
}

const Character& disallowed_character() {
  for (const Character& c : characters()) {
    if (!c.allowed) return c;
  }
  std::abort();
}

constexpr const char* kUnknownUuid = "00000000-0000-4000-8000-000000000000";

std::vector<std::uint32_t> ids(const Speaker& s) {
  std::vector<std::uint32_t> out;
  for (const Style& st : s.styles) out.push_back(st.id);
  return out;
}

// The release calls of the log, as "model <file>", "synthesizer", "dictionary", "unload".
std::vector<std::string> releases(const Standin& standin) {
  std::vector<std::string> out;
  for (const std::string& line : standin.log()) {
    if (line.rfind("voicevox_voice_model_file_delete ", 0) == 0) {
      out.push_back("model " + std::filesystem::path(line.substr(line.find("path=") + 5))
                                   .filename()
                                   .string());
    } else if (line.rfind("voicevox_synthesizer_delete ", 0) == 0) {
      out.push_back("synthesizer");
    } else if (line.rfind("voicevox_open_jtalk_rc_delete ", 0) == 0) {
      out.push_back("dictionary");
    } else if (line == "unload") {
      // Compared in full, so the "unload kept" line is not counted as a second unload.
      out.push_back("unload");
    }
  }
  return out;
}

// An engine over one allowed speaker with talk styles 1 and 2.
struct Engine {
  // Declared before vv so that it is destroyed after it: the engine's releases and the unload
  // still find the log variable set.
  Standin standin;
  std::optional<Voicevox> vv;

  Engine() {
    const auto model = standin.model(
        "0.vvm", metas(allowed_character(0).uuid, {{1, "ノーマル", "talk"}, {2, "あまあま", "talk"}}));
    auto opened = Voicevox::open(standin.paths({model}), 0);
    // A constructor cannot use ASSERT_TRUE, which returns from the function. When opening fails vv
    // stays empty, so tests check e.vv before they use it.
    EXPECT_TRUE(opened.ok()) << opened.error().display();
    if (opened.ok()) vv.emplace(std::move(*opened));
  }
};

// The content does not matter here, as the path tests look at names only.
void touch(const std::filesystem::path& p) { std::ofstream(p) << "x"; }

TEST(Paths, InDirUsesThePlatformLibraryNames) {
  const Paths p = Paths::in_dir("/opt/vv/lib", "/opt/vv/dict", {"/m/2.vvm", "/m/1.vvm"});
  EXPECT_EQ(p.core_library, "/opt/vv/lib/libvoicevox_core.so");
  EXPECT_EQ(p.onnxruntime_library, "/opt/vv/lib/libvoicevox_onnxruntime.so");
  EXPECT_EQ(p.dictionary_dir, "/opt/vv/dict");
  // The models come back in the order given, 2 before 1; in_dir does not sort.
  EXPECT_EQ(p.model_files, (std::vector<std::filesystem::path>{"/m/2.vvm", "/m/1.vvm"}));
}

TEST(Paths, ProductListsVvmFilesInByteOrder) {
  Standin standin;
  const auto models = standin.dir() / "models";
  const auto folder = models / "voicevox";
  std::filesystem::create_directories(folder / "open_jtalk_dic_utf_8-1.11");
  // Created out of order and mixed with names that must be left out: an upper-case extension, a
  // bare ".vvm", another extension and a longer one.
  for (const char* name : {"4.vvm", "a.vvm", "B.VVM", "notes.txt", "12.vvm", ".vvm", "x.vvm.bak"}) {
    touch(folder / name);
  }
  const Paths p = Paths::product("/lib", models);
  // Byte order compares characters and not numbers, so "12" comes before "4" because '1' is below
  // '4'.
  EXPECT_EQ(p.model_files,
            (std::vector<std::filesystem::path>{folder / "12.vvm", folder / "4.vvm", folder / "a.vvm"}));
  EXPECT_EQ(p.dictionary_dir, folder / "open_jtalk_dic_utf_8-1.11");
  EXPECT_EQ(p.core_library, "/lib/libvoicevox_core.so");
  EXPECT_EQ(p.onnxruntime_library, "/lib/libvoicevox_onnxruntime.so");
}

TEST(Paths, ProductWithoutAVoicevoxFolderHasNoModels) {
  Standin standin;
  const Paths p = Paths::product("/lib", standin.dir() / "models");
  EXPECT_TRUE(p.model_files.empty());
  // The dictionary path is still built although the folder does not exist; its absence only
  // matters on opening.
  EXPECT_EQ(p.dictionary_dir, standin.dir() / "models" / "voicevox" / "open_jtalk_dic_utf_8-1.11");
}

// Spreads one speaker over two files and mixes in styles that must stay hidden: 3000 and 6000 for
// singing, 50 for a disallowed character and 60 for an unknown one. Ids are given out of order to
// show that the result is sorted.
TEST(VoicevoxOpen, ExposesOnlyAllowedSpeakersAndTheirTalkingStyles) {
  Standin standin;
  const Character& a = allowed_character(0);
  const Character& b = allowed_character(1);
  const Character& no = disallowed_character();
  const auto first = standin.model(
      "1.vvm", join_metas({metas(a.uuid, {{39, "喜び", "talk"}, {11, "ノーマル", "talk"},
                                          {3000, "ハミング", "singing_teacher"}},
                                 "model name"),
                           metas(no.uuid, {{50, "ノーマル", "talk"}}),
                           metas(kUnknownUuid, {{60, "ノーマル", "talk"}})}));
  // An empty type and "streaming_talk" both count as talking. Style 11 appears again under another
  // name to check which one wins.
  const auto second = standin.model(
      "2.vvm", join_metas({metas(b.uuid, {{21, "ささやき", ""}, {20, "ノーマル", "streaming_talk"}}),
                           metas(a.uuid, {{11, "second name", "talk"}, {5, "追加", "talk"},
                                          {6000, "歌", "sing"}})}));
  auto vv = Voicevox::open(standin.paths({first, second}), 0);
  ASSERT_TRUE(vv.ok()) << vv.error().display();
  const auto& speakers = vv->speakers();
  ASSERT_EQ(speakers.size(), 2u);
  EXPECT_EQ(speakers[0].character, a);
  // Styles of both files are merged and sorted by id: 39 and 11 from the first, 5 from the second.
  // Style 11 keeps the name it had in the first file.
  EXPECT_EQ(speakers[0].styles,
            (std::vector<Style>{{5, "追加"}, {11, "ノーマル"}, {39, "喜び"}}));
  EXPECT_EQ(speakers[1].character, b);
  EXPECT_EQ(ids(speakers[1]), (std::vector<std::uint32_t>{20, 21}));
  EXPECT_EQ(vv->character(39), a);
  EXPECT_EQ(vv->character(21), b);
  EXPECT_EQ(vv->character(50), std::nullopt);

  // Starts from an empty log, so the final check proves that the refused styles caused no core
  // call at all.
  standin.clear_log();
  for (std::uint32_t id : {50u, 60u, 3000u, 6000u}) {
    SCOPED_TRACE(id);
    auto q = vv->audio_query("こんにちは", id);
    ASSERT_FALSE(q.ok());
    EXPECT_EQ(q.error().display(),
              "voice style " + std::to_string(id) + " is not available for commercial narration");
    // The query is empty, yet the error is the one about the style, so the style is checked first.
    EXPECT_EQ(vv->synthesize(AudioQuery(), id).error().display(), q.error().display());
  }
  EXPECT_TRUE(standin.log().empty());
}

// The catalogue names what an engine on the same files exposes, touching no
// ONNX Runtime, dictionary or synthesizer and loading no model.
TEST(VoicevoxCatalog, ExposesWhatAnOpenedEngineWouldWithoutOpeningOne) {
  Standin standin;
  const Character& a = allowed_character(0);
  const Character& b = allowed_character(1);
  const auto first =
      standin.model("1.vvm", join_metas({metas(a.uuid, {{39, "喜び", "talk"},
                                                        {11, "ノーマル", "talk"},
                                                        {3000, "ハミング", "singing_teacher"}}),
                                         metas(disallowed_character().uuid, {{50, "ノーマル", "talk"}})}));
  const auto second = standin.model(
      "2.vvm", join_metas({metas(b.uuid, {{21, "ささやき", ""}, {20, "ノーマル", "streaming_talk"}}),
                           metas(a.uuid, {{11, "second name", "talk"}, {5, "追加", "talk"}})}));
  const Paths paths = standin.paths({first, second});
  auto catalog = Voicevox::catalog(paths);
  ASSERT_TRUE(catalog.ok()) << catalog.error().display();
  for (const char* untouched : {"voicevox_onnxruntime_load_once", "voicevox_open_jtalk_rc_new",
                                "voicevox_synthesizer_new", "voicevox_synthesizer_load_voice_model"}) {
    // The message names the function, since the four checks share this line.
    EXPECT_EQ(standin.calls(untouched), std::vector<std::string>{}) << untouched;
  }
  // The catalogue has closed both files and unloaded the library by the time it returns, in the
  // order the files were listed.
  EXPECT_EQ(releases(standin), (std::vector<std::string>{"model 1.vvm", "model 2.vvm", "unload"}));
  {
    // The block drops the engine before the failing catalogue below. The library is then loaded
    // afresh and its call counters start at 0 again.
    auto vv = Voicevox::open(paths, 0);
    ASSERT_TRUE(vv.ok()) << vv.error().display();
    EXPECT_EQ(catalog->core_version, vv->core_version());
    ASSERT_EQ(catalog->speakers.size(), vv->speakers().size());
    for (std::size_t i = 0; i < catalog->speakers.size(); ++i) {
      EXPECT_EQ(catalog->speakers[i].character, vv->speakers()[i].character);
      EXPECT_EQ(catalog->speakers[i].styles, vv->speakers()[i].styles);
    }
  }
  EXPECT_EQ(catalog->speakers.at(0).styles,
            (std::vector<Style>{{5, "追加"}, {11, "ノーマル"}, {39, "喜び"}}));

  // A model file that does not open fails the catalogue, and what was opened is closed.
  standin.clear_log();
  // "#2" means the second file of the next catalogue only because the library was unloaded before.
  // With a counter carried on from the four earlier opens, the next ones would be 5 and 6 and the
  // rule would not match.
  standin.set("FAIL", "voicevox_voice_model_file_open#2=4");
  auto failed = Voicevox::catalog(paths);
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().display(),
            "VOICEVOX open " + second.string() + ": failed to open the voice model file (code 4)");
  // The second file gave no handle, so only the first is closed.
  EXPECT_EQ(releases(standin), (std::vector<std::string>{"model 1.vvm", "unload"}));
}

TEST(VoicevoxOpen, PassesTheRecordsAndThreadCount) {
  for (std::uint16_t threads : {std::uint16_t{0}, std::uint16_t{1}}) {
    SCOPED_TRACE(threads);
    Standin standin;
    const auto model = standin.model("0.vvm", metas(allowed_character(0).uuid, {{1, "a", "talk"}}));
    auto vv = Voicevox::open(standin.paths({model}), threads);
    ASSERT_TRUE(vv.ok()) << vv.error().display();
    // The prefix includes "filename=" because one successful call logs a second line with the
    // resulting pointer.
    EXPECT_EQ(standin.calls("voicevox_onnxruntime_load_once filename=").at(0),
              "voicevox_onnxruntime_load_once filename=" +
                  (testing::core_dir() / "libvoicevox_onnxruntime.so").string());
    // The core's default for the acceleration mode is 0, so the 1 shows that the binding sets the
    // field itself.
    EXPECT_EQ(standin.calls("voicevox_synthesizer_new acceleration_mode").at(0),
              "voicevox_synthesizer_new acceleration_mode=1 cpu_num_threads=" +
                  std::to_string(threads));
    const auto load = standin.calls("voicevox_synthesizer_load_voice_model");
    ASSERT_EQ(load.size(), 1u);
    EXPECT_NE(load[0].find(" value=2"), std::string::npos);
    // The metas text went back to the core once.
    EXPECT_EQ(standin.calls("voicevox_json_free").size(), 1u);
    EXPECT_EQ(vv->core_version(), "0.16.2-standin");
  }
}

TEST(VoicevoxOpen, WithoutModelsExposesNothing) {
  Standin standin;
  auto vv = Voicevox::open(standin.paths(), 0);
  ASSERT_TRUE(vv.ok()) << vv.error().display();
  EXPECT_TRUE(vv->speakers().empty());
  // With no models no style exists, so even id 0 is refused, and the error is checked by its kind
  // and not by its text.
  auto q = vv->audio_query("あ", 0);
  ASSERT_FALSE(q.ok());
  EXPECT_TRUE(q.error().is<Error::StyleUnavailable>());
}

// Breaks opening at one step per row and checks that what existed by then is released in the usual
// order. The rows also fix the order of opening: ONNX Runtime, dictionary, synthesizer, then each
// model in turn.
TEST(VoicevoxOpen, FailuresReleaseWhatExistsInTheDropOrder) {
  struct Case {
    const char* what;
    std::string fail;            // TVRL_VVCORE_FAIL
    std::string second_metas;    // metas of 2.vvm; empty: a valid speaker
    bool bad_third_path;         // the third model path is not UTF-8
    bool no_dictionary;
    std::string message;         // "" for success
    std::vector<std::string> released;
  };
  // Models go first, then the synthesizer, the dictionary and last the library, whose code the
  // earlier deletes still need.
  const std::vector<std::string> all = {"model 1.vvm", "model 2.vvm", "model 3.vvm",
                                        "synthesizer", "dictionary", "unload"};
  // Applies whenever the second or third model fails. A second model that opens but does not load
  // is already held and must be closed, while the third is not opened at all.
  const std::vector<std::string> two = {"model 1.vvm", "model 2.vvm", "synthesizer", "dictionary",
                                        "unload"};
  // A "@3" in a message marks the third model's path, which is known only once the scratch folder
  // exists. The first row has no failure and gives the order of a normal drop.
  const Case cases[] = {
      {"opened and dropped", "", "", false, false, "", all},
      {"third model does not open", "voicevox_voice_model_file_open#3=4", "", false, false,
       "VOICEVOX open @3: failed to open the voice model file (code 4)", two},
      {"second model does not load", "voicevox_synthesizer_load_voice_model#2=8", "", false, false,
       "VOICEVOX load voice model: failed to load the voice model (code 8)", two},
      {"second metas do not parse", "", R"([{"name":"x","speaker_uuid":"u"}])", false, false,
       "VOICEVOX library: model metas: missing field `styles` at line 1 column 2", two},
      {"third path not UTF-8", "", "", true, false, "input: non-UTF-8 path @3", two},
      {"synthesizer", "voicevox_synthesizer_new=7", "", false, false,
       "VOICEVOX create synthesizer: injected failure (code 7)", {"dictionary", "unload"}},
      {"dictionary call", "voicevox_open_jtalk_rc_new=7", "", false, false,
       "VOICEVOX open dictionary: injected failure (code 7)", {"unload"}},
      {"dictionary folder missing", "", "", false, true,
       "VOICEVOX open dictionary: failed to open the dictionary (code 2)", {"unload"}},
      {"ONNX Runtime", "voicevox_onnxruntime_load_once=7", "", false, false,
       "VOICEVOX load ONNX Runtime: injected failure (code 7)", {"unload"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Standin standin;
    const std::string uuid = allowed_character(0).uuid;
    // The three styles have ids 1, 2 and 3, so the successful row shows that each file was loaded.
    // The byte 0xFF cannot occur in UTF-8, which makes the third path unreadable as text.
    std::vector<std::filesystem::path> models = {
        standin.model("1.vvm", metas(uuid, {{1, "a", "talk"}})),
        standin.model("2.vvm", c.second_metas.empty() ? metas(uuid, {{2, "b", "talk"}})
                                                      : c.second_metas),
        standin.model(c.bad_third_path ? "3\xff.vvm" : "3.vvm", metas(uuid, {{3, "c", "talk"}}))};
    // remove deletes only an empty folder, which is what the Standin created.
    if (c.no_dictionary) std::filesystem::remove(standin.dictionary());
    if (!c.fail.empty()) standin.set("FAIL", c.fail);
    {
      // The block ends the engine's life before the log is read; on success nothing is released
      // until then.
      auto vv = Voicevox::open(standin.paths(models), 0);
      if (c.message.empty()) {
        ASSERT_TRUE(vv.ok()) << vv.error().display();
        EXPECT_EQ(ids(vv->speakers().at(0)), (std::vector<std::uint32_t>{1, 2, 3}));
        // The library must still be loaded here, which makes sure the unload seen later comes from
        // the drop.
        EXPECT_TRUE(standin.calls("unload").empty());
      } else {
        ASSERT_FALSE(vv.ok());
        std::string expected = c.message;
        const auto at = expected.find("@3");
        if (at != std::string::npos) {
          // The message shows the path in cleaned form, so the expected text goes through the same
          // function; the raw byte 0xFF would not match.
          expected.replace(at, 2, tvrl_base::sanitize_utf8(models[2].string()));
        }
        EXPECT_EQ(vv.error().display(), expected);
      }
    }
    EXPECT_EQ(releases(standin), c.released);
    // No object was left for the library to free on unload, so no error path leaks a handle.
    EXPECT_EQ(standin.calls("unload kept"), std::vector<std::string>{});
  }
}

TEST(VoicevoxQuery, TextWithNulFailsAfterTheStyleCheckWithoutACoreCall) {
  Engine e;
  ASSERT_TRUE(e.vv);
  e.standin.clear_log();
  // The length is given because a plain literal would end at the NUL: 3 bytes for あ, 1 for the NUL
  // and 3 for い make 7.
  const std::string text("あ\0い", 7);
  EXPECT_EQ(e.vv->audio_query(text, 1).error().display(), "input: text contains a NUL character");
  // Style 9 is not in the model, and its error comes before the one about the NUL, which fixes the
  // order of the two checks.
  EXPECT_TRUE(e.vv->audio_query(text, 9).error().is<Error::StyleUnavailable>());
  EXPECT_TRUE(e.standin.log().empty());
}

TEST(VoicevoxQuery, CoreFailuresAndUnreadableAnswers) {
  struct Case {
    const char* variable;
    std::string value;
    std::string message;
  };
  // Code 99 has no text of its own. The QUERY rows let the core report success but answer with a
  // null pointer, cut-off JSON or 5000 open brackets, which must hit the recursion limit instead
  // of exhausting the stack.
  const Case cases[] = {
      {"FAIL", "voicevox_synthesizer_create_audio_query=7",
       "VOICEVOX audio query: injected failure (code 7)"},
      {"FAIL", "voicevox_synthesizer_create_audio_query=99",
       "VOICEVOX audio query: unknown error (code 99)"},
      {"QUERY", "(null)", "VOICEVOX library: audio query JSON: "},
      {"QUERY", "{\"a\":", "VOICEVOX library: audio query JSON: "},
      {"QUERY", std::string(5000, '['), "VOICEVOX library: audio query JSON: recursion limit"},
  };
  Engine e;
  ASSERT_TRUE(e.vv);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    e.standin.set(c.variable, c.value);
    auto q = e.vv->audio_query("あ", 1);
    ASSERT_FALSE(q.ok());
    // Compares only the beginning, because the parser's own wording follows in some rows.
    EXPECT_EQ(q.error().display().rfind(c.message, 0), 0u) << q.error().display();
    // Unset before the next query, which would otherwise fail for the same reason.
    e.standin.unset(c.variable);
    // The lock was released: the engine goes on working.
    EXPECT_TRUE(e.vv->audio_query("あ", 1).ok());
  }
}

// Runs the same text with upspeak on and off. The moras cycle through the core's three consonant
// shapes, so the timings have to cope with lengths, nulls and missing keys alike.
TEST(VoicevoxSynthesize, SendsTheSortedQueryAndTimesTheAudio) {
  Engine e;
  ASSERT_TRUE(e.vv);
  for (const char* upspeak : {"1", "0"}) {
    SCOPED_TRACE(upspeak);
    // Changes the core's default options, so the value in the log shows that the binding passes
    // those defaults on.
    e.standin.set("UPSPEAK", upspeak);
    e.standin.clear_log();
    auto q = e.vv->audio_query("こんにちは、げんき？", 2);
    ASSERT_TRUE(q.ok()) << q.error().display();
    // Fixes the speed at 1 so that the frame counts below hold.
    q->set_speed(1.0f);
    auto s = e.vv->synthesize(*q, 2);
    ASSERT_TRUE(s.ok()) << s.error().display();

    // "style=2" in the prefix leaves out the second line of the call, which reports the WAV
    // buffer.
    const auto sent = e.standin.calls("voicevox_synthesizer_synthesis style=2");
    ASSERT_EQ(sent.size(), 1u);
    const std::string prefix =
        std::string("voicevox_synthesizer_synthesis style=2 upspeak=") + upspeak + " query=";
    ASSERT_EQ(sent[0].rfind(prefix, 0), 0u) << sent[0];
    const std::string text = sent[0].substr(prefix.size());
    EXPECT_EQ(text, q->to_json());
    // The core writes "moras" before "accent", so finding "accent" first shows that the keys were
    // sorted on the way back.
    EXPECT_EQ(text.rfind(R"({"accent_phrases":[{"accent":1,"is_interrogative":false,"moras":[)", 0), 0u)
        << text;
    // Numbers must keep their form, 1.0 and not 1, and null consonants must survive instead of
    // being dropped.
    for (const char* kept : {R"("speedScale":1.0,)", R"("kana":"こんにちは、げんき？")",
                             R"("outputSamplingRate":24000)", R"("volumeScale":1.0)",
                             R"("consonant":null,"consonant_length":null,"pitch":5.0)"}) {
      EXPECT_NE(text.find(kept), std::string::npos) << kept;
    }
    EXPECT_EQ(e.standin.calls("voicevox_wav_free").size(), 1u);
    EXPECT_EQ(e.standin.calls("voicevox_json_free").size(), 1u);

    // 2 silences + 8 moras + 1 pause mora; the audio ends where the timings do.
    ASSERT_EQ(s->timings.size(), 11u);
    // With upspeak off the frames are 9 + 55 + 23 + 32 + 9 = 128: silence, first phrase, pause,
    // second phrase, silence. That makes 128 * 256 = 32768 samples; upspeak adds 14 frames, or
    // 3584 samples.
    EXPECT_EQ(s->timings.back().end * 24000.0, static_cast<double>(s->samples.size()));
    // The last entry is the closing silence, so the last mora is the one before it.
    const MoraTiming& last = s->timings[s->timings.size() - 2];
    EXPECT_EQ(last.text, "き");
    // き is the eighth mora and has a null consonant, so only its vowel counts: 0.1 * 93.75 =
    // 9.375, rounded to 9. As the end of a question it gains 14 more.
    const std::uint64_t frames = std::string(upspeak) == "1" ? 9 + 14 : 9;
    EXPECT_EQ(std::lround((last.end - last.start) * 93.75), static_cast<long>(frames));
  }
}

TEST(VoicevoxSynthesize, ChecksTheCoreWav) {
  Engine e;
  ASSERT_TRUE(e.vv);
  auto q = e.vv->audio_query("あい", 1);
  ASSERT_TRUE(q.ok()) << q.error().display();
  // The reference for the variants that only add bytes around the samples.
  auto plain = e.vv->synthesize(*q, 1);
  ASSERT_TRUE(plain.ok()) << plain.error().display();
  const std::string format = "input: unexpected WAV from VOICEVOX: expected PCM s16 mono 24 kHz";
  struct Case {
    const char* variant;
    std::string message;  // "" when the samples are those of the plain WAV
  };
  // The first three rows add a chunk or a stray byte and must decode to the same samples. The
  // others change the format, the chunk order or the length and must be refused with the matching
  // reason.
  const Case cases[] = {
      {"list", ""},
      {"odd", ""},
      {"odd_data", ""},
      {"22050", format},
      {"stereo", format},
      {"8bit", format},
      {"short_fmt", format},
      {"data_first", "input: unexpected WAV from VOICEVOX: no data chunk"},
      {"truncated", "input: unexpected WAV from VOICEVOX: truncated chunk"},
      {"not_wave", "input: unexpected WAV from VOICEVOX: not RIFF/WAVE"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.variant);
    e.standin.set("WAV", c.variant);
    e.standin.clear_log();
    auto s = e.vv->synthesize(*q, 1);
    // Checked before the result, because the core's buffer has to be freed once even when its
    // content is refused.
    EXPECT_EQ(e.standin.calls("voicevox_wav_free").size(), 1u);
    if (c.message.empty()) {
      ASSERT_TRUE(s.ok()) << s.error().display();
      EXPECT_EQ(s->samples, plain->samples);
    } else {
      ASSERT_FALSE(s.ok());
      EXPECT_EQ(s.error().display(), c.message);
    }
  }
  // Removed first so that the next error can only come from the failing call.
  e.standin.unset("WAV");
  e.standin.set("FAIL", "voicevox_synthesizer_synthesis=7");
  EXPECT_EQ(e.vv->synthesize(*q, 1).error().display(),
            "VOICEVOX synthesis: injected failure (code 7)");
  e.standin.unset("FAIL");
  EXPECT_TRUE(e.vv->synthesize(*q, 1).ok());

  // Timings that cannot be read fail the whole call.
  AudioQuery broken = *q;
  broken.set_speed(1.0f);
  auto text = nlohmann::json::parse(broken.to_json());
  // The core takes a missing length as 0 and would still answer audio, so the error has to come
  // from the binding's own reading of the query.
  text.erase("prePhonemeLength");
  auto s = e.vv->synthesize(AudioQuery(text), 1);
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().display().rfind("input: audio query: missing field `prePhonemeLength`", 0), 0u)
      << s.error().display();
}

TEST(DecodeWav, WalksChunksWithWideOffsets) {
  // The length 12 keeps the NUL bytes of the literal. The RIFF size stays 0 in each case, so the
  // decoder must not depend on it.
  auto wav = [](std::string chunks) { return std::string("RIFF\0\0\0\0WAVE", 12) + chunks; };
  const std::string fmt("fmt \x10\0\0\0\x01\0\x01\0\xc0\x5d\0\0\x80\xbb\0\0\x02\0\x10\0", 24);
  struct Case {
    const char* what;
    std::string bytes;
    std::vector<float> samples;
    std::string reason;
  };
  // Samples are divided by 32768, so the lowest value gives exactly -1 and the highest stays just
  // below 1. In the second row the third data byte is half a sample and is dropped, leaving 16384
  // / 32768 = 0.5.
  const Case cases[] = {
      {"samples", wav(fmt + std::string("data\x06\0\0\0\x00\x80\xff\x7f\x00\x00", 14)),
       {-1.0f, 32767.0f / 32768.0f, 0.0f}, ""},
      {"odd data size rounds down", wav(fmt + std::string("data\x03\0\0\0\x00\x40\x01", 11)),
       {0.5f}, ""},
      {"huge chunk size", wav(std::string("LIST\xf8\xff\xff\xff", 8) + fmt), {}, "truncated chunk"},
      {"empty", "", {}, "not RIFF/WAVE"},
      {"no chunks", wav(""), {}, "no data chunk"},
      {"a trailing odd chunk without its pad byte", wav(fmt + std::string("junk\x01\0\0\0x", 9)), {},
       "no data chunk"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto r = decode_wav(c.bytes);
    if (c.reason.empty()) {
      ASSERT_TRUE(r.ok()) << r.error().display();
      // Exact comparison works because dividing by a power of two loses no bits of a 16-bit
      // sample.
      EXPECT_EQ(*r, c.samples);
    } else {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error().display(), "input: unexpected WAV from VOICEVOX: " + c.reason);
    }
  }
}

TEST(Voicevox, NativeCallsNeverOverlap) {
  Engine e;
  ASSERT_TRUE(e.vv);
  // Each synthesizer call waits 300 microseconds while marked busy, so threads that were not kept
  // apart would almost surely meet.
  e.standin.set("DELAY_US", "300");
  std::vector<std::thread> threads;
  // One counter per thread, so the threads share no element and need no lock. Assertions stay in
  // the main thread.
  std::vector<int> failures(8, 0);
  for (std::size_t t = 0; t < failures.size(); ++t) {
    // t is captured by value because the loop changes it; the rest is captured by reference and
    // lives until the joins below.
    threads.emplace_back([&, t] {
      for (int i = 0; i < 5; ++i) {
        auto q = e.vv->audio_query("あいう？", t % 2 == 0 ? 1 : 2);
        if (!q.ok()) {
          // A failed query leaves nothing to synthesize, so the round ends here and counts as one
          // failure.
          ++failures[t];
          continue;
        }
        if (!e.vv->synthesize(*q, 1).ok()) ++failures[t];
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(failures, std::vector<int>(8, 0));
  // 8 threads times 5 rounds make 40 calls. The prefix ends in "style" because each call also logs
  // a line for its WAV, which would double the count.
  EXPECT_EQ(e.standin.calls("voicevox_synthesizer_synthesis style").size(), 40u);
  EXPECT_TRUE(e.standin.calls("overlap").empty());
}

TEST(Voicevox, PoisonedLockRefusesCallsAndReleasesNothing) {
  Engine e;
  ASSERT_TRUE(e.vv);
  auto q = e.vv->audio_query("あ", 1);
  ASSERT_TRUE(q.ok());
  // From here on the engine must refuse work, although the query made before is still valid input.
  e.vv->poison_for_testing();
  e.standin.clear_log();
  EXPECT_EQ(e.vv->audio_query("あ", 1).error().display(), "VOICEVOX library: poisoned");
  EXPECT_EQ(e.vv->synthesize(*q, 1).error().display(), "VOICEVOX library: poisoned");
  // The version stays readable, so it does not depend on the poisoned lock.
  EXPECT_EQ(e.vv->core_version(), "0.16.2-standin");
  // Destroys the engine while the Standin is still alive, so the unload is logged.
  e.vv.reset();
  // No delete call appears, yet the library itself is still unloaded.
  EXPECT_EQ(releases(e.standin), std::vector<std::string>{"unload"});
  // The core objects stay with the library until it goes.
  EXPECT_EQ(e.standin.calls("unload kept"),
            std::vector<std::string>{"unload kept dictionaries=1 synthesizers=1 models=1"});
}

}  // namespace
}  // namespace tvrl_voicevox
