/*
 * Gives the calling thread a private mount namespace, mounts tmpfs in it and fills file systems
 * up. The TmpfsMount constructor goes through mount_refusal first, so it mounts nothing unless the
 * namespace was made. Refused system calls come back as text or as false.
 */
#include "support/private_mounts.hpp"

#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <system_error>

namespace tvrl_renderd::testing {

const std::string& mount_refusal() {
  // Runs once per process; later calls, from other threads too, get the stored answer and do not
  // move their thread.
  static const std::string why = []() -> std::string {
    if (::unshare(CLONE_NEWNS) != 0) return std::string("unshare(CLONE_NEWNS): ") + std::strerror(errno);
    // A new namespace can inherit shared mounts, and without this its mounts could spread back to
    // the parent.
    if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
      return std::string("making the mounts private: ") + std::strerror(errno);
    }
    return "";
  }();
  return why;
}

TmpfsMount::TmpfsMount(std::filesystem::path at, unsigned long flags, const std::string& options)
    : at_(std::move(at)) {
  why_ = mount_refusal();
  if (!why_.empty()) return;
  std::error_code ec;
  // The error is ignored because a missing folder makes the mount below fail with its own reason.
  std::filesystem::create_directories(at_, ec);
  if (::mount("tvrl-tmpfs", at_.c_str(), "tmpfs", flags, options.c_str()) != 0) {
    why_ = "mount -t tmpfs -o " + options + " " + at_.string() + ": " + std::strerror(errno);
    return;
  }
  mounted_ = true;
}

TmpfsMount::~TmpfsMount() {
  // Detaching works even while files on the mount are still open.
  if (mounted_) ::umount2(at_.c_str(), MNT_DETACH);
}

bool fill_disk(const std::filesystem::path& filler) {
  const int fd = ::open(filler.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  const std::string block(1 << 20, 'x');
  std::size_t size = block.size();
  int error = 0;
  while (error == 0) {
    if (::write(fd, block.data(), size) >= 0) continue;
    if (errno == EINTR) continue;
    // Halving from 1 MiB down to 1 byte uses up the room a large block no longer fits; only a
    // refused single byte ends the loop.
    if (errno == ENOSPC && size > 1) {
      size /= 2;  // the last pages
      continue;
    }
    error = errno;
  }
  ::close(fd);
  return error == ENOSPC;
}

}  // namespace tvrl_renderd::testing
