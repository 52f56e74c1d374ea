#include "tvrl_base/process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <string.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>
#include <array>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <deque>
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

// A note to the watchdog of process groups (below).
struct GroupNote {
  std::int32_t op;  // 1: a new group, -1: its leader was reaped
  std::int32_t pgid;
};

// Everything the forked child needs, made before the fork: between fork and
// exec the child only makes system calls on this memory.
struct ChildPlan {
  std::vector<std::string> candidates;  // program paths, tried in order
  std::vector<char*> argv;
  std::vector<char*> envp;
  const char* cwd = nullptr;
  bool own_group = false;
  bool dies_with_parent = true;
  pid_t parent = -1;
  // Descriptor 0, 1, 2, 3... of the child: inherited as it is, a parent
  // descriptor, or the null device (source -1) opened with null_flags.
  struct Slot {
    bool keep = false;
    int source = -1;
    int null_flags = 0;
  };
  std::vector<Slot> slots;
  std::vector<int> staged;  // scratch, one per slot
  int report_fd = -1;       // write end: the errno when the child cannot exec
  int group_notes = -1;     // the watchdog's notes, told of the child's new group
};

[[noreturn]] void child_fail(int report_fd, int code) {
  while (::write(report_fd, &code, sizeof code) < 0 && errno == EINTR) {
  }
  ::_exit(127);
}

bool try_next_candidate(int code) {
  return code == ENOENT || code == ENOTDIR || code == ESTALE || code == ENODEV || code == ETIMEDOUT ||
         code == ELOOP || code == ENAMETOOLONG || code == EACCES;
}

// Runs in the forked child.
[[noreturn]] void child_exec(ChildPlan& p) {
  const int floor = static_cast<int>(p.slots.size());
  int report = ::fcntl(p.report_fd, F_DUPFD_CLOEXEC, floor);
  if (report < 0) ::_exit(127);
  if (p.dies_with_parent) {
    if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0) child_fail(report, errno);
    // The parent may have died before the request took effect.
    if (::getppid() != p.parent) ::_exit(127);
  }
  if (p.own_group && ::setpgid(0, 0) != 0) child_fail(report, errno);
  // Listed by the child itself, before it runs anything that could leave
  // processes in the group; the descriptor closes at exec.
  if (p.own_group && p.group_notes >= 0) {
    const GroupNote note{1, static_cast<std::int32_t>(::getpid())};
    while (::write(p.group_notes, &note, sizeof note) < 0 && errno == EINTR) {
    }
  }
  // Copies above every target first, so no source is overwritten before it is used.
  for (std::size_t i = 0; i < p.slots.size(); ++i) {
    const ChildPlan::Slot& slot = p.slots[i];
    if (slot.keep) continue;
    int fd = -1;
    if (slot.source < 0) {
      fd = ::open("/dev/null", slot.null_flags | O_CLOEXEC);
      if (fd >= 0 && fd < floor) {
        const int moved = ::fcntl(fd, F_DUPFD_CLOEXEC, floor);
        ::close(fd);
        fd = moved;
      }
    } else {
      fd = ::fcntl(slot.source, F_DUPFD_CLOEXEC, floor);
    }
    if (fd < 0) child_fail(report, errno);
    p.staged[i] = fd;
  }
  for (std::size_t i = 0; i < p.slots.size(); ++i) {
    if (!p.slots[i].keep && ::dup2(p.staged[i], static_cast<int>(i)) < 0) child_fail(report, errno);
  }
  if (p.cwd != nullptr && ::chdir(p.cwd) != 0) child_fail(report, errno);
  struct sigaction dfl;
  std::memset(&dfl, 0, sizeof dfl);
  dfl.sa_handler = SIG_DFL;
  sigemptyset(&dfl.sa_mask);
  for (int sig = 1; sig < NSIG; ++sig) {
    if (sig != SIGKILL && sig != SIGSTOP) ::sigaction(sig, &dfl, nullptr);
  }
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  int code = ENOENT;
  bool denied = false;
  for (const std::string& path : p.candidates) {
    ::execve(path.c_str(), p.argv.data(), p.envp.data());
    code = errno;
    if (!try_next_candidate(code)) child_fail(report, code);
    if (code == EACCES) denied = true;
  }
  child_fail(report, p.candidates.size() == 1 ? code : denied ? EACCES : ENOENT);
}

