// TVRL_MODELS_MANIFEST replaces the built-in manifest for the whole process.
#include <gtest/gtest.h>

#include <cstdlib>

#include "tvrl_base/fs.hpp"
#include "tvrl_models/manifest.hpp"
#include "tvrl_models/store.hpp"

namespace {

TEST(ManifestOverride, FileReplacesBuiltInManifest) {
  auto dir = std::move(tvrl_base::TempDir::create("manifest-").value());
  const auto file = dir.path() / "manifest.json";
  ASSERT_TRUE(tvrl_base::write_file_atomic(file, R"({"schema": 7, "packs": [
    {"id": "tiny", "dir": "t", "version": "1", "purpose": "tts", "license": "", "source": "",
     "files": [{"name": "x", "bytes": 1,
                "sha256": "2d711642b726b04401627ca9fbac32f5c8530fb1903cc4db02258717921a4881",
                "urls": ["http://127.0.0.1:9/x"]}]}]})"));
  ::setenv("TVRL_MODELS_MANIFEST", file.c_str(), 1);
  const tvrl_models::Manifest& m = tvrl_models::manifest();
  EXPECT_EQ(m.schema, 7u);
  ASSERT_EQ(m.packs.size(), 1u);
  EXPECT_EQ(m.packs[0].id, "tiny");
  // Build settings do not touch an override's sources.
  EXPECT_EQ(m.packs[0].files[0].urls, std::vector<std::string>{"http://127.0.0.1:9/x"});
  // The manifest is read once: a later change of the variable changes nothing.
  ::setenv("TVRL_MODELS_MANIFEST", "/nonexistent", 1);
  EXPECT_EQ(&tvrl_models::manifest(), &m);
  tvrl_models::store::Store store(dir.path() / "models");
  EXPECT_EQ(store.packs().packs.size(), 1u);
  EXPECT_FALSE(store.status("fonts"));
}

}  // namespace
