// The office, browser and encoder checks with the real programs of this machine.
#include <gtest/gtest.h>

#include "tvrl_base/fs.hpp"
#include "tvrl_base/process.hpp"
#include "tvrl_probe/probe.hpp"

namespace {
namespace fs = std::filesystem;

// Processes whose command line mentions the folder (the probe's profiles live there).
std::size_t processes_using(const fs::path& folder) {
  std::size_t n = 0;
  for (const auto& e : fs::directory_iterator("/proc")) {
    auto cmdline = tvrl_base::read_file(e.path() / "cmdline");
    // Arguments in cmdline are separated by NUL bytes, but a path within one argument is still
    // found whole. Entries whose cmdline cannot be read are skipped.
    if (cmdline && cmdline->find(folder.string()) != std::string::npos) ++n;
  }
  return n;
}

// Each test gets fresh paths in a temporary folder. Nothing is put under sidecars, so the tests
// name the real programs through overrides.
class HelpersTest : public ::testing::Test {
 protected:
  HelpersTest() {
    config_.sidecars = tmp_.path() / "sidecars";
    config_.work = tmp_.path() / "work";
    fs::create_directories(config_.work);
  }
  tvrl_base::TempDir tmp_ = std::move(tvrl_base::TempDir::create("probe-real-").value());
  tvrl_probe::ProbeConfig config_;
};

TEST_F(HelpersTest, OfficeWithAndWithoutCjkFonts) {
  config_.overrides["libreoffice"] = "/usr/bin/soffice";
  struct Case {
    const char* fonts;
    bool cjk;
  };
  // The conversion must succeed with either font folder; only the CJK verdict differs, which shows
  // that it follows the embedded fonts and not the exit status.
  const Case cases[] = {{"/usr/share/fonts/opentype/noto", true}, {"/usr/share/fonts/truetype/dejavu", false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.fonts);
    config_.overrides["fonts"] = c.fonts;
    const tvrl_probe::Check office = tvrl_probe::check_libreoffice(config_);
    EXPECT_TRUE(office.ok) << office.detail;
    const tvrl_probe::Check cjk = tvrl_probe::check_libreoffice_cjk(office);
    EXPECT_EQ(cjk.ok, c.cjk) << cjk.detail;
  }
  // A match here would be an office process that outlived its check.
  EXPECT_EQ(processes_using(config_.work), 0u);
}

TEST_F(HelpersTest, BrowserScreenshot) {
  config_.overrides["chrome"] = "/usr/bin/chromium";
  const tvrl_probe::Check c = tvrl_probe::check_chrome(config_);
  EXPECT_TRUE(c.ok) << c.detail;
  // rfind with position 0 can match only at the start, so this is a prefix test.
  EXPECT_EQ(c.detail.rfind("screenshot ", 0), 0u) << c.detail;
  EXPECT_EQ(processes_using(config_.work), 0u);
}

TEST_F(HelpersTest, EncoderPasses) {
  config_.overrides["ffmpeg"] = "/usr/bin/ffmpeg";
  const tvrl_probe::Check c = tvrl_probe::check_ffmpeg(config_);
  EXPECT_TRUE(c.ok) << c.detail;
  EXPECT_EQ(c.detail.rfind("libx264: ", 0), 0u) << c.detail;
  // The empty list shows that no encoder had failed before libx264 worked.
  EXPECT_NE(c.detail.find("; tried []"), std::string::npos);
}

}  // namespace
