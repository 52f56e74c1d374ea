/*
 * Guards a project folder with a JSON file named "lock" that records the holder's pid, boot, host
 * and start time. acquire() opens the folder, judges a lock found there, removes it if stale and
 * then creates its own under an exclusive name. The FileLock it returns owns the open folder
 * handle, so the lock can be removed even after the folder was renamed. A process-wide table of
 * held folders, keyed by device and inode, tells a live lock of this process from a left-over with
 * the same pid. The table is updated through the handle, so counting has to come before closing.
 */
#include "tvrl_project/lock.hpp"

#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>
#include <cerrno>
#include <compare>
#include <cstdio>
#include <cstring>
#include <map>
#include <mutex>
#include <vector>

#include "tvrl_base/decimal.hpp"
#include "tvrl_base/fd.hpp"
#include "tvrl_base/fs.hpp"
#include "tvrl_base/json.hpp"
#include "tvrl_base/process.hpp"
#include "tvrl_base/unicode.hpp"
#include "tvrl_base/utf8.hpp"

namespace tvrl_project::lock {

namespace fs = std::filesystem;
namespace chr = std::chrono;
using error::ProjectError;
using tvrl_base::err;
using tvrl_base::Result;

namespace {

// The whole text; the error is the system's text.
Result<void, std::string> write_all(int fd, std::string_view bytes) {
  auto written = tvrl_base::write_all(fd, bytes);
  if (!written) return err(std::string(std::strerror(written.error().code)));
  return {};
}

// The old way, for file systems without hard links: exclusive creation, then
// the write (a crash in between leaves an empty lock).
Result<void, ProjectError> create_in_place(const fs::path& path, std::string_view text) {
  // O_EXCL makes the open fail with EEXIST if another process got the name first.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
  if (fd < 0) {
    if (errno == EEXIST) return err(ProjectError::locked(path, "created concurrently"));
    return err(ProjectError::io(path, errno));
  }
  auto written = write_all(fd, text);
  const int close_rc = ::close(fd);
  // A failed close can be the first sign of a failed write, but an earlier error is kept.
  if (written && close_rc != 0) written = err(std::string(std::strerror(errno)));
  if (!written) {
    // A half-written lock would block the project for good: take it away again.
    ::unlink(path.c_str());
    return err(ProjectError::invalid(path, written.error()));
  }
  return {};
}

// Writes the whole lock to a temporary file beside it and links that to the
// lock name, so the lock appears complete or not at all; link(2) fails when
// the name exists, which keeps creation exclusive.
Result<void, ProjectError> create_lock_file(const fs::path& path, std::string_view text,
                                            const LockHost& host) {
  // link(2) can't cross file systems, so the temporary file has to be in the same folder. For
  // "lock" the template is ".lock.tmp-XXXXXX".
  std::string tmpl = (path.parent_path() / ("." + path.filename().string() + ".tmp-XXXXXX")).string();
  // mkostemp replaces the X's in place, so it needs a writable buffer with its own terminator.
  std::vector<char> name(tmpl.begin(), tmpl.end());
  name.push_back('\0');
  const int fd = ::mkostemp(name.data(), O_CLOEXEC);
  if (fd < 0) return err(ProjectError::io(path, errno));
  const fs::path tmp(name.data());
  auto written = write_all(fd, text);
  // mkostemp creates the file with mode 0600; 0644 lets other users read who holds the lock.
  if (written && ::fchmod(fd, 0644) != 0) written = err(std::string(std::strerror(errno)));
  // The content must reach the disk before the lock name exists, or a crash could leave the name
  // on an incomplete file.
  if (written && ::fsync(fd) != 0) written = err(std::string(std::strerror(errno)));
  const int close_rc = ::close(fd);
  if (written && close_rc != 0) written = err(std::string(std::strerror(errno)));
  if (!written) {
    ::unlink(tmp.c_str());
    return err(ProjectError::invalid(path, written.error()));
  }
  if (host.before_link_for_testing) host.before_link_for_testing(tmp);
  const int linked = ::link(tmp.c_str(), path.c_str());
  // Saved at once, because the unlink that follows may overwrite errno. The temporary name goes in
  // either case; after a successful link the content lives on under the lock name.
  const int code = errno;
  ::unlink(tmp.c_str());
  if (linked == 0) return {};
  if (code == EEXIST) return err(ProjectError::locked(path, "created concurrently"));
  // These codes stand for a file system or kernel that refuses hard links, so the exclusive open
  // takes over.
  if (code == EPERM || code == ENOTSUP || code == ENOSYS) return create_in_place(path, text);
  return err(ProjectError::io(path, code));
}

// sysctl is in /usr/sbin, which a user's PATH on Debian leaves out; PATH only without it.
Result<std::string, ProjectError> boot_query() {
  for (const char* program : {"/usr/sbin/sysctl", "/sbin/sysctl"}) {
    std::error_code ec;
    // The first program found decides: if it fails, its error is returned and the next path isn't
    // tried.
    if (fs::is_regular_file(program, ec)) return command_text(program, {"-n", "kernel.random.boot_id"});
  }
  return command_text("sysctl", {"-n", "kernel.random.boot_id"});
}

// Device and inode identify a folder whatever its path is now, so a rename keeps the identity and
// a copy gets a new one. The ordering lets it serve as a map key.
struct FolderId {
  dev_t dev;
  ino_t ino;
  auto operator<=>(const FolderId&) const = default;
};

std::optional<FolderId> folder_id(int fd) {
  struct stat st {};
  if (fd < 0 || ::fstat(fd, &st) != 0) return std::nullopt;
  return FolderId{st.st_dev, st.st_ino};
}

// The folders whose lock an armed FileLock of this process holds, with their
// handle counts. Never destroyed: handles may be dropped during exit.
struct HeldFolders {
  std::mutex mutex;
  std::map<FolderId, int> count;
};
// The static pointer is set once, even with several threads, and the object is left allocated on
// purpose.
HeldFolders& held_folders() {
  static auto* held = new HeldFolders;
  return *held;
}

// Adds delta to the folder's handle count. The descriptor must still be open, since the key comes
// from fstat; if that fails, nothing is counted.
void count_held(int fd, int delta) {
  const auto id = folder_id(fd);
  if (!id) return;
  HeldFolders& held = held_folders();
  std::lock_guard<std::mutex> guard(held.mutex);
  // A missing entry starts at 0, so the first +1 gives 1. Entries that fall to 0 are erased, which
  // lets held_here() test for mere presence.
  const int n = (held.count[*id] += delta);
  if (n <= 0) held.count.erase(*id);
}

// A folder that can't be identified counts as not held.
bool held_here(int fd) {
  const auto id = folder_id(fd);
  if (!id) return false;
  HeldFolders& held = held_folders();
  std::lock_guard<std::mutex> guard(held.mutex);
  return held.count.count(*id) != 0;
}

// Closes the folder unless released.
struct FolderFd {
  // -1 means that nothing is owned; acquire() sets it back to -1 when the FileLock takes the
  // handle over.
  int fd = -1;
  FolderFd() = default;
  // A copy would close the same descriptor twice.
  FolderFd(const FolderFd&) = delete;
  FolderFd& operator=(const FolderFd&) = delete;
  ~FolderFd() {
    if (fd >= 0) ::close(fd);
  }
};

}  // namespace

// Binds the queries acquire() needs to the real machine. They are replaceable callables, so a
// caller can pass a host with other answers; the testing hook stays unset here.
LockHost LockHost::system() {
  LockHost h;
  h.hostname = [] { return command_text("hostname", {}); };
  h.boot_id = boot_query;
  h.pid = [] { return static_cast<std::uint32_t>(::getpid()); };
  h.now = model::now_utc;
  // Signal 0 delivers nothing and just checks the pid. EPERM means that the process exists but
  // belongs to someone else, so it counts as alive.
  h.alive = [](std::int32_t pid) { return ::kill(pid, 0) == 0 || errno == EPERM; };
  return h;
}

// Runs a program and returns its output with the white space trimmed at both ends. Failure to
// start, time-out, bad exit and output that isn't UTF-8 each become a hardware error naming the
// program.
Result<std::string, ProjectError> command_text(std::string_view program, const std::vector<std::string>& args,
                                               chr::nanoseconds timeout) {
  tvrl_base::Command cmd;
  cmd.program = std::string(program);
  cmd.args = args;
  // A stuck helper must not hang the caller: its whole group dies at the time-out.
  cmd.own_process_group = true;
  tvrl_base::RunOptions options;
  options.timeout = timeout;
  auto run = tvrl_base::run(std::move(cmd), options);
  if (!run) {
    return err(ProjectError::hardware(std::string(program) + ": " + std::strerror(run.error().code) +
                                      " (os error " + std::to_string(run.error().code) + ")"));
  }
  // Tested before the exit status, so that a helper killed at the limit is reported as a time-out
  // and not as a bad exit.
  if (run->timed_out) {
    const auto ms = chr::duration_cast<chr::milliseconds>(timeout).count();
    // Whole seconds are shown as such: 2000 ms reads "2 s", 1500 ms reads "1500 ms".
    const std::string limit = ms % 1000 == 0 ? std::to_string(ms / 1000) + " s" : std::to_string(ms) + " ms";
    return err(ProjectError::hardware(std::string(program) + " timed out after " + limit));
  }
  if (!run->status.success()) {
    return err(ProjectError::hardware(std::string(program) + " exited " + run->status.describe()));
  }
  if (!tvrl_base::is_valid_utf8(run->out)) {
    return err(ProjectError::hardware(std::string(program) + ": output is not valid UTF-8"));
  }
  return std::string(tvrl_base::trim_utf8(run->out));
}

// Takes the number after the first "sec =": "{ sec = 1700000000, usec = 5 }" gives 1700000000.
// Text without that mark, such as a Linux boot id, gives nothing.
std::optional<std::uint64_t> boot_seconds(std::string_view text) {
  const auto at = text.find("sec =");
  if (at == std::string_view::npos) return std::nullopt;
  std::size_t i = at + 5;
  // Skip white space (ASCII or any Unicode White_Space).
  while (i < text.size()) {
    std::size_t next = i;
    const char32_t c = tvrl_base::next_code_point(text, next);
    if (!tvrl_base::is_white_space(c)) break;
    i = next;
  }
  const std::size_t start = i;
  while (i < text.size() && text[i] >= '0' && text[i] <= '9') ++i;
  return tvrl_base::decimal<std::uint64_t>(text.substr(start, i - start), tvrl_base::Sign::None);
}

// An unknown boot on either side counts as the same one, so acquire() then goes by the pid. If
// both texts hold seconds, these alone are compared and a differing usec doesn't matter; otherwise
// the whole texts must match.
bool same_boot(std::optional<std::string_view> stored, std::optional<std::string_view> current) {
  if (!stored || !current) return true;
  const auto a = boot_seconds(*stored);
  const auto b = boot_seconds(*current);
  if (a && b) return *a == *b;
  return *stored == *current;
}

Result<FileLock, ProjectError> acquire(const fs::path& folder) { return acquire(folder, LockHost::system()); }

Result<FileLock, ProjectError> acquire(const fs::path& folder, const LockHost& host) {
  const fs::path path = folder / "lock";
  FolderFd dir;
  // The handle serves twice: held_here() identifies the folder by it, and on success the FileLock
  // keeps it. On an early return FolderFd closes it.
  dir.fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir.fd < 0) return err(ProjectError::io(path, errno));

