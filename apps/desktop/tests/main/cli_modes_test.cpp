/*
 * Checks the render and probe modes by what a caller can observe: exit code, stdout, stderr and
 * the files left on disk. One test calls render in-process with a fake helper lookup; the fixture
 * tests start the built executable through run_clean, each in its own temporary folder and with
 * just the environment variables it names. Several messages are compared in full, so rewording one
 * means changing the test too.
 */
#include "main/cli_modes.hpp"

#include <gtest/gtest.h>
#include <filesystem>
#include <fstream>

#include "tvrl_base/fs.hpp"
#include "tvrl_base/json.hpp"
#include "tvrl_base/process.hpp"

#include "support/app_process.hpp"

namespace tavrel {
namespace {

namespace fs = std::filesystem;
using Args = std::vector<std::string>;

TEST(RenderMode, RefusesWhenAHelperIsMissing) {
  struct Case {
    const char* label;
    bool chrome;
    bool ffmpeg;
  };
  const Case cases[] = {
      {"neither", false, false}, {"chrome only", true, false}, {"ffmpeg only", false, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    // A helper that counts as found resolves to /bin/true, so the refusal can come only from the
    // absent one. The job file j.json is not created here either, and the exact stderr text shows
    // that the missing helper is what gets reported.
    HelperLookup lookup = [&](tavrel::sidecars::Helper h) -> std::optional<fs::path> {
      if (h == tavrel::sidecars::Helper::Chrome && c.chrome) return fs::path("/bin/true");
      if (h == tavrel::sidecars::Helper::Ffmpeg && c.ffmpeg) return fs::path("/bin/true");
      return std::nullopt;
    };
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(render({"tavrel", "--render", "--job", "j.json", "--out", "o.mp4"}, lookup), 1);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "bundled chrome/ffmpeg helper not found\n");
  }
}

// Runs the executable with only the given environment.
tvrl_base::RunResult run_clean(Args args, const Args& env) {
  const tvrl_base::Command cmd = tavrel::testing::clean_command(TVRL_TAVREL_EXE, std::move(args), env);
  tvrl_base::RunOptions options;
  // Bounds a child that hangs, so it cannot block the whole test run.
  options.timeout = std::chrono::seconds(120);
  auto result = tvrl_base::run(cmd, options);
  // EXPECT and not ASSERT, because a fatal assertion cannot be used in a function that returns a
  // value. After a failed start the caller gets a default RunResult, and its own checks still run.
  EXPECT_TRUE(result.ok());
  return result.ok() ? *result : tvrl_base::RunResult{};
}

class ModesExecutable : public ::testing::Test {
 protected:
  void SetUp() override {
    auto made = tvrl_base::TempDir::create();
    ASSERT_TRUE(made.ok());
    // The folder is created here and not in a constructor so that a failure can be fatal.
    // Googletest then skips the test body, which is why dir() may dereference dir_ unchecked.
    dir_.emplace(std::move(*made));
  }
  fs::path dir() const { return dir_->path(); }
  std::optional<tvrl_base::TempDir> dir_;
};

TEST_F(ModesExecutable, RenderUsageAndMissingJob) {
  // Three incomplete command lines: an option without its value, an output without a job, and a
  // job option without its value. Each must end in the usage text with code 2.
  for (const Args& args :
       {Args{"--render", "--out"}, Args{"--render", "--out", "f"}, Args{"--render", "--job"}}) {
    SCOPED_TRACE(::testing::PrintToString(args));
    const auto r = run_clean(args, {"PATH=/usr/bin:/bin"});
    EXPECT_EQ(r.status.code, 2);
    EXPECT_EQ(r.err, "usage: tavrel --render --job FILE --out FILE [--work DIR]\n");
    EXPECT_EQ(r.out, "");
  }
  const fs::path mark = dir() / "browser-started";
  const fs::path chrome = dir() / "chrome.sh";
  { std::ofstream(chrome) << "#!/bin/sh\ntouch '" << mark.string() << "'\n"; }
  // Without execute permission the script could not run at all, and the missing mark would prove
  // nothing.
  fs::permissions(chrome, fs::perms::owner_all);
  const auto r = run_clean({"--render", "--job", (dir() / "none.json").string(), "--out",
                            (dir() / "o.mp4").string(), "--work", (dir() / "w").string()},
                           {"PATH=/usr/bin:/bin", "TVRL_CHROME=" + chrome.string(), "TVRL_FFMPEG=/bin/true"});
  // A well-formed command that fails gives 1; code 2 above is for wrong usage.
  EXPECT_EQ(r.status.code, 1);
  // rfind with position 0 can match only at the start of the text, so this is a starts-with test.
  EXPECT_EQ(r.err.rfind("RENDER_FAILED: ", 0), 0u) << r.err;
  EXPECT_NE(r.err.find("none.json"), std::string::npos) << r.err;
  EXPECT_FALSE(fs::exists(mark));
}

TEST_F(ModesExecutable, ProbeWithAnEmptySidecarsFolder) {
  fs::create_directories(dir() / "sidecars");
  const fs::path work = dir() / "w";
  const auto r = run_clean({"--probe", "--sidecars", (dir() / "sidecars").string(), "--work", work.string()},
                           {"PATH=/usr/bin:/bin"});
  EXPECT_EQ(r.status.code, 1);
  ASSERT_FALSE(r.out.empty());
  EXPECT_EQ(r.out.back(), '\n');
  auto stored = tvrl_base::read_file(work / "probe-report.json");
  ASSERT_TRUE(stored.ok());
  // The printed report is the stored one plus a single newline, so the two outputs must be changed
  // together.
  EXPECT_EQ(*stored + "\n", r.out);
  auto doc = tvrl_base::json::parse(*stored);
  ASSERT_TRUE(doc.ok());
  const auto& report = doc->value;
  EXPECT_EQ(report["ok"], false);
  EXPECT_EQ(report["os"], "linux");
  const std::string sidecars = (dir() / "sidecars").string();
  struct Expect {
    const char* name;
    const char* detail;
  };
  // The order matters: entry i is compared with check i of the report. The second check depends on
  // the first, so its detail names the failed libreoffice check and not a missing file.
  const Expect checks[] = {
      {"libreoffice", "soffice not found under sidecars/libreoffice"},
      {"libreoffice-cjk", "libreoffice check failed"},
      {"chrome", "chrome not found under sidecars/chrome"},
      {"llama-server", "llama-server not found under sidecars/llama"},
      {"voicevox", "no model store given (--models)"},
      {"ffmpeg", "ffmpeg not found under sidecars/ffmpeg"},
  };
  // Fatal, so that the loop below does not index past the end of a shorter report.
  ASSERT_EQ(report["checks"].size(), std::size(checks));
  for (std::size_t i = 0; i < std::size(checks); ++i) {
    SCOPED_TRACE(checks[i].name);
    EXPECT_EQ(report["checks"][i]["name"], checks[i].name);
    EXPECT_EQ(report["checks"][i]["ok"], false);
    EXPECT_EQ(report["checks"][i]["detail"], checks[i].detail);
  }
  // Entry 1 is libreoffice-cjk, which takes no time because the check before it already failed.
  EXPECT_EQ(report["checks"][1]["ms"], 0);
  // Entry 4 is voicevox. It fails for want of a model store, yet still reports the path it would
  // use.
  EXPECT_EQ(report["checks"][4]["binary"], sidecars + "/voicevox");

  // A report file that cannot be written: still printed, same exit code.
  { std::ofstream(dir() / "file") << "x"; }
  // The parent of r.json is a regular file, so the write fails even for root, whom permission bits
  // would not stop.
  const auto unwritable = run_clean({"--probe", "--sidecars", sidecars, "--work", work.string(), "--out",
                                     (dir() / "file" / "r.json").string()},
                                    {"PATH=/usr/bin:/bin"});
  EXPECT_EQ(unwritable.status.code, 1);
  EXPECT_EQ(unwritable.out.rfind("{\n  \"ok\": false", 0), 0u);
}

}  // namespace
}  // namespace tavrel
