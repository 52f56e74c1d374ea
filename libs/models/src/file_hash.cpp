/*
 * Opens a regular file and streams its bytes into a caller's SHA-256 state, at most 262144 at a
 * time. hash_into opens with open_regular, hands the read loop to hash_fd and closes the
 * descriptor whether that succeeded or not. hash_fd finishes neither the digest nor the
 * descriptor, so its caller can go on using both.
 */
#include "file_hash.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string_view>
#include <vector>

namespace tvrl_models::store {

namespace {
constexpr std::size_t kHashBuffer = 262144;
}  // namespace

tvrl_base::Result<int, Error> open_regular(const std::filesystem::path& path, int flags) {
  using tvrl_base::err;
  // O_NONBLOCK keeps a FIFO from holding the open until a peer appears.
  const int fd = ::open(path.c_str(), flags | O_NONBLOCK | O_CLOEXEC, 0666);
  if (fd < 0) return err(Error::io("open", path.string(), errno));
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    // close may overwrite errno, so the cause is saved before it.
    const int e = errno;
    ::close(fd);
    return err(Error::io("open", path.string(), e));
  }
  if (!S_ISREG(st.st_mode)) {
    ::close(fd);
    return err(Error::io("open " + path.string() + ": not a regular file"));
  }
  // Clears O_NONBLOCK alone and keeps the other status flags as read back.
  const int mode = ::fcntl(fd, F_GETFL);
  if (mode < 0 || ::fcntl(fd, F_SETFL, mode & ~O_NONBLOCK) != 0) {
    const int e = errno;
    ::close(fd);
    return err(Error::io("open", path.string(), e));
  }
  return fd;
}

tvrl_base::Result<std::uint64_t, Error> hash_fd(tvrl_base::Sha256& hash, int fd, const std::filesystem::path& path,
                                                const FileSpec& file, const std::atomic<bool>& cancel,
                                                Tracker& tracker) {
  using tvrl_base::err;
  std::vector<char> buf(kHashBuffer);
  std::uint64_t done = 0;
  for (;;) {
    // Tested before each read, so a cancel waits for at most one chunk; relaxed order is enough
    // because no other data is read on the strength of the flag.
    if (cancel.load(std::memory_order_relaxed)) return err(Error(Cancelled{}));
    const ssize_t n = ::read(fd, buf.data(), buf.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return err(Error::io("read", path.string(), errno));
    }
    if (n == 0) break;
    hash.update(std::string_view(buf.data(), static_cast<std::size_t>(n)));
    done += static_cast<std::uint64_t>(n);
    tracker.emit(file.name, file.bytes, Phase::Checking, done, false);
  }
  return done;
}

tvrl_base::Result<std::uint64_t, Error> hash_into(tvrl_base::Sha256& hash, const std::filesystem::path& path,
                                                  const FileSpec& file, const std::atomic<bool>& cancel,
                                                  Tracker& tracker) {
  auto fd = open_regular(path, O_RDONLY);
  if (!fd) return tvrl_base::err(std::move(fd).error());
  auto done = hash_fd(hash, *fd, path, file, cancel, tracker);
  ::close(*fd);
  return done;
}

}  // namespace tvrl_models::store
