/*
 * Reads a file whole into a string, with a size limit. The overload without a descriptor opens the
 * file's folder and passes it on to the other, which opens the file by name there, checks its type
 * and size, then reads to the end. Both close their descriptors through Fd on return.
 */
#include "cache_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "unique_fd.hpp"

namespace tvrl_renderd::pipeline {

namespace {

namespace fs = std::filesystem;
using tvrl_base::err;
using tvrl_base::IoError;

IoError failure(const fs::path& path, const std::string& why, int code) {
  return IoError{"cannot read " + path.string() + ": " + why, code};
}

IoError system_failure(const fs::path& path, int code) { return failure(path, std::strerror(code), code); }

}  // namespace

tvrl_base::Result<std::string, IoError> read_cache_file(int dir, const fs::path& path, std::uint64_t limit) {
  // The folder part of `path` plays no role here, since the name is looked up in `dir`. O_NOFOLLOW
  // makes a link fail with ELOOP.
  const Fd file{::openat(dir, path.filename().c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC)};
  if (file.fd < 0) {
    const int code = errno;
    if (code == ELOOP) return err(failure(path, "a link, not followed", 0));
    return err(system_failure(path, code));
  }
  struct stat st {};
  // Asked of the open descriptor, so type and size belong to the file being read even if the name
  // is replaced meanwhile.
  if (::fstat(file.fd, &st) != 0) return err(system_failure(path, errno));
  if (!S_ISREG(st.st_mode)) return err(failure(path, "not a regular file", 0));
  const auto too_large = [&] { return failure(path, "larger than " + std::to_string(limit) + " bytes", 0); };
  if (static_cast<std::uint64_t>(st.st_size) > limit) return err(too_large());
  std::string out;
  out.reserve(static_cast<std::size_t>(st.st_size));
  char block[65536];
  for (;;) {
    const ssize_t n = ::read(file.fd, block, sizeof block);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return err(system_failure(path, errno));
    if (n == 0) break;
    // A file that grows while it is read is bounded too.
    if (out.size() + static_cast<std::size_t>(n) > limit) return err(too_large());
    out.append(block, static_cast<std::size_t>(n));
  }
  return out;
}

tvrl_base::Result<std::string, IoError> read_cache_file(const fs::path& path, std::uint64_t limit) {
  // A bare name such as "a.bin" has no parent, and opening an empty path would fail.
  const fs::path folder = path.has_parent_path() ? path.parent_path() : fs::path(".");
  const Fd dir{::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)};
  if (dir.fd < 0) return err(system_failure(path, errno));
  return read_cache_file(dir.fd, path, limit);
}

}  // namespace tvrl_renderd::pipeline