// Process groups of children, killed by a watchdog when this process ends:
// a helper's own children (a converter's worker, a browser's renderers) are
// not ours, so their parent-death signal would not reach them. The watchdog
// is a forked copy of this process that reads group ids from a pipe whose
// write end only this process holds; at its end of stream it kills every
// group still listed. It makes only system calls.
constexpr std::size_t kMaxGroups = 4096;
pid_t g_groups[kMaxGroups];

[[noreturn]] void run_watchdog(int notes) {
  // Nothing of the parent stays open here but the notes.
  if (notes != 3) {
    if (::dup2(notes, 3) < 0) ::_exit(1);
  }
  ::close_range(4, ~0U, 0);
  ::close_range(0, 2, 0);
  ::prctl(PR_SET_NAME, "tvrl-watchdog");
  std::size_t count = 0;
  GroupNote note;
  for (;;) {
    const ssize_t n = ::read(3, &note, sizeof note);
    if (n < 0 && errno == EINTR) continue;
    if (n != static_cast<ssize_t>(sizeof note)) break;
    if (note.op > 0 && count < kMaxGroups) {
      g_groups[count++] = note.pgid;
    } else if (note.op < 0) {
      for (std::size_t i = 0; i < count; ++i) {
        if (g_groups[i] == note.pgid) {
          g_groups[i] = g_groups[--count];
          break;
        }
      }
    }
  }
  for (std::size_t i = 0; i < count; ++i) ::kill(-g_groups[i], SIGKILL);
  ::_exit(0);
}

void note_group(int notes, std::int32_t op, pid_t pgid) {
  if (notes < 0) return;
  const GroupNote note{op, static_cast<std::int32_t>(pgid)};
  while (::write(notes, &note, sizeof note) < 0 && errno == EINTR) {
  }
}

// The one thread that forks every child. It never ends (and is never
// destroyed), so a child's parent-death signal means the process ended.
class Forker {
 public:
  // The forker of this process, started on first use; nothing when its
  // thread cannot start. A forked copy of the process has no forker thread,
  // so it starts its own.
  static Forker* get() {
    static std::mutex gate;
    static Forker* forker = nullptr;
    std::lock_guard<std::mutex> lock(gate);
    if (forker != nullptr && forker->owner_ == ::getpid()) return forker;
    auto* fresh = new Forker();
    if (!fresh->start()) {
      delete fresh;
      return nullptr;
    }
    forker = fresh;  // never freed: its thread runs until the process ends
    current().store(forker);
    return forker;
  }

  ~Forker() {
    if (notes_ >= 0) ::close(notes_);  // the watchdog ends at its end of stream
  }

  // The write end of the watchdog's notes; -1 when there is no watchdog.
  int notes() const { return notes_; }
  pid_t watchdog() const { return watchdog_; }
  // The forker of this process when one runs, without starting one.
  static Forker* existing() {
    Forker* f = current().load();
    return f != nullptr && f->owner_ == ::getpid() ? f : nullptr;
  }

  // Forks for the plan: the child's pid, else -errno. The report pipe's write
  // end is closed here at once, so no later child inherits it.
  pid_t fork_child(ChildPlan& plan) {
    Job job{&plan};
    std::unique_lock<std::mutex> lock(mu_);
    queue_.push_back(&job);
    wake_.notify_all();
    done_.wait(lock, [&] { return job.finished; });
    return job.result;
  }

 private:
  struct Job {
    ChildPlan* plan;
    pid_t result = -1;
    bool finished = false;
  };

