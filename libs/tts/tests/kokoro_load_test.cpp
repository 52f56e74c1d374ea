/*
 * Loads Kokoro speech models together with their voices and checks what a good load reports and
 * which error text a bad one gives. Kokoro::load takes explicit model and voice paths, while
 * Kokoro::open finds both inside a models folder. The ChineseVocab fixture builds such a folder in
 * a temporary directory, so its tests can swap the model or the vocabulary file between two opens.
 * Whether a text can then be spoken shows which vocabulary was used.
 */
#include "tvrl_tts/kokoro.hpp"

#include <gtest/gtest.h>

#include <thread>

#include "support/standin.hpp"
#include "tvrl_base/fs.hpp"

namespace tvrl_tts::kokoro {
namespace {

namespace fs = std::filesystem;
using testing::kEnglishVoices;
using testing::model;

// Fixes the voices to the English archive, so a failing load in these tests points at the model or
// the thread count. Without a thread argument, nullopt goes through and the choice is left to
// load.
tvrl_base::Result<Kokoro, Error> load_standin(const std::string& name,
                                              std::optional<std::uint32_t> threads = std::nullopt) {
  return Kokoro::load(model(name), kEnglishVoices, std::nullopt, threads);
}

// Switches off trimming and both pauses, which leaves the vocabulary lookup as the thing that
// varies between calls of speaks().
CreateOptions plain() {
  CreateOptions o;
  o.trim = false;
  o.sentence_pause = 0;
  o.clause_pause = 0;
  return o;
}

TEST(KokoroLoad, InputsAndDurationFlag) {
  struct Case {
    const char* name;
    const char* token_input;
    bool durations;
  };
  const Case cases[] = {
      {"tokens", "tokens", true},           // edited in memory
      {"input_ids", "input_ids", true},
      {"no_config", "tokens", true},
      {"no_gather", "tokens", false},       // nothing to expose
      {"marked", "tokens", true},           // carries the edit already
      {"own_duration", "tokens", true},     // image refused (duplicate output), file used
      {"doc_string", "tokens", false},      // image refused (no such tensor), file used
      {"zero_durations", "tokens", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto k = load_standin(c.name);
    ASSERT_TRUE(k.ok()) << k.error().display();
    EXPECT_EQ(k->token_input(), c.token_input);
    EXPECT_EQ(k->has_durations(), c.durations);
    // The names come back in sorted order, whichever model is loaded, because the voices come from
    // a separate archive.
    EXPECT_EQ(k->voice_names(), (std::vector<std::string>{"af_heart", "af_nicole", "am_adam",
                                                          "am_michael", "rows3", "rows510"}));
  }
}

TEST(KokoroLoad, Failures) {
  const fs::path missing = testing::kStandin / "nowhere.onnx";
  const fs::path no_speed = model("no_speed");
  struct Case {
    const char* name;
    fs::path model;
    fs::path voices;
    std::string display;  // a prefix when it ends in "..."
  };
  // Each row breaks one thing and keeps the other path valid, so the error can be tied to it. The
  // last row passes an ONNX model as the voice archive.
  const Case cases[] = {
      {"missing model", missing, kEnglishVoices, "model: " + missing.string() + " not found"},
      {"missing input", no_speed, kEnglishVoices,
       "model: " + no_speed.string() + " has no input \"speed\" ([\"tokens\", \"style\"])"},
      {"empty model", model("empty"), kEnglishVoices, "ONNX Runtime: ..."},
      {"missing voices", model("tokens"), testing::kStandin / "none.bin",
       "voices: " + (testing::kStandin / "none.bin").string() + ": No such file or directory"},
      {"voices not a zip", model("tokens"), model("tokens"),
       "voices: " + model("tokens").string() + ": Not a zip archive"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto k = Kokoro::load(c.model, c.voices, std::nullopt, std::nullopt);
    ASSERT_FALSE(k.ok());
    const std::string got = k.error().display();
    if (c.display.ends_with("...")) {
      // rfind with position 0 matches at the very start or not at all, so this is a prefix test.
      // Taking off 3 characters drops the dots: "ONNX Runtime: ..." has 17 characters and leaves a
      // prefix of 14. The size check below then asks for at least 18, so some detail must follow
      // the prefix.
      EXPECT_EQ(got.rfind(c.display.substr(0, c.display.size() - 3), 0), 0u) << got;
      EXPECT_GT(got.size(), c.display.size());
    } else {
      EXPECT_EQ(got, c.display);
    }
  }
}

TEST(KokoroLoad, ThreadCountAndConcurrentLoads) {
  auto k = load_standin("tokens", 2);
  ASSERT_TRUE(k.ok()) << k.error().display();
  EXPECT_TRUE(k->create("hɛlˈoʊ", "af_heart", {}).ok());

  // The optionals start empty, so each result can be built inside its own thread. Each thread
  // writes one of them, and both joins must come before the first read.
  std::optional<tvrl_base::Result<Kokoro, Error>> a, b;
  std::thread ta([&] { a.emplace(load_standin("tokens")); });
  std::thread tb([&] { b.emplace(load_standin("input_ids")); });
  ta.join();
  tb.join();
  ASSERT_TRUE(a->ok()) << a->error().display();
  ASSERT_TRUE(b->ok()) << b->error().display();
  EXPECT_EQ((*a)->token_input(), "tokens");
  EXPECT_EQ((*b)->token_input(), "input_ids");
}

// The vocabulary decides which characters are spoken: U+0436 only in the file
// below, "g" only in the stand-ins' metadata, "a" in both tables.
class ChineseVocab : public ::testing::Test {
 protected:
  // Kokoro::open looks for fixed file names in a "kokoro" folder below the path it is given, so
  // the copy has to carry exactly this name. The model is left to use_model(), which each test
  // must call before opening.
  void SetUp() override {
    auto dir = tvrl_base::TempDir::create("tvrl-kokoro-");
    ASSERT_TRUE(dir.ok());
    dir_.emplace(std::move(dir).value());
    kokoro_ = dir_->path() / "kokoro";
    fs::create_directories(kokoro_);
    fs::copy_file(testing::kChineseVoices, kokoro_ / "voices-v1.1-zh.bin");
  }
  // A test may call this twice. Without overwrite_existing, copy_file would fail on the second
  // call because the target is there already.
  void use_model(const std::string& name) {
    fs::copy_file(model(name), kokoro_ / "kokoro-v1.1-zh.onnx", fs::copy_options::overwrite_existing);
  }
  // Any error from create counts as "not spoken", so zf_001 has to exist in the copied voices or
  // each answer would be false.
  bool speaks(const Kokoro& k, std::string_view text) {
    return k.create(text, "zf_001", plain()).ok();
  }
  // Filled in SetUp, since the directory comes from a call that can fail. It must stay alive while
  // kokoro_ is in use, as that path lies inside it.
  std::optional<tvrl_base::TempDir> dir_;
  fs::path kokoro_;
};

TEST_F(ChineseVocab, ConfigThenMetadataThenBuiltin) {
  use_model("input_ids");
  ASSERT_TRUE(tvrl_base::write_file_atomic(kokoro_ / "config-v1.1-zh.json",
                                           R"({"vocab": {"\u0436": 30, "\u3002": 4}})").ok());
  {
    auto k = Kokoro::open(false, dir_->path(), std::nullopt);
    ASSERT_TRUE(k.ok()) << k.error().display();
    EXPECT_EQ(k->voice_names(), (std::vector<std::string>{"zf_001", "zm_009"}));
    EXPECT_EQ(k->token_input(), "input_ids");
    EXPECT_TRUE(speaks(*k, "\u0436\u3002"));
    // The file replaces the other tables and is not merged with them: "a" stands in the model's
    // own table, yet it is refused here.
    EXPECT_FALSE(speaks(*k, "a"));
  }
  // With the file gone, the same model falls back to the vocabulary in its metadata, so "g" works
  // and U+0436 no longer does.
  fs::remove(kokoro_ / "config-v1.1-zh.json");
  {
    auto k = Kokoro::open(false, dir_->path(), std::nullopt);
    ASSERT_TRUE(k.ok()) << k.error().display();
    EXPECT_FALSE(speaks(*k, "\u0436"));
    EXPECT_TRUE(speaks(*k, "g"));
  }
  // This model carries no vocabulary, which leaves the built-in table. That one has "a" but no
  // "g", so both answers differ from a metadata lookup.
  use_model("no_config");
  {
    auto k = Kokoro::open(false, dir_->path(), std::nullopt);
    ASSERT_TRUE(k.ok()) << k.error().display();
    EXPECT_FALSE(speaks(*k, "g"));
    EXPECT_TRUE(speaks(*k, "a"));
  }
}

// A vocabulary file that is present but unusable makes open fail. It does not fall back to the
// metadata, although the input_ids model has a usable table there.
TEST_F(ChineseVocab, BadConfigFiles) {
  use_model("input_ids");
  const fs::path config = kokoro_ / "config-v1.1-zh.json";
  struct Case {
    const char* name;
    std::string text;
    std::string display;  // a prefix when it ends in "..."
  };
  const Case cases[] = {
      {"invalid UTF-8", "{\"\xff\": 1}", "model: " + config.string() + ": invalid UTF-8"},
      {"broken JSON", "{", "model: vocabulary: ..."},
      {"not a map", "[1, 2]", "model: vocabulary is not a map"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(tvrl_base::write_file_atomic(config, c.text).ok());
    auto k = Kokoro::open(false, dir_->path(), std::nullopt);
    ASSERT_FALSE(k.ok());
    const std::string got = k.error().display();
    if (c.display.ends_with("..."))
      EXPECT_EQ(got.rfind(c.display.substr(0, c.display.size() - 3), 0), 0u) << got;
    else
      EXPECT_EQ(got, c.display);
  }
  // The file has to go first, because a directory cannot be created under a name that a regular
  // file holds.
  fs::remove(config);
  fs::create_directory(config);  // exists but cannot be read as a file
  auto k = Kokoro::open(false, dir_->path(), std::nullopt);
  ASSERT_FALSE(k.ok());
  EXPECT_EQ(k.error().display(), "model: " + config.string() + ": not a regular file");
}

TEST(KokoroOpen, EnglishFromTheModelsFolder) {
  auto k = Kokoro::open(true, testing::kModels, std::nullopt);
  ASSERT_TRUE(k.ok()) << k.error().display();
  EXPECT_TRUE(k->has_durations());
  EXPECT_EQ(k->voice_names().size(), 6u);
  // The parent folder has no kokoro/kokoro-v1.0.onnx below it, so the error shows the full path
  // that open built from the folder it was given.
  auto missing = Kokoro::open(true, testing::kStandin, std::nullopt);
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().display(),
            "model: " + (testing::kStandin / "kokoro" / "kokoro-v1.0.onnx").string() + " not found");
}

}  // namespace
}  // namespace tvrl_tts::kokoro
