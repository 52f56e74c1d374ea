// Real Chromium, started by the launcher and driven over DevTools.
#include <signal.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <thread>

#include "tvrl_renderd/cdp.hpp"
#include "tvrl_renderd/chrome.hpp"

namespace tvrl_renderd {
namespace {

namespace fs = std::filesystem;

// Width and height from the first baseline or progressive frame header.
std::optional<std::pair<int, int>> jpeg_size(const std::string& b) {
  if (b.size() < 4 || b.compare(0, 2, "\xFF\xD8") != 0) return std::nullopt;
  std::size_t i = 2;
  while (i + 9 < b.size()) {
    if (static_cast<unsigned char>(b[i]) != 0xFF) return std::nullopt;
    const auto marker = static_cast<unsigned char>(b[i + 1]);
    const std::size_t len = (static_cast<unsigned char>(b[i + 2]) << 8) | static_cast<unsigned char>(b[i + 3]);
    if (marker == 0xC0 || marker == 0xC2) {
      const int h = (static_cast<unsigned char>(b[i + 5]) << 8) | static_cast<unsigned char>(b[i + 6]);
      const int w = (static_cast<unsigned char>(b[i + 7]) << 8) | static_cast<unsigned char>(b[i + 8]);
      return std::pair{w, h};
    }
    i += 2 + len;
  }
  return std::nullopt;
}

bool group_gone(pid_t pgid) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (::kill(-pgid, 0) == 0) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

class RealBrowser : public ::testing::Test {
 protected:
  void SetUp() override {
    auto exe = chrome::Chrome::executable(std::nullopt);
    ASSERT_TRUE(exe.ok() && fs::is_regular_file(*exe)) << "Chromium is missing: run scripts/install-deps";
    exe_ = *exe;
  }
  fs::path exe_;
};

TEST_F(RealBrowser, EvaluatesCapturesAndLeavesNothingBehind) {
  pid_t pid = -1;
  fs::path profile;
  {
    auto browser = chrome::Chrome::launch(exe_);
    ASSERT_TRUE(browser.ok()) << browser.error().display();
    pid = browser->pid();
    profile = browser->profile_dir();
    auto client = cdp::Cdp::connect(browser->devtools_port());
    ASSERT_TRUE(client.ok()) << error::RenderError::with_chrome_log(client.error(),
                                                                   chrome::log_tail(browser->log_path()))
                                    .display();
    auto two = client->evaluate_with("1+1", false);
    ASSERT_TRUE(two.ok()) << two.error().display();
    EXPECT_EQ(*two, cdp::Value(2));

    auto ready = client->navigate(
        "data:text/html,<body style='margin:0;background:%23123'><script>window.__ready=true;"
        "window.renderAt=async t=>'k'+t;console.error('boom',1)</script></body>");
    ASSERT_TRUE(ready.ok()) << ready.error().display();
    auto key = client->render_at(40);
    ASSERT_TRUE(key.ok()) << key.error().display();
    EXPECT_EQ(*key, "k40");
    EXPECT_EQ(client->page_errors(), std::vector<std::string>{"console.error: boom"});
    ASSERT_FALSE(client->requested_urls().empty());
    EXPECT_EQ(client->requested_urls()[0].rfind("data:text/html,", 0), 0u);

    auto jpeg = client->capture_jpeg(95);
    ASSERT_TRUE(jpeg.ok()) << jpeg.error().display();
    EXPECT_EQ(jpeg_size(*jpeg), (std::pair{1920, 1080}));
  }
  EXPECT_TRUE(group_gone(pid));
  EXPECT_FALSE(fs::exists(profile));
}

TEST_F(RealBrowser, APageThatNeverGetsReadyQuotesItsErrors) {
  auto browser = chrome::Chrome::launch(exe_);
  ASSERT_TRUE(browser.ok()) << browser.error().display();
  cdp::Options options;
  options.ready_timeout = std::chrono::milliseconds(1500);
  auto client = cdp::Cdp::connect(browser->devtools_port(), options);
  ASSERT_TRUE(client.ok()) << client.error().display();
  auto r = client->navigate("data:text/html,<script>throw new Error('ContractError: fps')</script>");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().display().rfind("CDP protocol error: renderer did not become ready\nPage errors:\n", 0), 0u)
      << r.error().display();
  EXPECT_NE(r.error().display().find("ContractError: fps"), std::string::npos) << r.error().display();
}

}  // namespace
}  // namespace tvrl_renderd
