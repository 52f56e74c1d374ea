/*
 * Starts real programs, mostly short shell scripts, and checks what the caller sees of them:
 * captured output, exit status, inherited descriptors and which processes survive. Some tests take
 * a finished result from run, others hold a Child to poll, signal or destroy it. Survival is
 * judged by process id through /proc, usually by polling, because a signal takes effect some time
 * after it is sent. The tests about the parent's death fork a middle process, learn a sleeping
 * descendant's pid over a pipe and then kill the middle one with SIGKILL.
 */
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
  // Signal 0 delivers nothing and only tests whether the pid exists. It succeeds for a zombie too,
  // hence the look at the state below.
  if (::kill(pid, 0) != 0) return false;
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  std::getline(stat, line);
  // The program name stands in parentheses and may itself contain ")" or spaces, so the last ")"
  // is the one to trust. In "12 (a) b) Z 1" the state letter is two characters after it.
  const auto close = line.rfind(')');
  // An unreadable or short stat line counts as alive; a process that vanished after the kill check
  // is noticed on the next poll.
  return close == std::string::npos || line.size() < close + 3 || line[close + 2] != 'Z';
}

bool gone_within(pid_t pid, std::chrono::milliseconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (!alive(pid)) return true;
    std::this_thread::sleep_for(10ms);
  }
  // One last look, so a process that ended during the final sleep still counts as gone.
  return !alive(pid);
}

TEST(Process, PassesArgumentsVerbatimAndCapturesStreams) {
  Command c;
  c.program = "printf";  // looked up in PATH
  // printf repeats its format for each remaining argument, so every argument comes back followed
  // by "|". The empty last one shows as the second bar of "||". A shell in between would have
  // expanded $HOME and *.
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

  // $$ is the shell's own pid, so the shell itself dies by the signal instead of reporting an exit
  // code.
  auto killed = run(sh("kill -9 $$"));
  ASSERT_TRUE(killed);
  EXPECT_TRUE(killed->status.signaled);
  EXPECT_EQ(killed->status.describe(), "signal: 9 (SIGKILL)");
}

TEST(Process, EnvironmentAdditionsReplaceInheritedValues) {
  ::setenv("TVRL_PROCESS_TEST", "old", 1);
  // grep prints every matching entry, so an old value left beside the new one would show up as a
  // second line.
  Command c = sh("env | grep '^TVRL_PROCESS_TEST'; echo \"$TVRL_OTHER\"");
  c.env = {{"TVRL_PROCESS_TEST", "new"}, {"TVRL_OTHER", "x y"}};
  auto r = run(c);
  ::unsetenv("TVRL_PROCESS_TEST");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->out, "TVRL_PROCESS_TEST=new\nx y\n");
}

TEST(Process, MissingProgramIsAnErrorAtSpawn) {
  // One name is a path and the other needs a PATH search; both have to give the same message.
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
  // The shell and its background sleep share this new group, so one group signal reaches both.
  c.own_process_group = true;
  const auto start = std::chrono::steady_clock::now();
  auto r = run(c, RunOptions{300ms});
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->timed_out);
  EXPECT_TRUE(r->status.signaled);
  // The sleep inherits the shell's output pipe. If it survived, the pipe would stay open for up to
  // 30 seconds.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  // stol stops at the line feed after the number, so the output needs no trimming.
  const pid_t grandchild = static_cast<pid_t>(std::stol(r->out));
  EXPECT_TRUE(gone_within(grandchild, 30000ms));
}

// The shell exits at once and leaves its sleep behind in the group. The group has to stay
// reachable even after the shell's exit status has been collected.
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
    // Stop at the first line: the sleep still holds the write end, so waiting for end of file
    // would block until it exits.
    if (out.find('\n') != std::string::npos) break;
  }
  const pid_t grandchild = static_cast<pid_t>(std::stol(out));
  std::optional<ExitStatus> st;
  // Polls for about 30 seconds at most, 3000 rounds of 10 ms.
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
  // Killing and waiting after the exit was already seen must not disturb the result: wait still
  // reports the earlier success.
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
  // Checked without polling, so the child has to be dead by the time the destructor returns.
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
  // The listing includes whatever pipes run itself gives the child, so the count is compared with
  // this baseline and not with zero.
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
  // cat ends only at end of input, so its stdin is closed before the wait.
  keep->close_stdin();
  auto st = keep->wait();
  ASSERT_TRUE(st);
  EXPECT_TRUE(st->success());
}

