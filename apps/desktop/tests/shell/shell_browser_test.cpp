// The shell served to a real browser: Debian's Chromium through the renderer's
// launcher and DevTools client opens the start page.
#include <gtest/gtest.h>
#include <algorithm>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "tvrl_renderd/cdp.hpp"
#include "tvrl_renderd/chrome.hpp"

#include "shell/shell_server.hpp"
#include "support/page_assets.hpp"

namespace tavrel::shell {
namespace {

using namespace std::chrono_literals;

TEST(ShellBrowser, StartPageTalksToTheShell) {
  auto exe = tvrl_renderd::chrome::Chrome::executable(std::nullopt);
  if (!exe) GTEST_SKIP() << "no browser: " << exe.error().display();
  tavrel::testing::PageAssets page(TVRL_SHELL_PAGE_DIR);
  auto loop = make_headless_loop();
  // Guards the command list, which the handler fills while the loop runs on its own thread and
  // which this thread reads at the end.
  std::mutex mutex;
  std::vector<std::string> commands;
  auto started = ShellServer::start(*page.assets, *loop, [&](Request& r) {
    std::lock_guard lock(mutex);
    commands.push_back(r.command);
    // Returning false marks the command as not handled; only app_info gets an answer here.
    if (r.command != "app_info") return false;
    r.answer.resolve(Json{{"version", "9.8.7-test"}});
    return true;
  });
  ASSERT_TRUE(started.ok());
  auto& server = *started;
  std::thread loop_thread([&] { loop->run(); });

  auto browser = tvrl_renderd::chrome::Chrome::launch(*exe);
  ASSERT_TRUE(browser.ok()) << browser.error().display();
  auto cdp = tvrl_renderd::cdp::Cdp::connect(browser->take_pipe());
  ASSERT_TRUE(cdp.ok()) << cdp.error().display();
  ASSERT_TRUE(cdp->call("Page.navigate", {{"url", server->url()}}).ok());

  std::string version;
  // The page fills in the version some time after navigation, so it is polled: 1500 rounds with 20
  // ms pauses allow at least 30 seconds. Failed evaluations are simply tried again.
  for (int i = 0; i < 1500 && version != "9.8.7-test"; ++i) {
    auto v = cdp->evaluate_with(
        "document.getElementById('app-version') ? document.getElementById('app-version').textContent : ''",
        false);
    if (v.ok() && v->is_string()) version = v->get<std::string>();
    std::this_thread::sleep_for(20ms);
  }
  EXPECT_EQ(version, "9.8.7-test");

  // The script awaits listen() before it returns a value, so the subscription is in place when the
  // event is emitted below. Emitting earlier could lose the event, as nothing sends it again.
  auto subscribed = cdp->evaluate_with(
      "import('./tavrel-shell.js').then(async (m) => { window.__got = null;"
      " await m.listen('test:ping', (p) => { window.__got = p; }); return m.isDesktopShell(); })",
      true);
  ASSERT_TRUE(subscribed.ok()) << subscribed.error().display();
  EXPECT_EQ(*subscribed, true);
  server->handle()->emit("test:ping", Json{{"n", 42}});
  tvrl_renderd::cdp::Value got;
  for (int i = 0; i < 1500; ++i) {
    auto v = cdp->evaluate_with("window.__got ? window.__got.n : null", false);
    if (v.ok() && !v->is_null()) {
      got = *v;
      break;
    }
    std::this_thread::sleep_for(20ms);
  }
  EXPECT_EQ(got, 42);
  // A page can show the version and still have had a resource blocked, so the collected errors are
  // searched for policy refusals as well.
  for (const std::string& e : cdp->page_errors()) {
    EXPECT_EQ(e.find("Content Security Policy"), std::string::npos) << e;
    EXPECT_EQ(e.find("Refused"), std::string::npos) << e;
  }
  {
    std::lock_guard lock(mutex);
    EXPECT_NE(std::find(commands.begin(), commands.end(), "app_info"), commands.end());
  }
  // The server stops before its loop quits, and the loop thread is joined before the objects it
  // uses are destroyed.
  server->stop();
  loop->quit();
  loop_thread.join();
}

}  // namespace
}  // namespace tavrel::shell
