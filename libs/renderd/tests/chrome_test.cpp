/*
 * Checks how a browser is found, given its arguments, started on a profile folder of its own,
 * waited for and cleared away. Launch tests put a shell script in the browser's place: it is
 * spoken to on descriptor 3, answers on descriptor 4 and leaves files in the test's temporary
 * folder that show what it was given. A launch is a start followed by a wait for the probe's
 * answer, and dropping the resulting handle ends the process group and removes the profile. The
 * fixture hands its work folder over in an environment variable, which the whole test process
 * shares.
 */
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

// The expected list is built in order: the sandbox flag when the case asks for it, then the
// headless flag unless the program is the headless shell, then the fixed rest. Comparing whole
// vectors catches a moved or added argument as well as a lost one.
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
  // Either the sandbox or root is enough for "--no-sandbox", and both together still give it once.
  // The shell column changes the headless flag alone, as the last row shows: root with the shell
  // expects "--no-sandbox" but no "--headless=new".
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

// The file name decides, not the folders above it: "/opt/headless-shell/chrome" has the words in
// its path and still counts as a full browser. Both spellings, with hyphens and with underscores,
// are accepted, and a relative path works too.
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
  // A hint is returned as it stands, with no check that the file exists. A wrong hint therefore
  // shows up later, as a spawn failure that names the path.
  EXPECT_EQ(*Chrome::executable(fs::path("/no/such/chrome")), fs::path("/no/such/chrome"));
  ::setenv("TVRL_CHROME", "", 1);
  EXPECT_EQ(*Chrome::executable(std::nullopt), fs::path());
  ::setenv("TVRL_CHROME", "/opt/x/chrome", 1);
  EXPECT_EQ(*Chrome::executable(std::nullopt), fs::path("/opt/x/chrome"));
  ::unsetenv("TVRL_CHROME");
  // The headless shell before the full browser.
  for (const char* fixed : {"/usr/lib/chromium/chromium-headless-shell", "/usr/bin/chromium-headless-shell",
                            "/usr/bin/chromium"}) {
    // Only the first path present on this machine is compared, since it hides those after it. On a
    // machine with none of them this part checks nothing.
    if (fs::is_regular_file(fixed)) {
      EXPECT_EQ(*Chrome::executable(std::nullopt), fs::path(fixed));
      break;
    }
  }
}

TEST(LogTail, KeepsTheLast6000BytesAsText) {
  auto dir = *tvrl_base::TempDir::create("renderd-log-");
  // The cut character case holds 3000 characters of 3 bytes and one "a", 9001 bytes in all. The
  // last 6000 bytes start at offset 3001, one byte into a character, so its two left-over bytes
  // each turn into a replacement character. After them come 1999 whole characters (5997 bytes) and
  // the "a": 2 + 5997 + 1 = 6000.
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
  // A log that cannot be read gives an empty tail and no error, so a failure report can add the
  // tail without a check of its own.
  EXPECT_EQ(log_tail(dir.path() / "missing"), "");
}

// Fake browsers: shell scripts that record their argv and the first command
// on descriptor 3, print to both streams and answer on descriptor 4.
struct LaunchFixture : ::testing::Test {
  // Must stay above `work`, whose initializer reads it: members are initialized in the order of
  // their declaration.
  tvrl_base::TempDir dir = std::move(*tvrl_base::TempDir::create("renderd-chrome-"));
  fs::path work = dir.path() / "work";

  // Set before each test body, so that the profiles land in this test's own folder. The folder
  // itself is not created here; a launch has to cope with its absence.
  void SetUp() override { ::setenv("TVRL_RENDER_WORK", work.c_str(), 1); }
  void TearDown() override { ::unsetenv("TVRL_RENDER_WORK"); }

