#include "tvrl_voicevox/voicevox.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include "support/standin.hpp"

namespace tvrl_voicevox {
namespace {

using testing::Standin;

void touch(const std::filesystem::path& p) { std::ofstream(p) << "x"; }

TEST(Paths, InDirUsesThePlatformLibraryNames) {
  const Paths p = Paths::in_dir("/opt/vv/lib", "/opt/vv/dict", {"/m/2.vvm", "/m/1.vvm"});
  EXPECT_EQ(p.core_library, "/opt/vv/lib/libvoicevox_core.so");
  EXPECT_EQ(p.onnxruntime_library, "/opt/vv/lib/libvoicevox_onnxruntime.so");
  EXPECT_EQ(p.dictionary_dir, "/opt/vv/dict");
  EXPECT_EQ(p.model_files, (std::vector<std::filesystem::path>{"/m/2.vvm", "/m/1.vvm"}));
}

TEST(Paths, ProductListsVvmFilesInByteOrder) {
  Standin standin;
  const auto models = standin.dir() / "models";
  const auto folder = models / "voicevox";
  std::filesystem::create_directories(folder / "open_jtalk_dic_utf_8-1.11");
  for (const char* name : {"4.vvm", "a.vvm", "B.VVM", "notes.txt", "12.vvm", ".vvm", "x.vvm.bak"}) {
    touch(folder / name);
  }
  const Paths p = Paths::product("/lib", models);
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
  EXPECT_EQ(p.dictionary_dir, standin.dir() / "models" / "voicevox" / "open_jtalk_dic_utf_8-1.11");
}

}  // namespace
}  // namespace tvrl_voicevox
