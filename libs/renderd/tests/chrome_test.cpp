#include "tvrl_renderd/chrome.hpp"

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "tvrl_base/fs.hpp"

namespace tvrl_renderd::chrome {
namespace {

namespace fs = std::filesystem;

TEST(BrowserArgs, NoSandboxComesFirstInTheSandboxOrAsRoot) {
  const std::vector<std::string> rest = {
      "--remote-debugging-pipe",
      "--disable-background-timer-throttling",
      "--disable-renderer-backgrounding",
      "--no-first-run",
      "--no-default-browser-check",
      "--disable-extensions",
      "--no-proxy-server",
      "--hide-scrollbars",
      "--window-size=1920,1080",
      "--force-device-scale-factor=1",
      "--disable-background-networking",
      "--disable-component-update",
      "--disable-sync",
      "--disable-crash-reporter",
      "--disable-breakpad",
      "--disable-partial-raster",
      "--disable-features=GatherProcessRequirementMetrics,MachPortRendezvousValidatePeerRequirements",
      "--user-data-dir=/tmp/tvrl-render-1-2",
      "about:blank"};
  const struct {
    bool sandbox;
    bool root;
    bool shell;  // the headless shell: no "--headless=new"
    bool no_sandbox;
  } cases[] = {{false, false, false, false}, {true, false, false, true},  {false, true, false, true},
               {true, true, false, true},    {false, false, true, false}, {false, true, true, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.sandbox) + std::to_string(c.root) + std::to_string(c.shell));
    std::vector<std::string> expected;
    if (c.no_sandbox) expected.emplace_back("--no-sandbox");
    if (!c.shell) expected.emplace_back("--headless=new");
    expected.insert(expected.end(), rest.begin(), rest.end());
    EXPECT_EQ(browser_args("/tmp/tvrl-render-1-2", c.sandbox, c.root, c.shell), expected);
  }
}

TEST(BrowserArgs, TheHeadlessShellIsKnownByItsName) {
  for (const char* shell : {"/usr/bin/chromium-headless-shell", "/usr/lib/chromium/chromium-headless-shell",
                            "/opt/chrome/chrome-headless-shell", "out/Release/headless_shell"}) {
    EXPECT_TRUE(headless_shell(shell)) << shell;
  }
  for (const char* browser : {"/usr/bin/chromium", "/usr/bin/google-chrome", "/opt/headless-shell/chrome"}) {
    EXPECT_FALSE(headless_shell(browser)) << browser;
  }
}

TEST(Executable, HintThenVariableThenFixedPaths) {
  EXPECT_EQ(*Chrome::executable(fs::path("/no/such/chrome")), fs::path("/no/such/chrome"));
  ::setenv("TVRL_CHROME", "", 1);
  EXPECT_EQ(*Chrome::executable(std::nullopt), fs::path());
  ::setenv("TVRL_CHROME", "/opt/x/chrome", 1);
  EXPECT_EQ(*Chrome::executable(std::nullopt), fs::path("/opt/x/chrome"));
  ::unsetenv("TVRL_CHROME");
  // The headless shell before the full browser.
  for (const char* fixed : {"/usr/lib/chromium/chromium-headless-shell", "/usr/bin/chromium-headless-shell",
                            "/usr/bin/chromium"}) {
    if (fs::is_regular_file(fixed)) {
      EXPECT_EQ(*Chrome::executable(std::nullopt), fs::path(fixed));
      break;
    }
  }
}

TEST(LogTail, KeepsTheLast6000BytesAsText) {
  auto dir = *tvrl_base::TempDir::create("renderd-log-");
  const struct {
    const char* name;
    std::string content;
    std::string tail;
  } cases[] = {
      {"long", std::string(4000, 'a') + std::string(6000, 'b'), std::string(6000, 'b')},
      {"short", "line\n", "line\n"},
      {"cut character", [] { std::string s; for (int i = 0; i < 3000; ++i) s += "\xE2\x82\xAC"; return s + "a"; }(),
       [] { std::string s = "\xEF\xBF\xBD\xEF\xBF\xBD"; for (int i = 0; i < 1999; ++i) s += "\xE2\x82\xAC"; return s + "a"; }()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path p = dir.path() / c.name;
    ASSERT_TRUE(tvrl_base::write_file_atomic(p, c.content).ok());
    EXPECT_EQ(log_tail(p), c.tail);
  }
  EXPECT_EQ(log_tail(dir.path() / "missing"), "");
}

// Fake browsers: shell scripts that record their argv and the first command
// on descriptor 3, print to both streams and answer on descriptor 4.
struct LaunchFixture : ::testing::Test {
  tvrl_base::TempDir dir = std::move(*tvrl_base::TempDir::create("renderd-chrome-"));
  fs::path work = dir.path() / "work";

  void SetUp() override { ::setenv("TVRL_RENDER_WORK", work.c_str(), 1); }
  void TearDown() override { ::unsetenv("TVRL_RENDER_WORK"); }

  // The messages go to descriptor 4 after `delay` seconds, each ended by a
  // NUL; then the script sleeps (or exits when `stay` is false).
  fs::path fake(const std::vector<std::string>& answers, const std::string& delay = "0", bool stay = true) {
    const fs::path script = dir.path() / "fake-chrome";
    std::ofstream out(script);
    out << "#!/bin/sh\n"
        << "printf '%s\\n' \"$@\" > '" << (dir.path() / "argv").string() << "'\n"
        << "echo starting; echo 'err line' >&2\n"
        << "head -c " << kProbe.size() + 1 << " <&3 > '" << (dir.path() / "probe").string() << "'\n"
        << "sleep " << delay << "\n"
        << [&] {
             std::string lines;
             for (const auto& a : answers) lines += "printf '%s\\000' '" + a + "' >&4\n";
             return lines;
           }()
        << (stay ? "exec sleep 30\n" : "exit 0\n");
    out.close();
    fs::permissions(script, fs::perms::owner_all);
    return script;
  }

  static constexpr std::string_view kProbe = R"({"id":0,"method":"Browser.getVersion","params":{}})";
  static constexpr const char* kAnswer = R"({"id":0,"result":{"product":"fake"}})";

  std::vector<fs::path> profiles() {
    std::vector<fs::path> out;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(work, ec)) out.push_back(e.path());
    return out;
  }
};

bool group_alive(pid_t pgid) { return ::kill(-pgid, 0) == 0; }

// Killed members that the browser had started are orphans; init reaps them soon.
bool group_gone(pid_t pgid) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (group_alive(pgid)) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

TEST_F(LaunchFixture, StartsOnAPrivateProfileAndCleansUpWhenDropped) {
  // Other messages before the answer are passed over.
  const fs::path script = fake({R"({"method":"Target.targetCreated","params":{}})", R"({"id":7,"result":{}})", kAnswer});
  pid_t pid = -1;
  fs::path profile;
  {
    auto chrome = Chrome::launch(script);
    ASSERT_TRUE(chrome.ok()) << chrome.error().display();
    pid = chrome->pid();
    profile = chrome->profile_dir();
    EXPECT_EQ(profile.parent_path(), work);
    EXPECT_EQ(profile.filename().string().rfind("tvrl-render-" + std::to_string(::getpid()) + "-", 0), 0u);
    EXPECT_EQ(chrome->log_path(), profile / "chrome.log");
    struct stat st {};
    ASSERT_EQ(::stat(profile.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    ASSERT_EQ(::stat(chrome->log_path().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(log_tail(chrome->log_path()), "starting\nerr line\n");
    auto argv = tvrl_base::read_file(dir.path() / "argv");
    std::string expected;
    for (const auto& a : browser_args(profile, std::getenv("APP_SANDBOX_CONTAINER_ID") != nullptr,
                                      ::geteuid() == 0)) {
      expected += a + "\n";
    }
    EXPECT_EQ(*argv, expected);
    EXPECT_EQ(*tvrl_base::read_file(dir.path() / "probe"), std::string(kProbe) + '\0');
    EXPECT_TRUE(group_alive(pid));
    // The pipe is handed over once.
    devtools_pipe::Pipe pipe = chrome->take_pipe();
    auto sent = pipe.send("{}", std::chrono::seconds(1));
    EXPECT_TRUE(sent.ok()) << sent.error().display();
    auto again = chrome->take_pipe().send("{}", std::chrono::seconds(1));
    ASSERT_FALSE(again.ok());
    EXPECT_EQ(again.error().display(), "CDP protocol error: DevTools pipe closed");
  }
  EXPECT_TRUE(group_gone(pid));
  EXPECT_FALSE(fs::exists(profile));
}

TEST_F(LaunchFixture, ABrowserThatNeverAnswersFailsWithTheLogTail) {
  const struct {
    const char* name;
    bool stay;
    const char* error;
  } cases[] = {
      {"silent", true, "Chromium failed: DevTools pipe timeout\nChrome log:\nstarting\nerr line"},
      {"exits", false, "Chromium failed: DevTools pipe closed\nChrome log:\nstarting\nerr line"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LaunchOptions options;
    // The exit is seen at once; only silence waits for the time-out.
    options.ready_timeout = c.stay ? std::chrono::milliseconds(300) : std::chrono::milliseconds(60000);
    const auto start = std::chrono::steady_clock::now();
    auto chrome = Chrome::launch(fake({}, "0", c.stay), options);
    ASSERT_FALSE(chrome.ok());
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(30));
    EXPECT_EQ(chrome.error().display(), c.error);
    EXPECT_TRUE(profiles().empty());
  }
}

TEST_F(LaunchFixture, WaitsForALateAnswer) {
  auto chrome = Chrome::launch(fake({kAnswer}, "0.4"));
  ASSERT_TRUE(chrome.ok()) << chrome.error().display();
  EXPECT_TRUE(fs::exists(dir.path() / "probe"));
}

TEST_F(LaunchFixture, AStartedBrowserIsWaitedForLaterAndAnInterruptEndsTheWait) {
  // The start returns while the browser has not answered yet; the wait takes the answer.
  {
    const auto start = std::chrono::steady_clock::now();
    auto chrome = Chrome::start(fake({kAnswer}, "0.4"));
    ASSERT_TRUE(chrome.ok()) << chrome.error().display();
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(400));
    auto ready = chrome->wait_ready(std::chrono::seconds(60));
    EXPECT_TRUE(ready.ok()) << ready.error().display();
    EXPECT_TRUE(chrome->wait_ready(std::chrono::milliseconds(0)).ok());
  }
  // An interrupt from another thread ends a wait that would last 60 s.
  pid_t pid = -1;
  fs::path profile;
  {
    auto chrome = Chrome::start(fake({kAnswer}, "30"));
    ASSERT_TRUE(chrome.ok()) << chrome.error().display();
    pid = chrome->pid();
    profile = chrome->profile_dir();
    const auto start = std::chrono::steady_clock::now();
    std::thread stopper([&] {
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
      chrome->interrupt();
    });
    auto ready = chrome->wait_ready(std::chrono::seconds(60));
    stopper.join();
    ASSERT_FALSE(ready.ok());
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
    EXPECT_EQ(ready.error().display(), "Chromium failed: DevTools pipe closed");
    auto again = chrome->wait_ready(std::chrono::seconds(60));
    ASSERT_FALSE(again.ok());
    EXPECT_EQ(again.error().display(), "Chromium failed: DevTools pipe closed");
  }
  // Reaped when dropped.
  EXPECT_TRUE(group_gone(pid));
  EXPECT_FALSE(fs::exists(profile));
}

TEST_F(LaunchFixture, DroppingAnExitedBrowserIsSilent) {
  fs::path profile;
  {
    auto chrome = Chrome::launch(fake({kAnswer}, "0", false));
    ASSERT_TRUE(chrome.ok()) << chrome.error().display();
    profile = chrome->profile_dir();
    // The script ends right after answering: its end of the pipe closes.
    devtools_pipe::Pipe pipe = chrome->take_pipe();
    auto rest = pipe.recv(std::chrono::seconds(60));
    ASSERT_FALSE(rest.ok());
    EXPECT_EQ(rest.error().display(), "CDP protocol error: DevTools pipe closed");
    ::testing::internal::CaptureStderr();
  }
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
  EXPECT_FALSE(fs::exists(profile));
}

TEST_F(LaunchFixture, SpawnFailureNamesTheExecutable) {
  auto chrome = Chrome::launch("/no/such/chrome");
  ASSERT_FALSE(chrome.ok());
  EXPECT_EQ(chrome.error().display(), "Chromium failed: spawn /no/such/chrome: No such file or directory (os error 2)");
  EXPECT_TRUE(profiles().empty());
}

TEST_F(LaunchFixture, EachLaunchGetsItsOwnProfile) {
  auto first = Chrome::launch(fake({kAnswer}));
  ASSERT_TRUE(first.ok()) << first.error().display();
  auto second = Chrome::launch(fake({kAnswer}));
  ASSERT_TRUE(second.ok()) << second.error().display();
  EXPECT_NE(first->profile_dir(), second->profile_dir());
}

}  // namespace
}  // namespace tvrl_renderd::chrome
