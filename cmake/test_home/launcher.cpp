// Runs one test in folders of its own and ends whatever it started:
//   tvrl_test_home <build folder> <test name> <program> [argument...]
// The test gets fresh folders: HOME, XDG_DATA_HOME, XDG_CONFIG_HOME,
// XDG_CACHE_HOME and XDG_STATE_HOME in "<build folder>/test-homes/<test name>",
// TMPDIR as "tvrl-<8 hex digits>" (named after the build folder and the test)
// in the system's temporary folder (TMPDIR, else /tmp): a short path, as the
// sockets a browser makes in TMPDIR need (108 bytes at most). The same test
// finds and replaces the folders its last run kept.
//
// When the test ends, every process it left is killed (this launcher is their
// subreaper, so none escapes by leaving its parent or its group). A test that
// left anything in HOME fails. The folders are removed when the test passed
// (with TVRL_TEST_HOME_ANY_STATUS set, for a test CTest judges by its output:
// whenever HOME was left empty) and kept for inspection when it failed. Killed
// itself (CTest's time-out), the launcher's guardian child still ends the
// test's processes. The exit status is the test's; a test ended by a signal
// ends this launcher by the same signal.
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <system_error>
#include <vector>

namespace {

namespace fs = std::filesystem;

// Lines starting so fail the test even where CTest matches its output.
constexpr const char* kFailed = "tvrl_test_home failed: ";
constexpr const char* kNote = "tvrl_test_home: ";
constexpr std::size_t kListed = 20;  // entries named of what HOME kept

// The folders of one test: `homes` holds HOME and the XDG folders.
struct Folders {
  fs::path homes;
  fs::path tmp;
  fs::path home() const { return homes / "home"; }
  std::vector<std::pair<const char*, fs::path>> env() const {
    return {{"HOME", home()},
            {"XDG_DATA_HOME", homes / "data"},
            {"XDG_CONFIG_HOME", homes / "config"},
            {"XDG_CACHE_HOME", homes / "cache"},
            {"XDG_STATE_HOME", homes / "state"},
            {"TMPDIR", tmp}};
  }
  std::string where() const { return homes.string() + " and " + tmp.string(); }
};

// A test's name as one plain file name.
std::string file_name(const std::string& test) {
  std::string out;
  for (char c : test) {
    const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                       c == '.' || c == '_' || c == '-';
    out += plain ? c : '_';
  }
  if (out.empty() || out[0] == '.') out.insert(out.begin(), '_');
  return out;
}

std::string hex8(std::uint64_t v) {
  char text[9];
  std::snprintf(text, sizeof text, "%08llx", static_cast<unsigned long long>(v & 0xffffffffull));
  return text;
}

// FNV-1a: a stable short name, not a secret.
std::uint64_t fnv1a(const std::string& s) {
  std::uint64_t h = 14695981039346656037ull;
  for (unsigned char c : s) {
    h ^= c;
    h *= 1099511628211ull;
  }
  return h;
}

fs::path system_temp() {
  const char* tmp = std::getenv("TMPDIR");
  if (tmp != nullptr && tmp[0] == '/') return tmp;
  return "/tmp";
}

// Removes the tree without following links; folders a test left unwritable are
// opened up first.
bool remove_tree(const fs::path& p) {
  std::error_code ec;
  fs::remove_all(p, ec);
  if (!ec) return true;
  for (auto it = fs::recursive_directory_iterator(p, fs::directory_options::skip_permission_denied, ec);
       !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
    std::error_code kind;
    if (it->is_directory(kind) && !it->is_symlink(kind)) ::chmod(it->path().c_str(), 0700);
  }
  ::chmod(p.c_str(), 0700);
  ec.clear();
  fs::remove_all(p, ec);
  return !ec;
}

// Makes the folder afresh. What has its name and is no folder of this user (a
// link, a file, another's) is left alone and fails the start.
std::optional<std::string> fresh(const fs::path& p) {
  struct stat st {};
  if (::lstat(p.c_str(), &st) == 0) {
    if (!S_ISDIR(st.st_mode) || st.st_uid != ::geteuid()) return p.string() + " is not this user's folder";
    if (!remove_tree(p)) return "cannot remove " + p.string();
  }
  if (::mkdir(p.c_str(), 0700) != 0) return "cannot make " + p.string() + ": " + std::strerror(errno);
  return std::nullopt;
}

std::optional<std::string> prepare(const Folders& f) {
  std::error_code ec;
  fs::create_directories(f.homes.parent_path(), ec);
  if (ec) return "cannot make " + f.homes.parent_path().string() + ": " + ec.message();
  for (const fs::path& p : {f.homes, f.tmp}) {
    if (auto failed = fresh(p)) return failed;
  }
  for (const auto& [name, path] : f.env()) {
    if (path != f.tmp && ::mkdir(path.c_str(), 0700) != 0) {
      return "cannot make " + path.string() + ": " + std::strerror(errno);
    }
  }
  return std::nullopt;
}

// What HOME holds, as paths relative to it (at most kListed + 1).
std::vector<std::string> kept_in(const fs::path& home) {
  std::vector<std::string> out;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(home, fs::directory_options::skip_permission_denied, ec);
       !ec && it != fs::recursive_directory_iterator() && out.size() <= kListed; it.increment(ec)) {
    out.push_back(it->path().lexically_relative(home).string());
  }
  return out;
}

