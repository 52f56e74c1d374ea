// The binding's library lookup and its one environment.
#include "../src/ort.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <thread>

namespace tvrl_tts::ort {
namespace {

namespace fs = std::filesystem;

TEST(OrtLibrary, LookupOrder) {
  const fs::path recorded = TVRL_ONNXRUNTIME_DEFAULT;
  ASSERT_EQ(::unsetenv("TVRL_ONNXRUNTIME"), 0);
  EXPECT_EQ(library_path(), recorded);
  ASSERT_EQ(::setenv("TVRL_ONNXRUNTIME", "", 1), 0);  // empty counts as unset
  EXPECT_EQ(library_path(), recorded);
  ASSERT_EQ(::setenv("TVRL_ONNXRUNTIME", "/opt/ort/libonnxruntime.so.1", 1), 0);
  EXPECT_EQ(library_path(), fs::path("/opt/ort/libonnxruntime.so.1"));
  ASSERT_EQ(::unsetenv("TVRL_ONNXRUNTIME"), 0);

  // The install layout beside the executable wins over the recorded copy. The
  // link names the real library, so a leftover does no harm.
  const fs::path exe_dir = fs::read_symlink("/proc/self/exe").parent_path();
  const fs::path lib_dir = exe_dir / ".." / "lib" / "tavrel";
  const fs::path installed = lib_dir / "libonnxruntime.so.1";
  std::error_code ec;
  const bool existed = fs::exists(installed, ec);
  if (!existed) {
    fs::create_directories(lib_dir);
    fs::create_symlink(recorded, installed);
  }
  EXPECT_EQ(library_path(), installed);
  if (!existed) {
    fs::remove(installed);
    fs::remove(lib_dir);
    fs::remove(lib_dir.parent_path());
  }
  EXPECT_EQ(library_path(), recorded);
}

TEST(OrtRuntime, OneEnvironmentForEveryCaller) {
  std::vector<Runtime> seen(4);
  std::vector<std::thread> threads;
  for (auto& s : seen)
    threads.emplace_back([&s] {
      auto r = runtime();
      if (r) s = *r;
    });
  for (auto& t : threads) t.join();
  for (const Runtime& s : seen) {
    ASSERT_NE(s.env, nullptr);
    EXPECT_EQ(s.env, seen[0].env);
    EXPECT_EQ(s.api, seen[0].api);
  }
}

}  // namespace
}  // namespace tvrl_tts::ort
