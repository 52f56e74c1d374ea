#include "tvrl_base/process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <thread>

extern char** environ;

namespace tvrl_base {

namespace {

ProcessError sys_error(std::string_view what, const std::string& program, int code) {
  return ProcessError{std::string(what) + " " + program + ": " + std::strerror(code), code};
}

void close_fd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

ExitStatus decode_status(const siginfo_t& info) {
  ExitStatus s;
  if (info.si_code == CLD_EXITED) {
    s.code = info.si_status;
  } else {
    s.signaled = true;
    s.signal = info.si_status;
  }
  return s;
}

// Environment of the child: the inherited one with the given names replaced.
std::vector<std::string> child_environment(const std::vector<std::pair<std::string, std::string>>& add) {
  std::vector<std::string> out;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
    const std::string_view entry(*e);
    const std::string_view name = entry.substr(0, entry.find('='));
    bool replaced = false;
    for (const auto& [k, v] : add) {
      if (k == name) replaced = true;
    }
    if (!replaced) out.emplace_back(entry);
  }
  for (const auto& [k, v] : add) out.push_back(k + "=" + v);
  return out;
}

// posix_spawn attributes and file actions, released on every path.
struct SpawnSetup {
  posix_spawnattr_t attr;
  posix_spawn_file_actions_t actions;
  SpawnSetup() {
    posix_spawnattr_init(&attr);
    posix_spawn_file_actions_init(&actions);
  }
  ~SpawnSetup() {
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
  }
  SpawnSetup(const SpawnSetup&) = delete;
  SpawnSetup& operator=(const SpawnSetup&) = delete;
};

}  // namespace

std::string ExitStatus::describe() const {
  if (!signaled) return "exit status: " + std::to_string(code);
  std::string text = "signal: " + std::to_string(signal);
  if (const char* name = ::sigabbrev_np(signal)) text += std::string(" (SIG") + name + ")";
  return text;
}

Result<Child, ProcessError> Child::spawn(const Command& cmd) {
  static std::once_flag ignore_sigpipe;
  std::call_once(ignore_sigpipe, [] { ::signal(SIGPIPE, SIG_IGN); });

  Child child;
  child.program_ = cmd.program.string();
  child.own_group_ = cmd.own_process_group;

  SpawnSetup setup;
  sigset_t none;
  sigemptyset(&none);
  sigset_t all;
  sigfillset(&all);
  short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
  posix_spawnattr_setsigmask(&setup.attr, &none);
  posix_spawnattr_setsigdefault(&setup.attr, &all);
  if (cmd.own_process_group) {
    flags |= POSIX_SPAWN_SETPGROUP;
    posix_spawnattr_setpgroup(&setup.attr, 0);
  }
  posix_spawnattr_setflags(&setup.attr, flags);

  // Child ends of the pipes; closed in the parent once the child runs.
  std::array<int, 3> child_ends = {-1, -1, -1};
  auto close_child_ends = [&] {
    for (int& fd : child_ends) close_fd(fd);
  };
  const Stdio* streams[3] = {&cmd.in, &cmd.out, &cmd.err};
  int* parent_ends[3] = {&child.in_, &child.out_, &child.err_};
  for (int target = 0; target < 3; ++target) {
    const Stdio& s = *streams[target];
    switch (s.kind) {
      case Stdio::Kind::Inherit:
        break;
      case Stdio::Kind::Null:
        posix_spawn_file_actions_addopen(&setup.actions, target, "/dev/null",
                                         target == 0 ? O_RDONLY : O_WRONLY, 0);
        break;
      case Stdio::Kind::Fd:
        posix_spawn_file_actions_adddup2(&setup.actions, s.fd, target);
        break;
      case Stdio::Kind::Pipe: {
        int p[2];
        if (::pipe2(p, O_CLOEXEC) != 0) {
          const int code = errno;
          close_child_ends();
          return err(sys_error("cannot create pipe for", child.program_, code));
        }
        const int child_end = target == 0 ? p[0] : p[1];
        *parent_ends[target] = target == 0 ? p[1] : p[0];
        child_ends[target] = child_end;
        posix_spawn_file_actions_adddup2(&setup.actions, child_end, target);
        break;
      }
    }
  }
  if (cmd.cwd) posix_spawn_file_actions_addchdir_np(&setup.actions, cmd.cwd->c_str());

  std::vector<std::string> argv_text;
  argv_text.push_back(child.program_);
  argv_text.insert(argv_text.end(), cmd.args.begin(), cmd.args.end());
  std::vector<char*> argv;
  for (auto& a : argv_text) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<std::string> env_text = child_environment(cmd.env);
  std::vector<char*> envp;
  for (auto& e : env_text) envp.push_back(e.data());
  envp.push_back(nullptr);

  pid_t pid = -1;
  const bool search_path = child.program_.find('/') == std::string::npos;
  const int rc = search_path
                     ? ::posix_spawnp(&pid, argv[0], &setup.actions, &setup.attr, argv.data(), envp.data())
                     : ::posix_spawn(&pid, argv[0], &setup.actions, &setup.attr, argv.data(), envp.data());
  close_child_ends();
  if (rc != 0) return err(sys_error("cannot start", child.program_, rc));
  child.pid_ = pid;
  return child;
}