  bool start() {
    start_watchdog();
    pthread_attr_t attr;
    if (::pthread_attr_init(&attr) != 0) return false;
    ::pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
    // Signals for the process are never handled on this thread, and the
    // child starts with everything blocked until its handlers are reset.
    sigset_t all, old;
    sigfillset(&all);
    ::pthread_sigmask(SIG_SETMASK, &all, &old);
    pthread_t thread;
    const int rc = ::pthread_create(&thread, &attr, &Forker::main, this);
    ::pthread_sigmask(SIG_SETMASK, &old, nullptr);
    ::pthread_attr_destroy(&attr);
    return rc == 0;
  }

  void start_watchdog() {
    int p[2];
    if (::pipe2(p, O_CLOEXEC) != 0) return;
    sigset_t all, old;
    sigfillset(&all);
    // Signals to the application (its terminal's Ctrl-C included) leave the watchdog be.
    ::pthread_sigmask(SIG_SETMASK, &all, &old);
    const pid_t pid = ::fork();
    if (pid == 0) run_watchdog(p[0]);
    ::pthread_sigmask(SIG_SETMASK, &old, nullptr);
    ::close(p[0]);
    if (pid < 0) {
      ::close(p[1]);
      return;
    }
    notes_ = p[1];
    watchdog_ = pid;
  }

  static std::atomic<Forker*>& current() {
    static std::atomic<Forker*> f{nullptr};
    return f;
  }

  static void* main(void* self) {
    static_cast<Forker*>(self)->loop();
    return nullptr;
  }

  void loop() {
    std::unique_lock<std::mutex> lock(mu_);
    for (;;) {
      wake_.wait(lock, [&] { return !queue_.empty(); });
      Job* job = queue_.front();
      queue_.pop_front();
      const pid_t pid = ::fork();
      if (pid == 0) child_exec(*job->plan);
      job->result = pid < 0 ? -errno : pid;
      ::close(job->plan->report_fd);
      job->plan->report_fd = -1;
      job->finished = true;
      done_.notify_all();
    }
  }

  pid_t owner_ = ::getpid();
  int notes_ = -1;
  pid_t watchdog_ = -1;
  std::mutex mu_;
  std::condition_variable wake_;
  std::condition_variable done_;
  std::deque<Job*> queue_;
};

// The paths posix_spawnp would try: the program itself when it holds a "/",
// else each PATH entry of this process joined with it.
std::vector<std::string> program_candidates(const std::string& program) {
  if (program.find('/') != std::string::npos || program.empty()) return {program};
  const char* env_path = std::getenv("PATH");
  const std::string path = env_path != nullptr ? env_path : "/bin:/usr/bin";
  std::vector<std::string> out;
  std::size_t start = 0;
  for (;;) {
    const std::size_t end = path.find(':', start);
    std::string dir = path.substr(start, end == std::string::npos ? std::string::npos : end - start);
    if (dir.empty()) dir = ".";
    out.push_back(dir + "/" + program);
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return out;
}

}  // namespace

std::string signal_name(int signal) {
  std::string text = std::to_string(signal);
  if (const char* name = ::sigabbrev_np(signal)) text += std::string(" (SIG") + name + ")";
  return text;
}

std::string ExitStatus::describe() const {
  if (!signaled) return "exit status: " + std::to_string(code);
  return "signal: " + signal_name(signal);
}

