// The test launcher run on small shell scripts: its folders, its verdicts and
// the processes a test leaves.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <sstream>
#include <string>
#include <vector>

extern char** environ;

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// Reads what the descriptor gives until it closes or the deadline passes.
std::string read_all(int fd, Clock::time_point deadline) {
  std::string out;
  char buffer[4096];
  while (Clock::now() < deadline) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 100) <= 0) continue;
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n <= 0) break;
    out.append(buffer, static_cast<std::size_t>(n));
  }
  return out;
}

// Whether every writer of the pipe has closed it, waiting at most `limit`.
bool writers_gone(int fd, std::chrono::milliseconds limit) {
  const auto deadline = Clock::now() + limit;
  for (;;) {
    pollfd p{fd, POLLIN, 0};
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (::poll(&p, 1, static_cast<int>(std::max<long long>(0, left.count()))) > 0) {
      char c;
      if ((p.revents & POLLIN) != 0 && ::read(fd, &c, 1) > 0) continue;  // what the test still wrote
      return (p.revents & POLLHUP) != 0;
    }
    if (Clock::now() >= deadline) return false;
  }
}

struct Launch {
  pid_t pid = -1;
  int out = -1;      // the launcher's standard output and error
  int signals = -1;  // the read end of the test's descriptor 3
};

// Starts the launcher on the command with TMPDIR at `tmp` and the build folder
// `tmp`/build; the command's descriptor 3 writes into a pipe of ours, so any
// process that still holds it keeps the pipe open.
Launch start(const fs::path& tmp, const std::string& name, const std::vector<std::string>& command,
             const std::vector<std::string>& extra_env = {}) {
  int out[2];
  int three[2];
  if (::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(three, O_CLOEXEC) != 0) return {};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawn_file_actions_adddup2(&actions, out[1], 2);
  posix_spawn_file_actions_adddup2(&actions, three[1], 3);
  std::vector<std::string> args = {TVRL_TEST_HOME, (tmp / "build").string(), name};
  args.insert(args.end(), command.begin(), command.end());
  std::vector<char*> argv;
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) {
    if (std::string(*e).rfind("TMPDIR=", 0) != 0) env.emplace_back(*e);
  }
  env.push_back("TMPDIR=" + tmp.string());
  env.insert(env.end(), extra_env.begin(), extra_env.end());
  std::vector<char*> envp;
  for (std::string& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  Launch l;
  const int spawned = ::posix_spawn(&l.pid, TVRL_TEST_HOME, &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  ::close(out[1]);
  ::close(three[1]);
  if (spawned != 0) {
    ::close(out[0]);
    ::close(three[0]);
    return {};
  }
  l.out = out[0];
  l.signals = three[0];
  return l;
}

struct Ended {
  int status = 0;
  std::string output;
};

Ended finish(Launch& l) {
  Ended e;
  e.output = read_all(l.out, Clock::now() + std::chrono::seconds(120));
  ::waitpid(l.pid, &e.status, 0);
  ::close(l.out);
  return e;
}

Ended run_script(const fs::path& tmp, const std::string& name, const std::string& script,
                 const std::vector<std::string>& extra_env = {}) {
  Launch l = start(tmp, name, {"/bin/sh", "-c", script}, extra_env);
  EXPECT_GT(l.pid, 0);
  Ended e = finish(l);
  ::close(l.signals);
  return e;
}

// The tests' folders: their TMPDIRs in `tmp` and their homes in the build folder.
std::vector<fs::path> test_folders(const fs::path& tmp) {
  std::vector<fs::path> out;
  for (const auto& e : fs::directory_iterator(tmp)) {
    if (e.path().filename().string().rfind("tvrl-", 0) == 0) out.push_back(e.path());
  }
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(tmp / "build" / "test-homes", ec)) out.push_back(e.path());
  return out;
}

struct TestHome : ::testing::Test {
  fs::path tmp;
  void SetUp() override {
    std::string made = (fs::temp_directory_path() / "launcher-XXXXXX").string();
    ASSERT_NE(::mkdtemp(made.data()), nullptr);
    tmp = made;
  }
  void TearDown() override { fs::remove_all(tmp); }
};