  // The messages go to descriptor 4 after `delay` seconds, each ended by a
  // NUL; then the script sleeps (or exits when `stay` is false).
  fs::path fake(const std::vector<std::string>& answers, const std::string& delay = "0", bool stay = true) {
    // The script has one fixed path, so a second call overwrites the first script. The files argv
    // and probe are shared in the same way and show the latest run.
    const fs::path script = dir.path() / "fake-chrome";
    std::ofstream out(script);
    out << "#!/bin/sh\n"
        << "printf '%s\\n' \"$@\" > '" << (dir.path() / "argv").string() << "'\n"
        << "echo starting; echo 'err line' >&2\n"
        << "head -c " << kProbe.size() + 1 << " <&3 > '" << (dir.path() / "probe").string() << "'\n"
        << "sleep " << delay << "\n"
        << [&] {
             std::string lines;
             // The answer is pasted between single quotes in the script, so it must not hold a
             // single quote itself. The script's printf turns \000 into the NUL that ends a
             // message on the pipe.
             for (const auto& a : answers) lines += "printf '%s\\000' '" + a + "' >&4\n";
             return lines;
           }()
        << (stay ? "exec sleep 30\n" : "exit 0\n");
    // Closed by hand because the script is run while this function's result is in use: its text
    // must be flushed, and a system may refuse to execute a file that is still open for writing.
    out.close();
    fs::permissions(script, fs::perms::owner_all);
    return script;
  }

  // The script reads exactly this many bytes plus one for the NUL, then goes on. If the launcher
  // sent a shorter probe, the script would wait in head and not answer.
  static constexpr std::string_view kProbe = R"({"id":0,"method":"Browser.getVersion","params":{}})";
  static constexpr const char* kAnswer = R"({"id":0,"result":{"product":"fake"}})";

  // With the error code overload a missing work folder gives an empty list and does not throw, so
  // "no profile left" also holds when the folder was not made.
  std::vector<fs::path> profiles() {
    std::vector<fs::path> out;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(work, ec)) out.push_back(e.path());
    return out;
  }
};

// Signal 0 sends nothing and only asks whether the group has a member; a zombie still counts. The
// tests pass the browser's pid as the group id, which relies on the browser leading a group of its
// own.
bool group_alive(pid_t pgid) { return ::kill(-pgid, 0) == 0; }

