// Child processes: argv only (never a shell), optional own process group,
// close-on-exec pipes, captured output, time-out with group kill. A child gets
// SIGKILL from the kernel when this process ends, however it ends, and so does
// the rest of its process group when it leads one.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "tvrl_base/result.hpp"

namespace tvrl_base {

struct ProcessError {
  std::string message;  // "<what> <program>: <strerror>"
  int code = 0;         // errno
};

// Where one standard stream of the child goes.
struct Stdio {
  enum class Kind { Null, Inherit, Pipe, Fd };
  Kind kind = Kind::Null;
  int fd = -1;  // for Kind::Fd: the parent's descriptor the child gets (the parent keeps it)

  static Stdio null() { return {Kind::Null, -1}; }
  static Stdio inherit() { return {Kind::Inherit, -1}; }
  static Stdio pipe() { return {Kind::Pipe, -1}; }
  static Stdio file(int descriptor) { return {Kind::Fd, descriptor}; }
};

struct Command {
  // Run as given when it holds a "/", else looked up in PATH.
  std::filesystem::path program;
  std::vector<std::string> args;  // argv[1...]
  // Set in the child's environment on top of the inherited one.
  std::vector<std::pair<std::string, std::string>> env;
  std::optional<std::filesystem::path> cwd;
  // Start the child as the leader of a new process group (group id = pid).
  bool own_process_group = false;
  Stdio in = Stdio::null();
  Stdio out = Stdio::null();
  Stdio err = Stdio::null();
  // Further descriptors of the parent the child gets: pass_fds[i] becomes its
  // descriptor 3 + i (the parent keeps them).
  std::vector<int> pass_fds;
  // SIGKILL to the child when this process ends (crash and SIGKILL included).
  // Only for programs that must outlive the application, such as a viewer it opens.
  bool dies_with_parent = true;
};

struct ExitStatus {
  bool signaled = false;
  int code = 0;    // exit code when !signaled
  int signal = 0;  // terminating signal when signaled

  bool success() const { return !signaled && code == 0; }
  // "exit status: 3" or "signal: 9 (SIGKILL)".
  std::string describe() const;
};

// A signal's number and name: "9 (SIGKILL)".
std::string signal_name(int signal);

// One started child. Destroying a child that was not reaped kills it (its
// whole group when it leads one) and reaps it, so nothing outlives its owner.
class Child {
 public:
  // Starts the command and returns once the program runs (or failed to start).
  // SIGPIPE is ignored in this process from the first spawn on; the child
  // starts with default signal handling and an empty mask. Every child is
  // forked by one thread that lives as long as the process, so the kernel's
  // parent-death signal fires when the process ends, not when the thread
  // that asked for the child ends.
  static Result<Child, ProcessError> spawn(const Command& cmd);

  Child(Child&& other) noexcept;
  Child& operator=(Child&& other) noexcept;
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  ~Child();

  pid_t pid() const { return pid_; }
  // Parent ends of the pipes asked for with Stdio::pipe(), else -1. Owned by the child object.
  int stdin_fd() const { return in_; }
  int stdout_fd() const { return out_; }
  int stderr_fd() const { return err_; }
  void close_stdin();

  // The exit status once the child has ended (and reaps it), else nothing. Never blocks.
  Result<std::optional<ExitStatus>, ProcessError> try_wait();
  // Blocks until the child has ended and reaps it.
  Result<ExitStatus, ProcessError> wait();
  // SIGKILL to the child (no effect once reaped).
  void kill();
  // SIGKILL to the process group led by the child; only for own_process_group.
  void kill_group();

 private:
  Child() = default;
  void release();
  void mark_reaped();

  pid_t pid_ = -1;
  bool reaped_ = false;
  bool own_group_ = false;
  int in_ = -1;
  int out_ = -1;
  int err_ = -1;
  int notes_ = -1;  // the group watchdog's notes, when this child's group is listed there
  std::string program_;
};

// The helper process that kills the process groups of this process's
// children (own_process_group and dies_with_parent) when this process ends,
// reaching what a child left behind in its group; -1 before the first spawn
// or when it could not start. It is a child of this process.
pid_t group_watchdog();

struct RunResult {
  ExitStatus status;
  std::string out;          // captured standard output (up to max_output bytes)
  std::string err;          // captured standard error (up to max_output bytes)
  bool timed_out = false;   // killed at the deadline; status is then the kill
};

struct RunOptions {
  std::optional<std::chrono::nanoseconds> timeout;
  std::size_t max_output = std::size_t{1} << 20;  // bytes kept per stream; the rest is read and dropped
};

// Runs the command with its output and error captured through pipes
// (cmd.out and cmd.err are replaced), stdin from the null device unless cmd.in
// says otherwise. At the time-out the child (its group when it leads one) is
// killed with SIGKILL and reaped. Fails only when the child cannot be
// started or waited for.
Result<RunResult, ProcessError> run(Command cmd, const RunOptions& opts = {});

}  // namespace tvrl_base