struct Proc {
  pid_t pid = 0;
  pid_t ppid = 0;
  char state = '?';
  unsigned long long start = 0;  // clock ticks after boot
  std::string name;
};

std::optional<Proc> read_proc(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(in, line)) return std::nullopt;
  const std::size_t open = line.find('(');
  const std::size_t close = line.rfind(')');
  if (open == std::string::npos || close == std::string::npos || close < open) return std::nullopt;
  Proc p;
  p.pid = pid;
  p.name = line.substr(open + 1, close - open - 1);
  std::istringstream rest(line.substr(close + 1));
  std::string field;
  rest >> p.state >> p.ppid;
  // Fields 5 to 21, then the start time (field 22).
  for (int i = 5; i <= 21 && rest >> field; ++i) {
  }
  rest >> p.start;
  return p;
}

// The live processes below this one (zombies left out).
std::vector<Proc> descendants() {
  std::map<pid_t, std::vector<Proc>> children;
  if (DIR* d = ::opendir("/proc")) {
    while (const dirent* e = ::readdir(d)) {
      char* end = nullptr;
      const long pid = std::strtol(e->d_name, &end, 10);
      if (end == e->d_name || *end != '\0') continue;
      if (auto p = read_proc(static_cast<pid_t>(pid))) children[p->ppid].push_back(*p);
    }
    ::closedir(d);
  }
  std::vector<Proc> out;
  std::vector<pid_t> todo{::getpid()};
  while (!todo.empty()) {
    const pid_t parent = todo.back();
    todo.pop_back();
    for (const Proc& c : children[parent]) {
      if (c.state != 'Z') out.push_back(c);
      todo.push_back(c.pid);
    }
  }
  return out;
}

// SIGKILL through a descriptor of the process, and only while it is the one
// seen (same start time), so a number used again is never hit.
void kill_exactly(const Proc& p) {
  const int fd = static_cast<int>(::syscall(SYS_pidfd_open, p.pid, 0));
  if (fd < 0) return;
  const auto now = read_proc(p.pid);
  if (now && now->start == p.start) (void)::syscall(SYS_pidfd_send_signal, fd, SIGKILL, nullptr, 0);
  ::close(fd);
}

// Kills every process below this one and reaps them all.
void end_all() {
  for (;;) {
    for (const Proc& p : descendants()) kill_exactly(p);
    if (::waitpid(-1, nullptr, 0) < 0 && errno == ECHILD) return;
  }
}

struct Run {
  int status = 0;        // the test's wait status
  bool stopped = false;  // the launcher or CTest stopped the run
};

// Waits for the test, reaping orphans on the way; a SIGTERM, SIGINT or SIGHUP
// (the parent-death signal among them) stops the run.
Run wait_for(pid_t test, const sigset_t& watched) {
  Run run;
  for (;;) {
    siginfo_t info{};
    if (::sigwaitinfo(&watched, &info) < 0) continue;
    if (info.si_signo != SIGCHLD) {
      run.stopped = true;
      return run;
    }
    int status = 0;
    pid_t pid = 0;
    while ((pid = ::waitpid(-1, &status, WNOHANG)) > 0) {
      if (pid == test) {
        run.status = status;
        return run;
      }
    }
  }
}

[[noreturn]] void exec_test(const Folders& f, char** argv, const sigset_t& old_mask) {
  // An X display still finds the user's authority file.
  const char* home = std::getenv("HOME");
  if (std::getenv("XAUTHORITY") == nullptr && home != nullptr && home[0] == '/') {
    const fs::path xauth = fs::path(home) / ".Xauthority";
    std::error_code ec;
    if (fs::is_regular_file(xauth, ec)) ::setenv("XAUTHORITY", xauth.c_str(), 1);
  }
  for (const auto& [name, path] : f.env()) ::setenv(name, path.c_str(), 1);
  ::signal(SIGPIPE, SIG_DFL);
  ::sigprocmask(SIG_SETMASK, &old_mask, nullptr);
  ::execvp(argv[0], argv);
  std::fprintf(stderr, "%scannot run %s: %s\n", kFailed, argv[0], std::strerror(errno));
  std::_Exit(127);
}