TEST(Process, FileStreamsWorkingFolderAndOutputCap) {
  auto dir = TempDir::create();
  ASSERT_TRUE(dir);
  const auto log = dir->path() / "log";
  // Both streams share this one open file and therefore its offset, so the error line lands after
  // the folder name instead of overwriting it.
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

  // The cap limits what is kept, not what the child may write: head still has to get rid of all
  // 100000 bytes to end successfully, more than the 1000 returned.
  auto big = run(sh("head -c 100000 /dev/zero"), RunOptions{std::nullopt, 1000});
  ASSERT_TRUE(big);
  EXPECT_EQ(big->out.size(), 1000u);
  EXPECT_TRUE(big->status.success());
}

TEST(Process, PassedDescriptorsFollowTheStandardStreams) {
  int a[2], b[2];
  ASSERT_EQ(::pipe2(a, O_CLOEXEC), 0);
  ASSERT_EQ(::pipe2(b, O_CLOEXEC), 0);
  Command c = sh("printf three >&3; printf four >&4");
  // List order decides the numbers: a[1] becomes descriptor 3 and b[1] becomes 4, whatever they
  // are in this process.
  c.pass_fds = {a[1], b[1]};
  auto r = run(c);
  ::close(a[1]);
  ::close(b[1]);
  ASSERT_TRUE(r) << r.error().message;
  // Reads to end of file, which comes only because this process closed its own write ends above.
  auto drain = [](int fd) {
    std::string out;
    char buf[64];
    ssize_t n;
    while ((n = ::read(fd, buf, sizeof buf)) > 0) out.append(buf, static_cast<std::size_t>(n));
    ::close(fd);
    return out;
  };
  EXPECT_EQ(drain(a[0]), "three");
  EXPECT_EQ(drain(b[0]), "four");
  EXPECT_TRUE(r->status.success()) << r->err;
}

// The first line of the descriptor as a pid; -1 when there is none.
pid_t read_pid(int fd) {
  std::string out;
  // Reading byte by byte leaves anything after the line feed in the pipe.
  char c;
  while (::read(fd, &c, 1) == 1 && c != '\n') out += c;
  return out.empty() ? -1 : static_cast<pid_t>(std::stol(out));
}

// Sends SIGSTOP and waits until the process stops (true) or is gone (false):
// a SIGKILL already sent to it wins over the stop. SIGCONT follows a stop.
bool stops_rather_than_dies(pid_t pid) {
  ::kill(pid, SIGSTOP);
  const auto end = std::chrono::steady_clock::now() + 10s;
  while (std::chrono::steady_clock::now() < end && alive(pid)) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    std::getline(stat, line);
    const auto close = line.rfind(')');
    // State T means stopped by a signal.
    if (close != std::string::npos && line.size() > close + 2 && line[close + 2] == 'T') {
      ::kill(pid, SIGCONT);
      return true;
    }
    std::this_thread::sleep_for(5ms);
  }
  return false;
}