constexpr const char* kShowFolders = R"sh(
for v in HOME XDG_DATA_HOME XDG_CONFIG_HOME XDG_CACHE_HOME XDG_STATE_HOME TMPDIR; do
  eval "d=\$$v"
  if [ -d "$d" ]; then echo "$v=$d"; else echo "$v missing: $d"; fi
done
echo "home holds: $(ls -A "$HOME")"
)sh";

std::map<std::string, std::string> folders_of(const std::string& output) {
  std::map<std::string, std::string> out;
  std::istringstream lines(output);
  std::string line;
  while (std::getline(lines, line)) {
    const std::size_t eq = line.find('=');
    if (eq != std::string::npos) out[line.substr(0, eq)] = line.substr(eq + 1);
  }
  return out;
}

TEST_F(TestHome, GivesATestFreshFoldersOfItsOwnAndRemovesThemAfterAPass) {
  const Ended first = run_script(tmp, "lib.some_test", kShowFolders);
  ASSERT_TRUE(WIFEXITED(first.status) && WEXITSTATUS(first.status) == 0) << first.output;
  EXPECT_NE(first.output.find("home holds: \n"), std::string::npos) << first.output;
  auto folders = folders_of(first.output);
  ASSERT_EQ(folders.size(), 6u) << first.output;
  // TMPDIR short, directly in the system's temporary folder.
  const fs::path own_tmp = folders.at("TMPDIR");
  EXPECT_EQ(own_tmp.parent_path(), tmp);
  EXPECT_EQ(own_tmp.filename().string().size(), std::string("tvrl-").size() + 8) << own_tmp;
  // HOME and the XDG folders apart in the build folder, under the test's name.
  folders.erase("TMPDIR");
  std::vector<std::string> distinct;
  for (const auto& [name, path] : folders) {
    EXPECT_EQ(fs::path(path).parent_path(), tmp / "build" / "test-homes" / "lib.some_test") << name;
    distinct.push_back(fs::path(path).filename().string());
  }
  std::sort(distinct.begin(), distinct.end());
  EXPECT_EQ(std::unique(distinct.begin(), distinct.end()), distinct.end());
  EXPECT_TRUE(test_folders(tmp).empty()) << "a passing test's folders stay";

  // The same test runs in the same place; another test elsewhere.
  const Ended again = run_script(tmp, "lib.some_test", kShowFolders);
  EXPECT_EQ(folders_of(again.output)["TMPDIR"], own_tmp.string());
  const Ended other = run_script(tmp, "lib.other_test", kShowFolders);
  EXPECT_NE(folders_of(other.output)["TMPDIR"], own_tmp.string());
}

