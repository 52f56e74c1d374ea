// The model-pack views over the built-in manifest (this program keeps it).
#include <gtest/gtest.h>
#include <cstdlib>

#include "tvrl_base/fs.hpp"
#include "tvrl_models/manifest.hpp"

#include "commands/models_ui.hpp"
#include "support/fixture.hpp"

namespace {

TEST(ModelsUiBuiltIn, FreshAndReadyFolders) {
  // With this variable set, the manifest would come from a file and the sizes below would not be
  // those of the built-in one.
  ASSERT_EQ(std::getenv("TVRL_MODELS_MANIFEST"), nullptr);
  auto tmp = std::move(tvrl_base::TempDir::create("models-ui-builtin-").value());
  ::setenv("TVRL_MODELS", tmp.path().c_str(), 1);
  struct Case {
    const char* id;
    const char* purpose;
    std::uint64_t total;
  };
  // The rows stand in the order of the manifest, since status() is compared with them by position.
  // Totals are in bytes.
  const Case packs[] = {{"fonts", "fonts", 32905100},
                        {"kokoro", "tts", 733068832},
                        {"voicevox-ja", "tts-ja", 321441395},
                        {"gemma4", "llm", 5150682240}};
  auto fresh = tavrel::models_ui::status();
  ASSERT_TRUE(fresh);
  // Has to stop the test when the count differs, because the loop indexes four entries.
  ASSERT_EQ(fresh->size(), 4u);
  for (std::size_t i = 0; i < 4; ++i) {
    SCOPED_TRACE(packs[i].id);
    EXPECT_EQ((*fresh)[i].id, packs[i].id);
    EXPECT_EQ((*fresh)[i].purpose, packs[i].purpose);
    EXPECT_EQ((*fresh)[i].state, "missing");
    EXPECT_EQ((*fresh)[i].bytes_present, 0u);
    EXPECT_EQ((*fresh)[i].bytes_total, packs[i].total);
  }
  // Fills the same folder, so the second status differs from the first by the files alone.
  ASSERT_TRUE(tvrl_models::testing::make_ready(tmp.path(), tvrl_models::manifest()));
  auto ready = tavrel::models_ui::status();
  ASSERT_TRUE(ready);
  for (const auto& v : *ready) {
    SCOPED_TRACE(v.id);
    EXPECT_EQ(v.state, "ready");
    EXPECT_EQ(v.bytes_present, v.bytes_total);
  }
  auto unknown = tavrel::models_ui::item("x");
  ASSERT_FALSE(unknown);
  // An unknown id is an error whose detail is the id itself.
  EXPECT_EQ(unknown.error(), tavrel::error::AppError::make("E201", "error.models.missing", "x"));
  ::unsetenv("TVRL_MODELS");
}

}  // namespace