// Killed members that the browser had started are orphans; init reaps them soon.
bool group_gone(pid_t pgid) {
  // Polls every 10 ms and gives up after 60 s, so a slow machine passes and a process left behind
  // fails the test without hanging it.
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
  // Declared outside the block so that they outlive the handle and can be checked after it is
  // dropped.
  pid_t pid = -1;
  fs::path profile;
  {
    auto chrome = Chrome::launch(script);
    ASSERT_TRUE(chrome.ok()) << chrome.error().display();
    pid = chrome->pid();
    profile = chrome->profile_dir();
    EXPECT_EQ(profile.parent_path(), work);
    // The name carries the pid of the process that launched the browser, here the test itself. The
    // clean-up of old profiles depends on it to tell whether the owner still runs.
    EXPECT_EQ(profile.filename().string().rfind("tvrl-render-" + std::to_string(::getpid()) + "-", 0), 0u);
    EXPECT_EQ(chrome->log_path(), profile / "chrome.log");
    struct stat st {};
    ASSERT_EQ(::stat(profile.c_str(), &st), 0);
    // The profile is open to its owner alone, and the log in it is readable and writable by its
    // owner alone, whatever the umask of the caller would have allowed.
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    ASSERT_EQ(::stat(chrome->log_path().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    // Both output streams of the script end up in the one log, in the order in which they were
    // written.
    EXPECT_EQ(log_tail(chrome->log_path()), "starting\nerr line\n");
    auto argv = tvrl_base::read_file(dir.path() / "argv");
    std::string expected;
    // The launcher's view of the sandbox and of root is worked out here from the same process, so
    // the test holds for an ordinary user and for root. The script wrote one argument per line,
    // hence the newline after each.
    for (const auto& a : browser_args(profile, std::getenv("APP_SANDBOX_CONTAINER_ID") != nullptr,
                                      ::geteuid() == 0)) {
      expected += a + "\n";
    }
    EXPECT_EQ(*argv, expected);
    // The NUL belongs to the message: without it the other side could not tell where the probe
    // ends.
    EXPECT_EQ(*tvrl_base::read_file(dir.path() / "probe"), std::string(kProbe) + '\0');
    EXPECT_TRUE(group_alive(pid));
    // The pipe is handed over once.
    devtools_pipe::Pipe pipe = chrome->take_pipe();
    // The script has become a sleep that still holds descriptor 3 open, so the bytes are accepted
    // although nobody reads them.
    auto sent = pipe.send("{}", std::chrono::seconds(1));
    EXPECT_TRUE(sent.ok()) << sent.error().display();
    // The second call returns a pipe as well, but a closed one; the error comes from using it, not
    // from taking it.
    auto again = chrome->take_pipe().send("{}", std::chrono::seconds(1));
    ASSERT_FALSE(again.ok());
    EXPECT_EQ(again.error().display(), "CDP protocol error: DevTools pipe closed");
  }
  EXPECT_TRUE(group_gone(pid));
  EXPECT_FALSE(fs::exists(profile));
}

// Both ways of not answering end the launch with an error: silence by the time-out, an exit by the
// closed pipe. The log's last newline is trimmed before it joins the message.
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
    // For the script that exits, the time-out is 60 s, so finishing within 30 s proves that the
    // closed pipe ended the wait.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(30));
    EXPECT_EQ(chrome.error().display(), c.error);
    // No handle reaches the caller on failure, so the launch itself has to remove the profile it
    // made.
    EXPECT_TRUE(profiles().empty());
  }
}

// The script answers 0.4 s after it has read the probe, which forces the launch to block for the
// answer and not give up on the first empty look.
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
    // The script sleeps 0.4 s before it answers, so a start that returns sooner cannot have waited
    // for the answer.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(400));
    auto ready = chrome->wait_ready(std::chrono::seconds(60));
    EXPECT_TRUE(ready.ok()) << ready.error().display();
    // The answer is remembered: a second wait succeeds even with no time at all, though the pipe
    // holds no further answer.
    EXPECT_TRUE(chrome->wait_ready(std::chrono::milliseconds(0)).ok());
  }
  // An interrupt from another thread ends a wait that would last 60 s.
  pid_t pid = -1;
  fs::path profile;
  {
    // The answer would come after 30 s, inside the 60 s wait. Ending within 10 s with an error can
    // therefore be the work of the interrupt alone.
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
    // Joined before the first ASSERT, which returns from the function on failure: destroying a
    // thread that is still joinable would end the whole test program. The thread also uses
    // `chrome` by reference, so it has to finish before the handle goes.
    stopper.join();
    ASSERT_FALSE(ready.ok());
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
    EXPECT_EQ(ready.error().display(), "Chromium failed: DevTools pipe closed");
    // An interrupt is lasting. Later waits fail with the same error and do not start a new 60 s
    // wait.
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
    // Waits until the script's end is closed, so the drop below meets a browser that is exiting or
    // gone, not one still at work.
    auto rest = pipe.recv(std::chrono::seconds(60));
    ASSERT_FALSE(rest.ok());
    EXPECT_EQ(rest.error().display(), "CDP protocol error: DevTools pipe closed");
    ::testing::internal::CaptureStderr();
  }
  // The capture starts just before the closing brace, so it holds what the drop printed and
  // nothing from the launch.
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
  EXPECT_FALSE(fs::exists(profile));
}

TEST_F(LaunchFixture, SpawnFailureNamesTheExecutable) {
  auto chrome = Chrome::launch("/no/such/chrome");
  ASSERT_FALSE(chrome.ok());
  EXPECT_EQ(chrome.error().display(), "Chromium failed: spawn /no/such/chrome: No such file or directory (os error 2)");
  // A browser that could not be spawned leaves no profile either.
  EXPECT_TRUE(profiles().empty());
}