TEST_F(TestHome, FailsATestThatLeftFilesInHomeAndKeepsTheFoldersOfAFailure) {
  const struct {
    const char* name;
    std::string script;
    int code;  // exit code, or -signal
    bool kept;
    const char* said;
  } cases[] = {
      {"passes", "exit 0", 0, false, ""},
      {"writes only in its XDG folders and TMPDIR",
       R"sh(for d in "$XDG_DATA_HOME" "$XDG_CONFIG_HOME" "$XDG_CACHE_HOME" "$XDG_STATE_HOME" "$TMPDIR"; do
            mkdir -p "$d/Tavrel" && : > "$d/Tavrel/paces.json"; done)sh",
       0, false, ""},
      {"writes in HOME", R"sh(mkdir -p "$HOME/.local/share/Tavrel" && : > "$HOME/.lock")sh", 1, true,
       "tvrl_test_home failed: writes in HOME left files in its HOME "},
      {"fails", "exit 3", 3, true, "tvrl_test_home: fails failed; its HOME and XDG folders stay in "},
      {"crashes", "kill -SEGV $$", -SIGSEGV, true, "its TMPDIR in "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Ended e = run_script(tmp, c.name, c.script);
    if (c.code >= 0) {
      ASSERT_TRUE(WIFEXITED(e.status)) << e.output;
      EXPECT_EQ(WEXITSTATUS(e.status), c.code) << e.output;
    } else {
      ASSERT_TRUE(WIFSIGNALED(e.status)) << e.output;
      EXPECT_EQ(WTERMSIG(e.status), -c.code);
    }
    EXPECT_NE(e.output.find(c.said), std::string::npos) << e.output;
    EXPECT_EQ(test_folders(tmp).size(), c.kept ? 2u : 0u);
    if (std::string(c.name) == "writes in HOME") {
      EXPECT_NE(e.output.find(".local/share/Tavrel"), std::string::npos) << e.output;
      EXPECT_NE(e.output.find(".lock"), std::string::npos) << e.output;
    }
    for (const fs::path& p : test_folders(tmp)) fs::remove_all(p);
  }
  // A test judged by its output ends with any status: its folders go unless HOME kept something.
  const Ended by_output =
      run_script(tmp, "by output", "echo 'nothing found'; exit 1", {"TVRL_TEST_HOME_ANY_STATUS=1"});
  EXPECT_TRUE(WIFEXITED(by_output.status) && WEXITSTATUS(by_output.status) == 1) << by_output.output;
  EXPECT_TRUE(test_folders(tmp).empty());
  const Ended by_output_home =
      run_script(tmp, "by output", R"sh(: > "$HOME/x"; exit 0)sh", {"TVRL_TEST_HOME_ANY_STATUS=1"});
  EXPECT_NE(by_output_home.output.find("tvrl_test_home failed: by output left files in its HOME"),
            std::string::npos)
      << by_output_home.output;
  EXPECT_EQ(test_folders(tmp).size(), 2u);
  for (const fs::path& p : test_folders(tmp)) fs::remove_all(p);

  // A kept folder is replaced by the next run of the same test.
  const Ended failed = run_script(tmp, "again", R"sh(: > "$HOME/x"; exit 1)sh");
  EXPECT_TRUE(WIFEXITED(failed.status) && WEXITSTATUS(failed.status) == 1) << failed.output;
  ASSERT_EQ(test_folders(tmp).size(), 2u);
  const Ended next = run_script(tmp, "again", kShowFolders);
  EXPECT_NE(next.output.find("home holds: \n"), std::string::npos) << next.output;
  EXPECT_TRUE(test_folders(tmp).empty());

  Launch l = start(tmp, "missing", {"/no/such/program"});
  const Ended missing = finish(l);
  ::close(l.signals);
  EXPECT_TRUE(WIFEXITED(missing.status) && WEXITSTATUS(missing.status) == 127) << missing.output;
  EXPECT_NE(missing.output.find("tvrl_test_home failed: cannot run /no/such/program"), std::string::npos)
      << missing.output;
}

TEST_F(TestHome, EndsEveryProcessATestLeftOnceItEnds) {
  const struct {
    const char* name;
    const char* script;
  } cases[] = {
      {"an orphan", "(sleep 600 &); exit 0"},
      {"in a session of its own", "setsid sleep 600 & exit 0"},
      {"deaf to SIGTERM", "(trap '' TERM; sleep 600) & exit 0"},
      {"of a failing test", "(sleep 600 &); exit 1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Launch l = start(tmp, c.name, {"/bin/sh", "-c", c.script});
    ASSERT_GT(l.pid, 0);
    const Ended e = finish(l);
    // Every holder of descriptor 3 is gone once the launcher has returned.
    EXPECT_TRUE(writers_gone(l.signals, std::chrono::milliseconds(0))) << e.output;
    ::close(l.signals);
    for (const fs::path& p : test_folders(tmp)) fs::remove_all(p);
  }
}

TEST_F(TestHome, KilledItselfItStillEndsTheTestsProcesses) {
  // What CTest does at a test's time-out: SIGKILL to the launcher alone.
  Launch l = start(tmp, "timed out", {"/bin/sh", "-c", "sleep 600 & echo started >&3; wait"});
  ASSERT_GT(l.pid, 0);
  char said[8] = {};
  pollfd p{l.signals, POLLIN, 0};
  ASSERT_GT(::poll(&p, 1, 60000), 0) << "the test never started";
  ASSERT_GT(::read(l.signals, said, sizeof said), 0);
  ASSERT_EQ(::kill(l.pid, SIGKILL), 0);
  int status = 0;
  ::waitpid(l.pid, &status, 0);
  // The guardian still holds the output until it has ended the test.
  const std::string output = read_all(l.out, Clock::now() + std::chrono::seconds(120));
  ::close(l.out);
  EXPECT_TRUE(writers_gone(l.signals, std::chrono::seconds(60)));
  ::close(l.signals);
  EXPECT_NE(output.find("timed out was stopped"), std::string::npos) << output;
  EXPECT_EQ(test_folders(tmp).size(), 2u) << "a stopped test's folders stay";
}

}  // namespace