  auto existing = tvrl_base::read_file(path);
  // ENOENT is the normal case of an unlocked project and leads straight to creation.
  if (!existing && existing.error().code != ENOENT) {
    if (existing.error().code == 0) return err(ProjectError::io_other(path, existing.error().message));
    return err(ProjectError::io(path, existing.error().code));
  }
  if (existing) {
    auto info = model::parse_lock_info(*existing);
    // A lock that can't be read is left in place and stops the call, since its holder is unknown.
    if (!info) return err(ProjectError::invalid(path, "bad lock JSON: " + info.error()));
    auto current_host = host.hostname();
    if (!current_host) return err(std::move(current_host).error());
    auto current_boot = host.boot_id();
    if (!current_boot) return err(std::move(current_boot).error());

    // Stays true for another host or another boot, where the stored pid says nothing about
    // processes running here.
    bool foreign = true;
    std::optional<std::string_view> stored_boot;
    if (info->boot_id) stored_boot = *info->boot_id;
    if (info->host == *current_host && same_boot(stored_boot, std::string_view(*current_boot))) {
      foreign = false;
      // A pid above 2147483647 turns negative here. The test for pid >= 1 below keeps such values
      // and 0 from kill(), where they would address process groups.
      const auto pid = static_cast<std::int32_t>(info->pid);
      // This process's own lock is stale once no handle of it holds the folder
      // (the project was dropped after its folder moved away, or this is a copy).
      const bool orphan = info->pid == host.pid() && !held_here(dir.fd);
      if (pid >= 1 && host.alive(pid) && !orphan) {
        return err(ProjectError::locked(path, "pid " + std::to_string(pid) + " is running"));
      }
    }
    const auto age = host.now() - info->started_at;
    // This also applies to a local lock whose process is gone, so a clock set back makes the call
    // fail.
    if (age < chr::nanoseconds::zero()) return err(ProjectError::invalid(path, "lock starts in the future"));
    // A foreign holder can't be checked, so age decides: up to 86399 whole seconds the lock counts
    // as held, from 86400 (one day) it may be taken over. A local lock that got this far is taken
    // over at any age.
    if (foreign && chr::floor<chr::seconds>(age) < chr::seconds{86400}) {
      return err(ProjectError::locked(path, "held on another host"));
    }
    // Narrow the take-over race: remove only what was judged.
    auto again = tvrl_base::read_file(path);
    if (!again || *again != *existing) return err(ProjectError::locked(path, "created concurrently"));
    // ENOENT means that someone else removed it meanwhile; the exclusive creation below settles
    // who wins.
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) return err(ProjectError::io(path, errno));
  }

  model::LockInfo mine;
  mine.pid = host.pid();
  // Asked for here as well, because the branch above runs only when a lock was found.
  auto boot = host.boot_id();
  if (!boot) return err(std::move(boot).error());
  auto name = host.hostname();
  if (!name) return err(std::move(name).error());
  mine.boot_id = std::move(*boot);
  mine.host = std::move(*name);
  mine.started_at = host.now();
  mine.app_version = std::string(model::kAppVersion);

  auto created = create_lock_file(path, tvrl_base::json::pretty(model::to_json(mine)), host);
  if (!created) return err(std::move(created).error());
  FileLock held(path, true);
  held.dir_fd_ = dir.fd;
  // Ownership has passed to the FileLock; without this both would close the descriptor.
  dir.fd = -1;
  count_held(held.dir_fd_, 1);
  return held;
}