TEST(Process, ChildrenDieWithTheProcessNotWithTheThread) {
  // A child started from a short-lived thread outlives that thread.
  std::optional<Child> kept;
  pid_t tid = -1;
  std::thread([&] {
    tid = static_cast<pid_t>(::gettid());
    auto c = Child::spawn(sh("exec sleep 30"));
    // A failed assertion here only leaves the lambda, so the test checks kept again after the
    // join.
    ASSERT_TRUE(c);
    // Moved out of the thread because destroying a running child kills it.
    kept.emplace(std::move(*c));
  }).join();
  ASSERT_TRUE(kept);
  // Gone from the task list only after the kernel has sent its parent-death signals.
  const std::string task = "/proc/self/task/" + std::to_string(tid);
  // The join can return before the kernel has finished with the thread, so its task entry is
  // polled for about 5 seconds.
  for (int i = 0; i < 1000 && ::access(task.c_str(), F_OK) == 0; ++i) std::this_thread::sleep_for(5ms);
  EXPECT_TRUE(stops_rather_than_dies(kept->pid())) << "the child died with the thread that asked for it";

  // A forked copy of this process starts a child from a worker thread, then
  // is killed with SIGKILL: the grandchild follows it.
  int p[2];
  ASSERT_EQ(::pipe2(p, O_CLOEXEC), 0);
  const pid_t middle = ::fork();
  ASSERT_GE(middle, 0);
  if (middle == 0) {
    std::thread([&] {
      auto c = Child::spawn(sh("exec sleep 30"));
      // Exiting without writing closes the pipe, which read_pid reports as -1 in the test process.
      if (!c) ::_exit(2);
      const std::string line = std::to_string(c->pid()) + "\n";
      if (::write(p[1], line.data(), line.size()) < 0) ::_exit(3);
      c->close_stdin();
      // Keeps the child object and its thread alive until the SIGKILL arrives, so no destructor
      // can be what ends the grandchild.
      std::this_thread::sleep_for(30s);
    }).join();
    ::_exit(0);
  }
  ::close(p[1]);
  const pid_t grandchild = read_pid(p[0]);
  ::close(p[0]);
  ASSERT_GT(grandchild, 0);
  EXPECT_TRUE(alive(grandchild));
  ::kill(middle, SIGKILL);
  ::waitpid(middle, nullptr, 0);
  // The limit is well below the 30 second sleep, so a natural end cannot pass for a kill.
  EXPECT_TRUE(gone_within(grandchild, 5000ms));
}

TEST(Process, WhatAChildLeftInItsGroupDiesWithTheProcess) {
  // The shell dies by its parent-death signal; its own child is reached
  // only through the group.
  int p[2];
  ASSERT_EQ(::pipe2(p, O_CLOEXEC), 0);
  const pid_t middle = ::fork();
  ASSERT_GE(middle, 0);
  if (middle == 0) {
    Command c = sh("sleep 30 & echo $!; wait");
    c.own_process_group = true;
    // The shell writes straight into the pipe, so the pid read below is that of the background
    // sleep, not of the shell.
    c.out = Stdio::file(p[1]);
    auto child = Child::spawn(c);
    if (!child) ::_exit(2);
    std::this_thread::sleep_for(30s);
    ::_exit(0);
  }
  ::close(p[1]);
  const pid_t grandchild = read_pid(p[0]);
  ::close(p[0]);
  ASSERT_GT(grandchild, 0);
  EXPECT_TRUE(alive(grandchild));
  ::kill(middle, SIGKILL);
  ::waitpid(middle, nullptr, 0);
  EXPECT_TRUE(gone_within(grandchild, 5000ms));
}

TEST(Process, AViewerOptsOutOfDyingWithTheParent) {
  int p[2];
  ASSERT_EQ(::pipe2(p, O_CLOEXEC), 0);
  const pid_t middle = ::fork();
  ASSERT_GE(middle, 0);
  if (middle == 0) {
    Command c = sh("exec sleep 30");
    // Without this the sleep would follow the middle process, as in the tests above.
    c.dies_with_parent = false;
    auto child = Child::spawn(c);
    if (!child) ::_exit(2);
    const std::string line = std::to_string(child->pid()) + "\n";
    if (::write(p[1], line.data(), line.size()) < 0) ::_exit(3);
    std::this_thread::sleep_for(30s);
    ::_exit(0);
  }
  ::close(p[1]);
  const pid_t grandchild = read_pid(p[0]);
  ::close(p[0]);
  ASSERT_GT(grandchild, 0);
  ::kill(middle, SIGKILL);
  ::waitpid(middle, nullptr, 0);  // a zombie only after its children's signals went out
  // Being listed as alive is not enough, since a SIGKILL might still be pending; stopping and
  // resuming rules that out.
  EXPECT_TRUE(stops_rather_than_dies(grandchild));
  ::kill(grandchild, SIGKILL);
}

}  // namespace
}  // namespace tvrl_base
