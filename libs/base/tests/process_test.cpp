#include "tvrl_base/process.hpp"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>

#include "tvrl_base/fs.hpp"

namespace tvrl_base {
namespace {

using namespace std::chrono_literals;

Command sh(std::string script) {
  Command c;
  c.program = "/bin/sh";
  c.args = {"-c", std::move(script)};
  return c;
}

// A process counts as gone once it no longer exists or is a zombie.
bool alive(pid_t pid) {
  if (::kill(pid, 0) != 0) return false;
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  std::getline(stat, line);
  const auto close = line.rfind(')');
  return close == std::string::npos || line.size() < close + 3 || line[close + 2] != 'Z';
}

bool gone_within(pid_t pid, std::chrono::milliseconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (!alive(pid)) return true;
    std::this_thread::sleep_for(10ms);
  }
  return !alive(pid);
}

TEST(Process, PassesArgumentsVerbatimAndCapturesStreams) {
  Command c;
  c.program = "printf";  // looked up in PATH
  c.args = {"%s|", "a b", "$HOME", "'q\"", ";ls", "*", ""};
  auto r = run(c);
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(r->out, "a b|$HOME|'q\"|;ls|*||");
  EXPECT_TRUE(r->status.success());

  auto both = run(sh("echo out; echo err >&2; exit 3"));
  ASSERT_TRUE(both);
  EXPECT_EQ(both->out, "out\n");
  EXPECT_EQ(both->err, "err\n");
  EXPECT_FALSE(both->status.success());
  EXPECT_EQ(both->status.describe(), "exit status: 3");

  auto killed = run(sh("kill -9 $$"));
  ASSERT_TRUE(killed);
  EXPECT_TRUE(killed->status.signaled);
  EXPECT_EQ(killed->status.describe(), "signal: 9 (SIGKILL)");
}

TEST(Process, EnvironmentAdditionsReplaceInheritedValues) {
  ::setenv("TVRL_PROCESS_TEST", "old", 1);
  Command c = sh("env | grep '^TVRL_PROCESS_TEST'; echo \"$TVRL_OTHER\"");
  c.env = {{"TVRL_PROCESS_TEST", "new"}, {"TVRL_OTHER", "x y"}};
  auto r = run(c);
  ::unsetenv("TVRL_PROCESS_TEST");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->out, "TVRL_PROCESS_TEST=new\nx y\n");
}

TEST(Process, MissingProgramIsAnErrorAtSpawn) {
  for (const char* program : {"/nonexistent/tool", "tvrl-no-such-tool"}) {
    Command c;
    c.program = program;
    auto r = run(c);
    ASSERT_FALSE(r) << program;
    EXPECT_EQ(r.error().message, std::string("cannot start ") + program + ": No such file or directory");
  }
}

TEST(Process, TimeoutKillsTheWholeGroup) {
  // The grandchild would outlive a plain kill of the shell.
  Command c = sh("sleep 30 & echo $!; wait");
  c.own_process_group = true;
  const auto start = std::chrono::steady_clock::now();
  auto r = run(c, RunOptions{300ms});
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->timed_out);
  EXPECT_TRUE(r->status.signaled);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  const pid_t grandchild = static_cast<pid_t>(std::stol(r->out));
  EXPECT_TRUE(gone_within(grandchild, 30000ms));
}

TEST(Process, GroupKillAfterExitEndsLeftovers) {
  Command c = sh("sleep 30 & echo $!");
  c.own_process_group = true;
  c.out = Stdio::pipe();
  auto child = Child::spawn(c);
  ASSERT_TRUE(child);
  std::string out;
  char buf[64];
  ssize_t n;
  while ((n = ::read(child->stdout_fd(), buf, sizeof buf)) > 0) {
    out.append(buf, static_cast<std::size_t>(n));
    if (out.find('\n') != std::string::npos) break;
  }
  const pid_t grandchild = static_cast<pid_t>(std::stol(out));
  std::optional<ExitStatus> st;
  for (int i = 0; i < 3000 && !st; ++i) {
    auto polled = child->try_wait();
    ASSERT_TRUE(polled);
    st = *polled;
    if (!st) std::this_thread::sleep_for(10ms);
  }
  ASSERT_TRUE(st);
  EXPECT_TRUE(st->success());
  EXPECT_TRUE(alive(grandchild));
  child->kill_group();
  child->kill();
  auto waited = child->wait();
  ASSERT_TRUE(waited);
  EXPECT_TRUE(waited->success());
  EXPECT_TRUE(gone_within(grandchild, 30000ms));
}

TEST(Process, DestroyingARunningChildKillsIt) {
  pid_t pid = -1;
  {
    auto child = Child::spawn(sh("sleep 30"));
    ASSERT_TRUE(child);
    pid = child->pid();
    auto st = child->try_wait();
    ASSERT_TRUE(st);
    EXPECT_FALSE(st->has_value());
  }
  EXPECT_FALSE(alive(pid));
}

TEST(Process, ChildSeesOnlyItsOwnStreams) {
  // The pipes of a running child must not leak into later children.
  // One process listing its own descriptors: a shell pipeline would race
  // with the shell closing its own pipe ends.
  const Command count = sh("exec ls -l /proc/self/fd");
  auto pipes = [](const std::string& listing) {
    std::size_t n = 0;
    for (std::size_t at = listing.find("pipe:"); at != std::string::npos;
         at = listing.find("pipe:", at + 1))
      ++n;
    return n;
  };
  auto before = run(count);
  ASSERT_TRUE(before);
  Command holder = sh("cat >/dev/null");
  holder.in = Stdio::pipe();
  holder.out = Stdio::pipe();
  auto keep = Child::spawn(holder);
  ASSERT_TRUE(keep);
  auto after = run(count);
  ASSERT_TRUE(after);
  EXPECT_EQ(pipes(after->out), pipes(before->out));
  keep->close_stdin();
  auto st = keep->wait();
  ASSERT_TRUE(st);
  EXPECT_TRUE(st->success());
}

TEST(Process, FileStreamsWorkingFolderAndOutputCap) {
  auto dir = TempDir::create();
  ASSERT_TRUE(dir);
  const auto log = dir->path() / "log";
  const int fd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  ASSERT_GE(fd, 0);
  Command c = sh("pwd; echo e >&2");
  c.cwd = dir->path();
  c.out = Stdio::file(fd);
  c.err = Stdio::file(fd);
  auto child = Child::spawn(c);
  ::close(fd);
  ASSERT_TRUE(child);
  ASSERT_TRUE(child->wait());
  auto text = read_file(log);
  ASSERT_TRUE(text);
  EXPECT_EQ(*text, dir->path().string() + "\ne\n");

  auto big = run(sh("head -c 100000 /dev/zero"), RunOptions{std::nullopt, 1000});
  ASSERT_TRUE(big);
  EXPECT_EQ(big->out.size(), 1000u);
  EXPECT_TRUE(big->status.success());
}

}  // namespace
}  // namespace tvrl_base