// Ends this process as the status says: the same exit code, or the same signal.
[[noreturn]] void end_as(int status) {
  if (WIFSIGNALED(status)) {
    const int sig = WTERMSIG(status);
    const rlimit no_core{0, 0};
    ::setrlimit(RLIMIT_CORE, &no_core);
    ::signal(sig, SIG_DFL);
    sigset_t only;
    sigemptyset(&only);
    sigaddset(&only, sig);
    ::sigprocmask(SIG_UNBLOCK, &only, nullptr);
    ::raise(sig);
    std::_Exit(128 + sig);
  }
  std::_Exit(WIFEXITED(status) ? WEXITSTATUS(status) : 1);
}

// The guardian: the test's parent and subreaper, which outlives the launcher.
[[noreturn]] void guard(const Folders& f, const std::string& test, char** argv, pid_t launcher,
                        bool any_status) {
  ::signal(SIGPIPE, SIG_IGN);
  sigset_t watched;
  sigemptyset(&watched);
  for (int s : {SIGCHLD, SIGTERM, SIGINT, SIGHUP}) sigaddset(&watched, s);
  sigset_t old_mask;
  ::sigprocmask(SIG_BLOCK, &watched, &old_mask);
  (void)::prctl(PR_SET_CHILD_SUBREAPER, 1);
  (void)::prctl(PR_SET_PDEATHSIG, SIGTERM);
  if (::getppid() != launcher) std::_Exit(1);

  const pid_t child = ::fork();
  if (child < 0) {
    std::fprintf(stderr, "%scannot start %s: %s\n", kFailed, argv[0], std::strerror(errno));
    std::_Exit(1);
  }
  if (child == 0) exec_test(f, argv, old_mask);

  const Run run = wait_for(child, watched);
  const std::vector<Proc> left = descendants();
  end_all();
  if (run.stopped) {
    std::fprintf(stderr, "%s%s was stopped; its folders %s stay\n", kNote, test.c_str(), f.where().c_str());
    std::_Exit(1);
  }
  if (!left.empty()) {
    std::string names;
    for (const Proc& p : left) {
      names += (names.empty() ? "" : ", ") + p.name + " (" + std::to_string(p.pid) + ")";
    }
    std::fprintf(stderr, "%s%s left running, now killed: %s\n", kNote, test.c_str(), names.c_str());
  }
  int status = run.status;
  const std::vector<std::string> kept = kept_in(f.home());
  if (!kept.empty()) {
    std::string names;
    for (std::size_t i = 0; i < kept.size() && i < kListed; ++i) names += (i == 0 ? "" : ", ") + kept[i];
    if (kept.size() > kListed) names += ", ...";
    std::fprintf(stderr, "%s%s left files in its HOME %s: %s\n", kFailed, test.c_str(), f.home().c_str(),
                 names.c_str());
    if (WIFEXITED(status) && WEXITSTATUS(status) == 0) status = 1 << 8;  // exit code 1
  }
  if (kept.empty() && (any_status || (WIFEXITED(status) && WEXITSTATUS(status) == 0))) {
    for (const fs::path& p : {f.homes, f.tmp}) {
      if (!remove_tree(p)) std::fprintf(stderr, "%scannot remove %s\n", kNote, p.c_str());
    }
  } else {
    std::fprintf(stderr, "%s%s failed; its HOME and XDG folders stay in %s, its TMPDIR in %s\n", kNote,
                 test.c_str(), f.homes.c_str(), f.tmp.c_str());
  }
  end_as(status);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 4) {
    std::fprintf(stderr, "usage: tvrl_test_home <build folder> <test name> <program> [argument...]\n");
    return 2;
  }
  const std::string build = argv[1];
  const std::string test = argv[2];
  const Folders f{fs::path(build) / "test-homes" / file_name(test),
                  system_temp() / ("tvrl-" + hex8(fnv1a(build + '\0' + test)))};
  const bool any_status = std::getenv("TVRL_TEST_HOME_ANY_STATUS") != nullptr;
  ::unsetenv("TVRL_TEST_HOME_ANY_STATUS");
  if (auto failed = prepare(f)) {
    std::fprintf(stderr, "%s%s\n", kFailed, failed->c_str());
    return 1;
  }
  const pid_t launcher = ::getpid();
  const pid_t guardian = ::fork();
  if (guardian < 0) {
    std::fprintf(stderr, "%scannot fork: %s\n", kFailed, std::strerror(errno));
    return 1;
  }
  if (guardian == 0) guard(f, test, argv + 3, launcher, any_status);
  int status = 0;
  while (::waitpid(guardian, &status, 0) < 0) {
    if (errno != EINTR) return 1;
  }
  end_as(status);
}