// The full browser makes a folder for its single-instance socket in TMPDIR
// and links to the socket from the profile; killed, it leaves the folder.
TEST_F(LaunchFixture, DroppingABrowserRemovesTheFolderOfItsSocket) {
  // Written here and not by fake(), because this script must act on its own arguments: it looks
  // for the profile in "--user-data-dir=" to place the socket link there. It answers without
  // reading the probe.
  const fs::path script = dir.path() / "singleton-chrome";
  {
    std::ofstream out(script);
    out << "#!/bin/sh\n"
        << "for a in \"$@\"; do\n"
        << "  case \"$a\" in --user-data-dir=*) profile=${a#--user-data-dir=};; esac\n"
        << "done\n"
        << "d=$(mktemp -d \"${TMPDIR:-/tmp}/org.chromium.Chromium.XXXXXX\")\n"
        << "echo \"$d\" > '" << (dir.path() / "singleton").string() << "'\n"
        << ": > \"$d/SingletonSocket\"; ln -s 1234 \"$d/SingletonCookie\"\n"
        << "ln -s \"$d/SingletonSocket\" \"$profile/SingletonSocket\"\n"
        << "printf '%s\\000' '" << kAnswer << "' >&4\n"
        << "exec sleep 30\n";
  }
  fs::permissions(script, fs::perms::owner_all);
  fs::path folder;
  {
    auto chrome = Chrome::launch(script);
    ASSERT_TRUE(chrome.ok()) << chrome.error().display();
    auto written = tvrl_base::read_file(dir.path() / "singleton");
    ASSERT_TRUE(written.ok());
    // The script's echo ended the path with a newline, which is cut off here.
    folder = written->substr(0, written->find('\n'));
    // Proves that the folder was there while the browser ran; without this the check after the
    // drop could pass for a folder that was not made.
    ASSERT_TRUE(fs::is_directory(folder)) << folder;
  }
  EXPECT_FALSE(fs::exists(folder)) << folder;
}

// Profiles named for a process that cannot run: one above the highest pid.
pid_t ended_pid() {
  // The fallback for a system without this file is 4194304 + 1, where 4194304 is the highest limit
  // that 64-bit Linux allows.
  auto text = tvrl_base::read_file("/proc/sys/kernel/pid_max");
  return text.ok() ? static_cast<pid_t>(std::stol(*text) + 1) : 4194305;
}

