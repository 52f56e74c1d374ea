/*
 * Builds command lines that go through /usr/bin/env and runs the application as a child with both
 * outputs piped. The constructor reads standard output up to the first newline and keeps that line
 * as the URL that client connects to; a failed spawn, an early end of output or 20 seconds without
 * a newline leave it empty. Standard error collects in err_ through drain, during start-up, on
 * request and while terminate waits. Once terminate returns, the child is given up and only the
 * collected text and the URL remain.
 */
#include "support/app_process.hpp"

#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <thread>

namespace tavrel::testing {

using Clock = std::chrono::steady_clock;

namespace {
// Takes only what is readable now: the zero poll timeout ends the loop as soon as the pipe is
// empty, and end of file or an error ends it too.
void drain(int fd, std::string& into) {
  if (fd < 0) return;
  char buffer[4096];
  while (true) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 0) <= 0) return;
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n <= 0) return;
    into.append(buffer, static_cast<std::size_t>(n));
  }
}
}  // namespace

tvrl_base::Command clean_command(const std::string& exe, std::vector<std::string> args,
                                 const std::vector<std::string>& env) {
  tvrl_base::Command cmd;
  cmd.program = "/usr/bin/env";
  cmd.args = {"-i"};
  // What the executable and its helpers write in the temporary folder stays the test's.
  if (const char* tmp = std::getenv("TMPDIR")) cmd.args.push_back(std::string("TMPDIR=") + tmp);
  // These follow TMPDIR because env lets the last assignment of a name win.
  for (const std::string& e : env) cmd.args.push_back(e);
  cmd.args.push_back(exe);
  for (std::string& a : args) cmd.args.push_back(std::move(a));
  return cmd;
}

AppProcess::AppProcess(const std::string& exe, std::vector<std::pair<std::string, std::string>> env,
                       std::vector<std::string> args) {
  tvrl_base::Command cmd;
  cmd.program = "/usr/bin/env";
  // The options must come before the assignments, and those before the program. A TVRL_SHELL_PORT
  // among the caller's entries comes later and so replaces the 0.
  cmd.args = {"-u", "DISPLAY", "-u", "WAYLAND_DISPLAY", "TVRL_SHELL_PORT=0"};
  for (const auto& [k, v] : env) cmd.args.push_back(k + "=" + v);
  cmd.args.push_back(exe);
  for (auto& a : args) cmd.args.push_back(std::move(a));
  cmd.out = tvrl_base::Stdio::pipe();
  cmd.err = tvrl_base::Stdio::pipe();
  auto child = tvrl_base::Child::spawn(cmd);
  if (!child) return;
  child_.emplace(std::move(*child));
  const auto deadline = Clock::now() + std::chrono::seconds(20);
  std::string out;
  // Each poll waits at most 100 ms, so standard error is still emptied and the deadline still
  // checked while standard output is silent.
  while (out.find('\n') == std::string::npos && Clock::now() < deadline) {
    pollfd p{child_->stdout_fd(), POLLIN, 0};
    if (::poll(&p, 1, 100) > 0) {
      char buffer[4096];
      const ssize_t n = ::read(child_->stdout_fd(), buffer, sizeof buffer);
      if (n <= 0) break;
      out.append(buffer, static_cast<std::size_t>(n));
    }
    drain(child_->stderr_fd(), err_);
  }
  const std::size_t nl = out.find('\n');
  if (nl != std::string::npos) {
    url_ = out.substr(0, nl);
    out_rest_ = out.substr(nl + 1);
  }
}

AppProcess::~AppProcess() {
  if (child_) terminate();
}

ShellClient AppProcess::client() const {
  ShellClient c;
  c.connect(url_);
  return c;
}

std::optional<tvrl_base::ExitStatus> AppProcess::terminate(std::chrono::milliseconds timeout) {
  if (!child_) return std::nullopt;
  ::kill(child_->pid(), SIGTERM);
  const auto deadline = Clock::now() + timeout;
  while (Clock::now() < deadline) {
    drain(child_->stderr_fd(), err_);
    auto status = child_->try_wait();
    // A failed try_wait is treated like a child that still runs, so the loop goes on until the
    // deadline.
    if (status.ok() && status->has_value()) {
      // Picks up what the child wrote between the drain above and its exit.
      drain(child_->stderr_fd(), err_);
      auto s = **status;
      child_.reset();
      return s;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  child_.reset();  // kills it
  return std::nullopt;
}

std::string AppProcess::stderr_text() {
  if (child_) drain(child_->stderr_fd(), err_);
  return err_;
}

}  // namespace tavrel::testing