Result<Child, ProcessError> Child::spawn(const Command& cmd) {
  static std::once_flag ignore_sigpipe;
  std::call_once(ignore_sigpipe, [] { ::signal(SIGPIPE, SIG_IGN); });

  Child child;
  child.program_ = cmd.program.string();
  child.own_group_ = cmd.own_process_group;
  Forker* forker = Forker::get();
  if (forker == nullptr) return err(sys_error("cannot start", child.program_, EAGAIN));

  ChildPlan plan;
  plan.own_group = cmd.own_process_group;
  plan.dies_with_parent = cmd.dies_with_parent;
  plan.parent = ::getpid();
  if (cmd.own_process_group && cmd.dies_with_parent) plan.group_notes = forker->notes();
  plan.slots.resize(3 + cmd.pass_fds.size());
  plan.staged.resize(plan.slots.size(), -1);

  // Child ends of the pipes; closed in the parent once the child runs.
  std::array<int, 3> child_ends = {-1, -1, -1};
  auto close_child_ends = [&] {
    for (int& fd : child_ends) close_fd(fd);
  };
  const Stdio* streams[3] = {&cmd.in, &cmd.out, &cmd.err};
  int* parent_ends[3] = {&child.in_, &child.out_, &child.err_};
  for (int target = 0; target < 3; ++target) {
    const Stdio& s = *streams[target];
    ChildPlan::Slot& slot = plan.slots[static_cast<std::size_t>(target)];
    switch (s.kind) {
      case Stdio::Kind::Inherit: slot.keep = true; break;
      case Stdio::Kind::Null: slot.null_flags = target == 0 ? O_RDONLY : O_WRONLY; break;
      case Stdio::Kind::Fd: slot.source = s.fd; break;
      case Stdio::Kind::Pipe: {
        int p[2];
        if (::pipe2(p, O_CLOEXEC) != 0) {
          const int code = errno;
          close_child_ends();
          return err(sys_error("cannot create pipe for", child.program_, code));
        }
        *parent_ends[target] = target == 0 ? p[1] : p[0];
        child_ends[static_cast<std::size_t>(target)] = target == 0 ? p[0] : p[1];
        slot.source = child_ends[static_cast<std::size_t>(target)];
        break;
      }
    }
  }
  for (std::size_t i = 0; i < cmd.pass_fds.size(); ++i) plan.slots[3 + i].source = cmd.pass_fds[i];
  if (cmd.cwd) plan.cwd = cmd.cwd->c_str();

  std::vector<std::string> argv_text;
  argv_text.push_back(child.program_);
  argv_text.insert(argv_text.end(), cmd.args.begin(), cmd.args.end());
  for (auto& a : argv_text) plan.argv.push_back(a.data());
  plan.argv.push_back(nullptr);
  std::vector<std::string> env_text = child_environment(cmd.env);
  for (auto& e : env_text) plan.envp.push_back(e.data());
  plan.envp.push_back(nullptr);
  plan.candidates = program_candidates(child.program_);

  int report[2];
  if (::pipe2(report, O_CLOEXEC) != 0) {
    const int code = errno;
    close_child_ends();
    return err(sys_error("cannot create pipe for", child.program_, code));
  }
  plan.report_fd = report[1];
  const pid_t pid = forker->fork_child(plan);
  close_child_ends();
  if (pid < 0) {
    ::close(report[0]);
    return err(sys_error("cannot start", child.program_, -pid));
  }
  child.pid_ = pid;
  // The write end closes at exec: end of stream means the program runs.
  int code = 0;
  ssize_t got = 0;
  do {
    got = ::read(report[0], &code, sizeof code);
  } while (got < 0 && errno == EINTR);
  ::close(report[0]);
  // The child listed its group; reaping it takes the group off the list.
  if (plan.group_notes >= 0) child.notes_ = plan.group_notes;
  if (got == static_cast<ssize_t>(sizeof code)) {
    (void)child.wait();
    return err(sys_error("cannot start", child.program_, code));
  }
  return child;
}

pid_t group_watchdog() {
  Forker* f = Forker::existing();
  return f != nullptr ? f->watchdog() : -1;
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
  notes_ = std::exchange(other.notes_, -1);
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
    mark_reaped();
  }
  pid_ = -1;
  reaped_ = true;
}

void Child::mark_reaped() {
  reaped_ = true;
  note_group(notes_, -1, pid_);
  notes_ = -1;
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
      mark_reaped();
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