TEST_F(LaunchFixture, AStartRemovesOnlyTheProfilesOfEndedProcesses) {
  const std::string ended = std::to_string(ended_pid());
  // The target of the link case below. Its content must survive, because removing a link must not
  // reach through to the folder it names.
  const fs::path outside = dir.path() / "outside";
  const fs::path sockets = dir.path() / "sockets";
  fs::create_directories(outside / "kept");
  fs::create_directories(work);
  // A socket folder the browser made, and two it did not.
  const fs::path made = sockets / "org.chromium.Chromium.Ab12Cd";
  const fs::path holding = sockets / "org.chromium.Chromium.Xy34Zw";
  const fs::path other = sockets / "precious";
  for (const fs::path& f : {made, holding, other}) {
    fs::create_directories(f);
    std::ofstream(f / "SingletonSocket").put('x');
  }
  fs::create_symlink("1234", made / "SingletonCookie");
  std::ofstream(holding / "keep").put('x');

  // The first three profiles go whatever their socket link points at; the link decides only about
  // the socket folder. The rest stay because the owner still runs (this process and its parent),
  // because the entry is no real folder, or because the name does not parse.
  const struct {
    std::string name;
    const char* kind;  // "folder", "link" or "file"
    fs::path socket;   // the profile's SingletonSocket link, when not empty
    bool removed;
  } cases[] = {
      {"tvrl-render-" + ended + "-1", "folder", made / "SingletonSocket", true},
      {"tvrl-render-" + ended + "-2", "folder", holding / "SingletonSocket", true},
      {"tvrl-render-" + ended + "-3", "folder", other / "SingletonSocket", true},
      {"tvrl-render-" + std::to_string(::getpid()) + "-4", "folder", {}, false},
      {"tvrl-render-" + std::to_string(::getppid()) + "-5", "folder", {}, false},
      {"tvrl-render-" + ended + "-6", "link", {}, false},
      {"tvrl-render-" + ended + "-7", "file", {}, false},
      {"tvrl-render-" + ended, "folder", {}, false},
      {"tvrl-render-" + ended + "-", "folder", {}, false},
      {"tvrl-render-x" + ended + "-8", "folder", {}, false},
      {"tvrl-render--9", "folder", {}, false},
      {"other-" + ended + "-10", "folder", {}, false},
  };
  for (const auto& c : cases) {
    const fs::path p = work / c.name;
    if (std::string(c.kind) == "link") {
      fs::create_directory_symlink(outside, p);
    } else if (std::string(c.kind) == "file") {
      std::ofstream(p).put('x');
    } else {
      // A folder within the profile makes sure that the removal goes down the tree.
      fs::create_directories(p / "Default");
      std::ofstream(p / "chrome.log").put('x');
      if (!c.socket.empty()) fs::create_symlink(c.socket, p / "SingletonSocket");
    }
  }
  remove_ended_profiles();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The status of the entry itself is asked for, not that of its target, so a link counts as
    // present on its own account.
    EXPECT_EQ(!fs::exists(fs::symlink_status(work / c.name)), c.removed);
  }
  EXPECT_TRUE(fs::is_directory(outside / "kept")) << "a link was followed";
  EXPECT_FALSE(fs::exists(made));
  EXPECT_TRUE(fs::exists(holding / "keep"));
  EXPECT_TRUE(fs::exists(other / "SingletonSocket"));

  // Another user's folder stays.
  if (::geteuid() == 0) {
    // Giving a folder to another user takes root, so other users skip this step. The name alone
    // would qualify for removal; the owner of the folder is what keeps it.
    const fs::path theirs = work / ("tvrl-render-" + ended + "-11");
    fs::create_directories(theirs);
    ASSERT_EQ(::chown(theirs.c_str(), 65534, 65534), 0);
    remove_ended_profiles();
    EXPECT_TRUE(fs::is_directory(theirs));
  }
}

// A name yields a pid only when the whole of it fits: the prefix, a positive number without sign
// that fits pid_t, a hyphen, and digits to the end. Anything else gives nullopt, and so the
// clean-up leaves such folders alone.
TEST(ProfileOwner, ReadsThePidOfAProfileName) {
  EXPECT_EQ(profile_owner("tvrl-render-123-1700000000000000000"), pid_t{123});
  for (const char* name :
       {"tvrl-render-0-1", "tvrl-render-+1-1", "tvrl-render-1-1x", "tvrl-render-99999999999-1",
        "tvrl-render-1", "tvrl-render-1-", "tvrl-render--1", "xtvrl-render-1-1"}) {
    EXPECT_EQ(profile_owner(name), std::nullopt) << name;
  }
}

TEST_F(LaunchFixture, EachLaunchGetsItsOwnProfile) {
  auto first = Chrome::launch(fake({kAnswer}));
  ASSERT_TRUE(first.ok()) << first.error().display();
  auto second = Chrome::launch(fake({kAnswer}));
  ASSERT_TRUE(second.ok()) << second.error().display();
  // Both browsers were started by the same process, so their names share the pid and must differ
  // in the part after it.
  EXPECT_NE(first->profile_dir(), second->profile_dir());
}

}  // namespace
}  // namespace tvrl_renderd::chrome