// Takes over the lock and the folder handle. The held count stays as it is, because one armed
// object replaces another, and the disarmed source won't remove the lock file.
FileLock::FileLock(FileLock&& other) noexcept
    : path_(std::move(other.path_)), armed_(other.armed_), dir_fd_(other.dir_fd_) {
  other.armed_ = false;
  other.dir_fd_ = -1;
}

FileLock& FileLock::operator=(FileLock&& other) noexcept {
  if (this != &other) {
    // The lock held so far must be released first, or its file, handle and count would be left
    // behind.
    drop();
    path_ = std::move(other.path_);
    armed_ = other.armed_;
    dir_fd_ = other.dir_fd_;
    other.armed_ = false;
    other.dir_fd_ = -1;
  }
  return *this;
}

FileLock::~FileLock() { drop(); }

// Going through the folder handle reaches the lock wherever the folder has been moved; the stored
// path serves when there is no handle.
int FileLock::unlink_lock() const {
  if (dir_fd_ >= 0) return ::unlinkat(dir_fd_, "lock", 0);
  return ::unlink(path_.c_str());
}

// Must run while dir_fd_ is open, as count_held() reads the folder's identity from it. Clearing
// armed_ keeps a second call from lowering the count again.
void FileLock::forget_folder() {
  if (armed_) count_held(dir_fd_, -1);
  armed_ = false;
}

