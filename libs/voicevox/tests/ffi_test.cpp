/*
 * Checks the function table ffi::Api against a test double of the core library. Most tests create
 * a Standin, load an Api, call through it and compare the outcome with the calls the double
 * logged. The subjects are loading and unloading, error texts, ownership of JSON buffers, records
 * passed by value, and conversion of strings and paths for C.
 */
#include "tvrl_voicevox/ffi.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <thread>

#include "support/standin.hpp"

namespace tvrl_voicevox::ffi {
namespace {

using testing::core_dir;
using testing::nokana_dir;
using testing::Standin;

// Formats an address as text to match against the log. Only the pointer's value is used, so it
// also works after the object has been freed.
std::string pointer_text(const void* p) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%p", p);
  return buf;
}

TEST(ApiLoad, MissingLibraryNamesThePath) {
  Standin standin;
  const auto path = standin.dir() / "libvoicevox_core.so";
  auto api = Api::load(path);
  ASSERT_FALSE(api.ok());
  ASSERT_TRUE(api.error().is<Error::Library>());
  // rfind with position 0 tests for a prefix. The rest of the message comes from the system's
  // loader and is left open.
  EXPECT_EQ(api.error().get<Error::Library>()->text.rfind(path.string() + ": ", 0), 0u)
      << api.error().display();
}

TEST(ApiLoad, MissingFunctionIsRefusedAndTheLibraryUnloaded) {
  Standin standin;
  auto api = Api::load(nokana_dir() / "libvoicevox_core.so");
  ASSERT_FALSE(api.ok());
  const std::string prefix =
      "VOICEVOX library: voicevox_synthesizer_create_audio_query_from_kana: ";
  const std::string message = api.error().display();
  ASSERT_EQ(message.rfind(prefix, 0), 0u) << message;
  EXPECT_NE(message.find("undefined symbol"), std::string::npos) << message;
  const auto log = standin.log();
  ASSERT_FALSE(log.empty());
  // The last log entry shows that the failed load closed the library again instead of keeping it
  // half resolved.
  EXPECT_EQ(log.back(), "unload");
}

// The version is read from the library at each call: changing VERSION between calls changes the
// answer.
TEST(ApiLoad, ResolvesAllFunctionsAndAnswersTheVersion) {
  Standin standin;
  {
    auto api = Api::load(core_dir() / "libvoicevox_core.so");
    ASSERT_TRUE(api.ok()) << api.error().display();
    EXPECT_NE(api->voicevox_wav_free, nullptr);
    EXPECT_NE(api->voicevox_synthesizer_create_audio_query_from_kana, nullptr);
    EXPECT_EQ(api->version(), "0.16.2-standin");
    standin.set("VERSION", "1.2.3 \xff");
    // The byte FF is not valid UTF-8 and comes back as the replacement character U+FFFD, encoded
    // EF BF BD.
    EXPECT_EQ(api->version(), "1.2.3 \xEF\xBF\xBD");
    // A moved-from Api closes nothing; the library stays loaded in the new one.
    Api moved = std::move(*api);
    EXPECT_EQ(moved.version(), "1.2.3 \xEF\xBF\xBD");
    EXPECT_TRUE(standin.calls("unload").empty());
  }
  // Both api and moved are gone after the block, yet there is one unload: ownership went with the
  // move and the source closes nothing.
  EXPECT_EQ(standin.calls("unload").size(), 1u);
}

TEST(ApiCheck, ZeroIsSuccessAndOtherCodesCarryTheCoreText) {
  Standin standin;
  auto api = Api::load(core_dir() / "libvoicevox_core.so");
  ASSERT_TRUE(api.ok()) << api.error().display();
  EXPECT_TRUE(api->check("open dictionary", 0).ok());
  // A success must not ask the core for a message; the text is fetched only for a nonzero code.
  EXPECT_TRUE(standin.calls("voicevox_error_result_to_message").empty());

  auto failed = api->check("open dictionary", 7);
  ASSERT_FALSE(failed.ok());
  const auto* core = failed.error().get<Error::Core>();
  ASSERT_NE(core, nullptr);
  EXPECT_EQ(core->code, 7);
  EXPECT_EQ(failed.error().display(), "VOICEVOX open dictionary: injected failure (code 7)");
}

TEST(ApiTakeJson, NullIsEmptyAndACoreTextIsFreedOnce) {
  Standin standin;
  auto api = Api::load(core_dir() / "libvoicevox_core.so");
  ASSERT_TRUE(api.ok()) << api.error().display();
  EXPECT_EQ(api->take_json(nullptr), "");
  EXPECT_TRUE(standin.calls("voicevox_json_free").empty());

  const std::string metas = R"([{"name":"a","speaker_uuid":"u","styles":[]}])";
  const auto file = standin.model("a.vvm", metas);
  VoiceModelFile* model = nullptr;
  ASSERT_EQ(api->voicevox_voice_model_file_open(file.c_str(), &model), 0);
  char* json = api->voicevox_voice_model_file_create_metas_json(model);
  ASSERT_NE(json, nullptr);
  // The returned string must be a copy, because the core's buffer is freed within this call.
  EXPECT_EQ(api->take_json(json), metas);
  api->voicevox_voice_model_file_delete(model);
  const auto frees = standin.calls("voicevox_json_free");
  ASSERT_EQ(frees.size(), 1u);
  EXPECT_EQ(frees[0], "voicevox_json_free json=" + pointer_text(json));
}

// The double logs the fields it received, so a record whose field order or width differed from the
// library's would show up as wrong numbers.
TEST(ApiRecords, ArriveByValueAsSent) {
  Standin standin;
  auto api = Api::load(core_dir() / "libvoicevox_core.so");
  ASSERT_TRUE(api.ok()) << api.error().display();
  // Kept in a named string because the options hold just its c_str() pointer, which must stay
  // valid through the call.
  const std::string ort_path = (core_dir() / "libvoicevox_onnxruntime.so").string();
  const OnnxRuntime* ort = nullptr;
  ASSERT_EQ(api->voicevox_onnxruntime_load_once(LoadOnnxruntimeOptions{ort_path.c_str()}, &ort), 0);
  OpenJtalkRc* dict = nullptr;
  ASSERT_EQ(api->voicevox_open_jtalk_rc_new(standin.dictionary().c_str(), &dict), 0);
  Synthesizer* synth = nullptr;
  ASSERT_EQ(api->voicevox_synthesizer_new(ort, dict, InitializeOptions{1, 3}, &synth), 0);
  const auto file = standin.model("m.vvm", R"([{"name":"a","speaker_uuid":"u","styles":[]}])");
  VoiceModelFile* model = nullptr;
  ASSERT_EQ(api->voicevox_voice_model_file_open(file.c_str(), &model), 0);
  ASSERT_EQ(api->voicevox_synthesizer_load_voice_model(synth, model, LoadVoiceModelOptions{2}), 0);
  // Same order as the engine uses: model, synthesizer, then dictionary.
  api->voicevox_voice_model_file_delete(model);
  api->voicevox_synthesizer_delete(synth);
  api->voicevox_open_jtalk_rc_delete(dict);

  // If the call was not logged, at(0) throws and fails the test instead of reading past the end.
  EXPECT_EQ(standin.calls("voicevox_onnxruntime_load_once filename=").at(0),
            "voicevox_onnxruntime_load_once filename=" + ort_path);
  EXPECT_EQ(standin.calls("voicevox_synthesizer_new acceleration_mode").at(0),
            "voicevox_synthesizer_new acceleration_mode=1 cpu_num_threads=3");
  EXPECT_EQ(standin.calls("voicevox_synthesizer_load_voice_model").at(0),
            "voicevox_synthesizer_load_voice_model model=" + pointer_text(model) + " value=2");
  EXPECT_TRUE(api->voicevox_make_default_synthesis_options().interrogative_upspeak);
}

// The stand-in's overlap detector, which the engine's lock test relies on.
TEST(Standin, LogsOverlappingCallsOnOneSynthesizer) {
  Standin standin;
  auto api = Api::load(core_dir() / "libvoicevox_core.so");
  ASSERT_TRUE(api.ok()) << api.error().display();
  const std::string ort_path = (core_dir() / "libvoicevox_onnxruntime.so").string();
  const OnnxRuntime* ort = nullptr;
  ASSERT_EQ(api->voicevox_onnxruntime_load_once(LoadOnnxruntimeOptions{ort_path.c_str()}, &ort), 0);
  OpenJtalkRc* dict = nullptr;
  ASSERT_EQ(api->voicevox_open_jtalk_rc_new(standin.dictionary().c_str(), &dict), 0);
  Synthesizer* synth = nullptr;
  ASSERT_EQ(api->voicevox_synthesizer_new(ort, dict, InitializeOptions{1, 0}, &synth), 0);
  // Holds each call for long enough that the second thread arrives while the first is still
  // inside. Api itself takes no lock, so the calls really overlap.
  standin.set("DELAY_US", "20000");
  std::vector<std::thread> threads;
  for (int i = 0; i < 2; ++i) {
    threads.emplace_back([&] {
      char* json = nullptr;
      // Style 1 is not loaded: the call fails, after marking the synthesizer busy.
      EXPECT_NE(api->voicevox_synthesizer_create_audio_query(synth, "あ", 1, &json), 0);
    });
  }
  for (auto& t : threads) t.join();
  api->voicevox_synthesizer_delete(synth);
  api->voicevox_open_jtalk_rc_delete(dict);
  // Of two calls, only the later one can find the synthesizer busy, hence one entry.
  EXPECT_EQ(standin.calls("overlap voicevox_synthesizer_create_audio_query").size(), 1u);
}

TEST(CString, RefusesNulAndNonUtf8Paths) {
  struct Case {
    std::string text;
    bool path;
    std::string error;  // empty: accepted unchanged
  };
  // Texts with a NUL are built with an explicit length, 3 for "a\0b" and 8 for the path, since a
  // plain literal would be cut at the NUL. The path flag selects cpath() over cstring().
  const Case cases[] = {
      {"こんにちは", false, ""},
      {"", false, ""},
      {std::string("a\0b", 3), false, "input: text contains a NUL character"},
      {"/tmp/モデル/0.vvm", true, ""},
      {"/tmp/\xff.vvm", true, "input: non-UTF-8 path /tmp/\xEF\xBF\xBD.vvm"},
      {std::string("/tmp/a\0b", 8), true, "input: text contains a NUL character"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto r = c.path ? cpath(std::filesystem::path(c.text)) : cstring(c.text);
    if (c.error.empty()) {
      ASSERT_TRUE(r.ok()) << r.error().display();
      EXPECT_EQ(*r, c.text);
      // The result must end in a NUL right after its last byte, as C callers rely on it.
      EXPECT_EQ(r->c_str()[r->size()], '\0');
    } else {
      ASSERT_FALSE(r.ok());
      EXPECT_TRUE(r.error().is<Error::Input>());
      EXPECT_EQ(r.error().display(), c.error);
    }
  }
}

}  // namespace
}  // namespace tvrl_voicevox::ffi
