// The project folder's lock file: who holds the project, and whether that
// holder is still alive.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tvrl_base/result.hpp"
#include "tvrl_project/error.hpp"
#include "tvrl_project/model.hpp"

namespace tvrl_project::lock {

// A folder's device and inode.
struct FolderIdentity {
  std::uint64_t dev = 0;
  std::uint64_t ino = 0;
  bool operator==(const FolderIdentity&) const = default;
};

// What `acquire` asks of the machine; the system's by default, replaceable in tests.
struct LockHost {
  std::function<tvrl_base::Result<std::string, error::ProjectError>()> hostname;
  std::function<tvrl_base::Result<std::string, error::ProjectError>()> boot_id;
  std::function<std::uint32_t()> pid;
  std::function<model::Timestamp()> now;
  // Signal 0 succeeds or fails with EPERM.
  std::function<bool(std::int32_t pid)> alive;

  // Called with the complete temporary lock file just before it is linked to
  // the lock name; empty outside tests.
  std::function<void(const std::filesystem::path& temp)> before_link_for_testing;

  // `hostname`, `sysctl -n kernel.random.boot_id`, getpid, the system clock, kill(pid, 0).
  static LockHost system();
};

// The held lock. A lock from `acquire` keeps its project folder open and
// removes "lock" inside that folder, wherever the folder has been moved since;
// dropping an armed handle removes the file.
class FileLock {
 public:
  FileLock(std::filesystem::path path, bool armed) : path_(std::move(path)), armed_(armed) {}
  FileLock(FileLock&& other) noexcept;
  FileLock& operator=(FileLock&& other) noexcept;
  FileLock(const FileLock&) = delete;
  FileLock& operator=(const FileLock&) = delete;
  ~FileLock();

  // The lock's path when it was taken.
  const std::filesystem::path& path() const { return path_; }
  bool armed() const { return armed_; }
  // Removes the lock file now; on success the handle is disarmed.
  tvrl_base::Result<void, error::ProjectError> release_in_place();
  // Whether the folder is the very folder (device and inode) this lock was
  // taken in. False for a handle made without `acquire`.
  bool is_folder(const std::filesystem::path& folder) const;
  // The device and inode of that folder; none for a handle made without `acquire`.
  std::optional<FolderIdentity> folder_identity() const;

 private:
  friend tvrl_base::Result<FileLock, error::ProjectError> acquire(const std::filesystem::path& folder,
                                                                  const LockHost& host);
  void drop();
  void forget_folder();
  int unlink_lock() const;
  std::filesystem::path path_;
  bool armed_ = false;
  int dir_fd_ = -1;  // the project folder, owned
};

// Takes the folder's lock. A lock naming this process (same host, boot and
// pid) counts as held only while an armed FileLock of this process holds that
// same folder; otherwise its handle is gone and the lock is stale.
tvrl_base::Result<FileLock, error::ProjectError> acquire(const std::filesystem::path& folder);
tvrl_base::Result<FileLock, error::ProjectError> acquire(const std::filesystem::path& folder,
                                                         const LockHost& host);

// How long a helper program (hostname, sysctl) may run.
inline constexpr std::chrono::seconds kHelperTimeout{5};

// Runs a program found on PATH in its own process group and answers its
// trimmed standard output, or Hardware (also when it runs past the time-out;
// the group is then killed).
tvrl_base::Result<std::string, error::ProjectError> command_text(std::string_view program,
                                                                 const std::vector<std::string>& args,
                                                                 std::chrono::nanoseconds timeout = kHelperTimeout);

// The whole seconds after the first "sec =" of a boot text, or nothing.
std::optional<std::uint64_t> boot_seconds(std::string_view text);
// Absent on either side: yes; both with seconds: equal seconds; else equal texts.
bool same_boot(std::optional<std::string_view> stored, std::optional<std::string_view> current);

}  // namespace tvrl_project::lock
