#include "tvrl_renderd/chrome.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <system_error>

#include "tvrl_base/fs.hpp"
#include "tvrl_base/utf8.hpp"

namespace tvrl_renderd::chrome {

namespace {

namespace fs = std::filesystem;
using tvrl_base::err;

constexpr std::size_t kTailBytes = 6000;

std::string system_text(int code) {
  return std::string(std::strerror(code)) + " (os error " + std::to_string(code) + ")";
}

constexpr std::string_view kProfilePrefix = "tvrl-render-";

// Where profiles are made: TVRL_RENDER_WORK whatever its value, else the temporary folder.
fs::path profiles_folder() {
  if (const char* work = std::getenv("TVRL_RENDER_WORK")) return fs::path(work);
  std::error_code ec;
  fs::path tmp = fs::temp_directory_path(ec);
  if (ec) tmp = "/tmp";
  return tmp;
}

fs::path profile_path() {
  const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
  const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(since_epoch).count();
  const std::string name =
      std::string(kProfilePrefix) + std::to_string(::getpid()) + "-" + std::to_string(nanos < 0 ? 0 : nanos);
  return profiles_folder() / name;
}

// The full browser's single-instance socket, made in its temporary folder:
// "/org.chromium.Chromium.XXXXXX/SingletonSocket" after the folder's path,
// the whole within a socket address (sun_path, its NUL included).
constexpr std::size_t kSocketTail = 45;
constexpr std::size_t kSocketPathMax = sizeof(sockaddr_un::sun_path) - 1;

// Whether the browser's temporary files can go inside its profile, and so
// with it however the browser ends: where its socket's path fits there.
bool temporary_within(const fs::path& profile) {
  return profile.is_absolute() && profile.native().size() + kSocketTail <= kSocketPathMax;
}

std::string cdp_text(const RenderError& e) {
  const auto* cdp = e.get<tvrl_renderd::error::Cdp>();
  return cdp != nullptr ? cdp->text : e.display();
}

void remove_tree(const fs::path& p) {
  std::error_code ec;
  fs::remove_all(p, ec);
}

bool all_digits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

bool all_alnum(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
  });
}

// The folder the full browser makes with mkdtemp for its single-instance socket.
bool singleton_folder_name(std::string_view name) {
  for (std::string_view prefix :
       {std::string_view("org.chromium.Chromium."), std::string_view("com.google.Chrome.")}) {
    if (name.size() == prefix.size() + 6 && name.substr(0, prefix.size()) == prefix &&
        all_alnum(name.substr(prefix.size()))) {
      return true;
    }
  }
  return false;
}

// A folder of this user, itself no link.
bool own_folder(const fs::path& p) {
  struct stat st {};
  return ::lstat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == ::geteuid();
}

// Removes the socket folder the profile's "SingletonSocket" link names, only
// while it is one the browser made: so named, this user's, and holding nothing
// but the socket and its cookie. A browser killed leaves it in TMPDIR.
void remove_singleton_folder(const fs::path& profile) {
  std::error_code ec;
  const fs::path socket = fs::read_symlink(profile / "SingletonSocket", ec);
  if (ec || !socket.is_absolute() || socket.filename() != "SingletonSocket") return;
  const fs::path folder = socket.parent_path();
  if (!singleton_folder_name(folder.filename().native()) || !own_folder(folder)) return;
  std::vector<fs::path> entries;
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().native();
    if (name != "SingletonSocket" && name != "SingletonCookie") return;
    entries.push_back(it->path());
  }
  if (ec) return;
  for (const fs::path& e : entries) (void)::unlink(e.c_str());
  (void)::rmdir(folder.c_str());
}

bool running(pid_t pid) { return pid == ::getpid() || ::kill(pid, 0) == 0 || errno == EPERM; }

}  // namespace

std::optional<pid_t> profile_owner(std::string_view name) {
  if (name.substr(0, kProfilePrefix.size()) != kProfilePrefix) return std::nullopt;
  name.remove_prefix(kProfilePrefix.size());
  const std::size_t dash = name.find('-');
  if (dash == std::string_view::npos || !all_digits(name.substr(0, dash)) ||
      !all_digits(name.substr(dash + 1))) {
    return std::nullopt;
  }
  pid_t pid = 0;
  const auto [end, ec] = std::from_chars(name.data(), name.data() + dash, pid);
  if (ec != std::errc() || end != name.data() + dash || pid <= 0) return std::nullopt;
  return pid;
}