// Lowers the count, removes the file, then closes the handle that both steps use. It runs from the
// destructor, which can't return an error, so a failure goes to stderr. A second call does
// nothing.
void FileLock::drop() {
  if (armed_) {
    forget_folder();
    if (unlink_lock() != 0) {
      const int code = errno;
      std::fprintf(stderr, "failed to release project lock %s: %s (os error %d)\n",
                   tvrl_base::sanitize_utf8(path_.native()).c_str(), std::strerror(code), code);
    }
  }
  if (dir_fd_ >= 0) ::close(dir_fd_);
  dir_fd_ = -1;
}

// Unlike drop(), this reports a failure and then stays armed, so the destructor tries again. On
// success the folder handle stays open, and folder_identity() and is_folder() keep working.
Result<void, ProjectError> FileLock::release_in_place() {
  if (unlink_lock() != 0) return err(ProjectError::io(path_, errno));
  forget_folder();
  return {};
}

std::optional<FolderIdentity> FileLock::folder_identity() const {
  const auto mine = folder_id(dir_fd_);
  if (!mine) return std::nullopt;
  return FolderIdentity{static_cast<std::uint64_t>(mine->dev), static_cast<std::uint64_t>(mine->ino)};
}

// Tells whether the path now leads to the folder that was locked, following symbolic links. After
// a move, the old path gives false, even if a new folder stands there.
bool FileLock::is_folder(const fs::path& folder) const {
  const auto mine = folder_id(dir_fd_);
  struct stat st {};
  if (!mine || ::stat(folder.c_str(), &st) != 0) return false;
  return mine->dev == st.st_dev && mine->ino == st.st_ino;
}

}  // namespace tvrl_project::lock