Child::Child(Child&& other) noexcept { *this = std::move(other); }

Child& Child::operator=(Child&& other) noexcept {
  if (this == &other) return *this;
  release();
  pid_ = std::exchange(other.pid_, -1);
  reaped_ = std::exchange(other.reaped_, false);
  own_group_ = std::exchange(other.own_group_, false);
  in_ = std::exchange(other.in_, -1);
  out_ = std::exchange(other.out_, -1);
  err_ = std::exchange(other.err_, -1);
  program_ = std::move(other.program_);
  return *this;
}

Child::~Child() { release(); }

void Child::release() {
  close_fd(in_);
  close_fd(out_);
  close_fd(err_);
  if (pid_ > 0 && !reaped_) {
    kill_group();
    kill();
    int st = 0;
    while (::waitpid(pid_, &st, 0) < 0 && errno == EINTR) {
    }
  }
  pid_ = -1;
  reaped_ = true;
}

void Child::close_stdin() { close_fd(in_); }

Result<std::optional<ExitStatus>, ProcessError> Child::try_wait() {
  if (pid_ <= 0 || reaped_) return err(ProcessError{"no child to wait for: " + program_, ECHILD});
  // WNOWAIT leaves the child a zombie until wait(), so its pid and group id
  // cannot be reused while kill_group() may still target them.
  for (;;) {
    siginfo_t info;
    std::memset(&info, 0, sizeof info);
    if (::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT) == 0) {
      if (info.si_pid == 0) return std::optional<ExitStatus>{};
      return std::optional<ExitStatus>{decode_status(info)};
    }
    if (errno != EINTR) return err(sys_error("cannot wait for", program_, errno));
  }
}

Result<ExitStatus, ProcessError> Child::wait() {
  if (pid_ <= 0 || reaped_) return err(ProcessError{"no child to wait for: " + program_, ECHILD});
  for (;;) {
    siginfo_t info;
    std::memset(&info, 0, sizeof info);
    if (::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED) == 0) {
      reaped_ = true;
      return decode_status(info);
    }
    if (errno != EINTR) return err(sys_error("cannot wait for", program_, errno));
  }
}

void Child::kill() {
  if (pid_ > 0 && !reaped_) ::kill(pid_, SIGKILL);
}

void Child::kill_group() {
  if (pid_ > 0 && !reaped_ && own_group_) ::kill(-pid_, SIGKILL);
}

Result<RunResult, ProcessError> run(Command cmd, const RunOptions& opts) {
  cmd.out = Stdio::pipe();
  cmd.err = Stdio::pipe();
  auto spawned = Child::spawn(cmd);
  if (!spawned) return err(std::move(spawned).error());
  Child child = std::move(spawned).value();

  RunResult result;
  const auto start = std::chrono::steady_clock::now();
  // Streams still open; the descriptors stay owned by the child object.
  int fds[2] = {child.stdout_fd(), child.stderr_fd()};
  std::string* sinks[2] = {&result.out, &result.err};

  for (;;) {
    int wait_ms = 100;
    if (opts.timeout) {
      const auto left = *opts.timeout - (std::chrono::steady_clock::now() - start);
      if (left <= std::chrono::nanoseconds::zero()) {
        result.timed_out = true;
        child.kill_group();
        child.kill();
        break;
      }
      const auto left_ms = std::chrono::ceil<std::chrono::milliseconds>(left).count();
      if (left_ms < wait_ms) wait_ms = static_cast<int>(left_ms);
    }
    if (fds[0] < 0 && fds[1] < 0) {
      auto st = child.try_wait();
      if (!st) return err(std::move(st).error());
      if (st->has_value()) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(wait_ms < 10 ? wait_ms : 10));
      continue;
    }
    pollfd pfds[2];
    nfds_t n = 0;
    int which[2];
    for (int i = 0; i < 2; ++i) {
      if (fds[i] < 0) continue;
      pfds[n] = pollfd{fds[i], POLLIN, 0};
      which[n] = i;
      ++n;
    }
    const int ready = ::poll(pfds, n, wait_ms);
    if (ready < 0 && errno != EINTR) break;
    for (nfds_t k = 0; ready > 0 && k < n; ++k) {
      if (pfds[k].revents == 0) continue;
      const int i = which[k];
      char buf[16384];
      const ssize_t got = ::read(fds[i], buf, sizeof buf);
      if (got < 0 && (errno == EINTR || errno == EAGAIN)) continue;
      if (got <= 0) {
        fds[i] = -1;
        continue;
      }
      std::string& sink = *sinks[i];
      const std::size_t room = opts.max_output > sink.size() ? opts.max_output - sink.size() : 0;
      sink.append(buf, static_cast<std::size_t>(got) < room ? static_cast<std::size_t>(got) : room);
    }
  }
  auto status = child.wait();
  if (!status) return err(std::move(status).error());
  result.status = *status;
  return result;
}

}  // namespace tvrl_base