void remove_ended_profiles() {
  const fs::path folder = profiles_folder();
  std::error_code ec;
  std::vector<fs::path> ended;
  for (fs::directory_iterator it(folder.empty() ? fs::path(".") : folder, ec), end; !ec && it != end;
       it.increment(ec)) {
    const auto owner = profile_owner(it->path().filename().native());
    if (owner && !running(*owner) && own_folder(it->path())) ended.push_back(it->path());
  }
  for (const fs::path& profile : ended) {
    remove_singleton_folder(profile);
    remove_tree(profile);
  }
}

bool headless_shell(const fs::path& executable) {
  const std::string name = executable.filename().native();
  return name.find("headless-shell") != std::string::npos || name.find("headless_shell") != std::string::npos;
}

std::vector<std::string> browser_args(const fs::path& profile_dir, bool in_sandbox, bool as_root,
                                      bool shell) {
  std::vector<std::string> args;
  if (in_sandbox || as_root) args.emplace_back("--no-sandbox");
  // The headless shell is headless already and has no other mode.
  if (!shell) args.emplace_back("--headless=new");
  for (const char* a :
       {"--remote-debugging-pipe", "--disable-background-timer-throttling",
        "--disable-renderer-backgrounding", "--no-first-run", "--no-default-browser-check",
        "--disable-extensions", "--no-proxy-server", "--hide-scrollbars", "--window-size=1920,1080",
        "--force-device-scale-factor=1", "--disable-background-networking", "--disable-component-update",
        "--disable-sync", "--disable-crash-reporter", "--disable-breakpad",
        // A frame is rastered whole: a tile redrawn only where the
        // last frame differed can keep edge pixels of that frame,
        // so the bytes of a frame would depend on the one before.
        "--disable-partial-raster",
        "--disable-features=GatherProcessRequirementMetrics,"
        "MachPortRendezvousValidatePeerRequirements"}) {
    args.emplace_back(a);
  }
  args.push_back("--user-data-dir=" + profile_dir.native());
  args.emplace_back("about:blank");
  return args;
}

std::string log_tail(const fs::path& log_path) {
  const int fd = ::open(log_path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return "";
  struct stat st {};
  std::string out;
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
    const auto size = static_cast<std::size_t>(st.st_size);
    const std::size_t start = size > kTailBytes ? size - kTailBytes : 0;
    out.resize(size - start);
    std::size_t done = 0;
    while (done < out.size()) {
      const ssize_t n = ::pread(fd, out.data() + done, out.size() - done,
                                static_cast<off_t>(start + done));
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      done += static_cast<std::size_t>(n);
    }
    out.resize(done);
  }
  ::close(fd);
  return tvrl_base::sanitize_utf8(out);
}

Result<fs::path, RenderError> Chrome::executable(const std::optional<fs::path>& hint) {
  if (hint) return *hint;
  if (const char* env = std::getenv("TVRL_CHROME")) return fs::path(env);
  for (const char* candidate :
       {"/Applications/Google Chrome.app/Contents/MacOS/Google Chrome",
        "C:\\Program Files\\Google\\Chrome\\Application\\chrome.exe",
        "/usr/lib/chromium/chromium-headless-shell", "/usr/bin/chromium-headless-shell", "/usr/bin/chromium",
        "/usr/bin/google-chrome"}) {
    std::error_code ec;
    if (fs::is_regular_file(candidate, ec)) return fs::path(candidate);
  }
  return err(RenderError::chromium("Chrome not found; set TVRL_CHROME"));
}

Result<Chrome, RenderError> Chrome::launch(const fs::path& executable, const LaunchOptions& options) {
  auto chrome = start(executable);
  if (!chrome) return chrome;
  if (auto ready = chrome->wait_ready(options.ready_timeout); !ready) {
    const std::string tail = log_tail(chrome->log_path());
    return err(RenderError::with_chrome_log(std::move(ready).error(), tail));
  }
  return chrome;
}

Result<Chrome, RenderError> Chrome::start(const fs::path& executable) {
  const fs::path profile = profile_path();
  remove_tree(profile);
  // The folder is private: another local user must not plant a
  // DevToolsActivePort there or read the log.
  std::error_code ec;
  if (profile.has_parent_path()) fs::create_directories(profile.parent_path(), ec);
  if (::mkdir(profile.c_str(), 0700) != 0) {
    return err(RenderError::io(profile, std::error_code(errno, std::generic_category())));
  }
  const fs::path log = profile / "chrome.log";
  // One descriptor serves standard output and standard error, so both share one offset.
  const int log_fd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (log_fd < 0) {
    const std::error_code open_error(errno, std::generic_category());
    remove_tree(profile);
    return err(RenderError::io(log, open_error));
  }

  int browser_in = -1;
  int browser_out = -1;
  auto pipe = devtools_pipe::Pipe::create(browser_in, browser_out);
  if (!pipe) {
    ::close(log_fd);
    remove_tree(profile);
    return err(RenderError::chromium("DevTools pipe: " + cdp_text(pipe.error())));
  }

  tvrl_base::Command cmd;
  cmd.program = executable;
  cmd.args = browser_args(profile, std::getenv("APP_SANDBOX_CONTAINER_ID") != nullptr, ::geteuid() == 0,
                          headless_shell(executable));
  cmd.own_process_group = true;
  // A kill leaves what the browser had not removed of its temporary files; inside the profile
  // they go with it. Where the socket's path would not fit, they stay in the temporary folder.
  if (temporary_within(profile)) cmd.env.emplace_back("TMPDIR", profile.native());
  cmd.in = tvrl_base::Stdio::inherit();
  cmd.out = tvrl_base::Stdio::file(log_fd);
  cmd.err = tvrl_base::Stdio::file(log_fd);
  cmd.pass_fds = {browser_in, browser_out};
  auto child = tvrl_base::Child::spawn(cmd);
  ::close(log_fd);
  ::close(browser_in);
  ::close(browser_out);
  if (!child) {
    remove_tree(profile);
    return err(RenderError::chromium("spawn " + tvrl_base::sanitize_utf8(executable.native()) + ": " +
                                     system_text(child.error().code)));
  }
  Chrome chrome(profile, log, std::move(*child), std::move(*pipe));
  // The first answer shows DevTools is up; id 0 is never used by the client.
  // The pipe is empty, so the request fits at once; a browser gone already
  // shows in the wait.
  (void)chrome.pipe_.send(R"({"id":0,"method":"Browser.getVersion","params":{}})",
                          std::chrono::milliseconds(1000));
  return chrome;
}

Result<void, RenderError> Chrome::wait_ready(std::chrono::milliseconds timeout) {
  if (ready_) return {};
  if (failed_) return err(*failed_);
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  auto answered = [&]() -> Result<void, RenderError> {
    for (;;) {
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      auto message = pipe_.recv(std::max(left, std::chrono::milliseconds::zero()));
      if (!message) return err(std::move(message).error());
      if (message->rfind(R"({"id":0,)", 0) == 0) return {};
    }
  }();
  if (answered) {
    ready_ = true;
    return {};
  }
  const bool closed = cdp_text(answered.error()) == "DevTools pipe closed";
  failed_ = RenderError::chromium(closed ? "DevTools pipe closed" : "DevTools pipe timeout");
  // Reaped when dropped: until then its group cannot be another's.
  interrupt();
  return err(*failed_);
}

Chrome::Chrome(fs::path profile, fs::path log, tvrl_base::Child child, devtools_pipe::Pipe pipe)
    : profile_dir_(std::move(profile)), log_path_(std::move(log)), child_(std::move(child)), pipe_(std::move(pipe)) {}

Chrome::Chrome(Chrome&& other) noexcept
    : profile_dir_(std::move(other.profile_dir_)),
      log_path_(std::move(other.log_path_)),
      child_(std::move(other.child_)),
      pipe_(std::move(other.pipe_)),
      ready_(other.ready_),
      failed_(std::move(other.failed_)) {
  other.child_.reset();
}

Chrome& Chrome::operator=(Chrome&& other) noexcept {
  if (this == &other) return *this;
  stop();
  profile_dir_ = std::move(other.profile_dir_);
  log_path_ = std::move(other.log_path_);
  child_ = std::move(other.child_);
  other.child_.reset();
  pipe_ = std::move(other.pipe_);
  ready_ = other.ready_;
  failed_ = std::move(other.failed_);
  return *this;
}

Chrome::~Chrome() { stop(); }

void Chrome::interrupt() const {
  if (child_) (void)::kill(-child_->pid(), SIGKILL);
}

void Chrome::stop() {
  if (!child_) return;
  // The browser leads its own group: its zygote and renderers go with it. A
  // group that is already gone is no failure.
  if (::kill(-child_->pid(), SIGKILL) != 0 && errno != ESRCH) {
    const std::string text = system_text(errno);
    std::cerr << "failed to kill Chromium: " << text << "\n";
  }
  (void)child_->wait();
  child_.reset();
  remove_singleton_folder(profile_dir_);
  std::error_code ec;
  fs::remove_all(profile_dir_, ec);
  if (ec) std::cerr << "failed to remove Chromium profile: " << ec.message() << "\n";
}

}  // namespace tvrl_renderd::chrome
