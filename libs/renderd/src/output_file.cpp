/*
 * Makes output files that take their final name only once they are complete, and hashes or copies
 * files in blocks that can be cancelled between. A PendingOutput owns a temporary name and a
 * descriptor holding an exclusive flock on that file; commit syncs it and renames it over the
 * output, and destruction without a commit unlinks it. Digests and copies both run through
 * stream_file, which can insist on one device and inode. The other checks tell in advance whether
 * a path lies in a folder, whether a file can be made beside the output and whether the space
 * suffices.
 */
#include "tvrl_renderd/output_file.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>
#include <cerrno>
#include <string>
#include <vector>

#include "tvrl_base/fd.hpp"
#include "tvrl_base/fs.hpp"
#include "tvrl_base/hash.hpp"

#include "unique_fd.hpp"

namespace tvrl_renderd::output {

namespace {

namespace fs = std::filesystem;
using tvrl_base::err;

constexpr std::size_t kBlock = std::size_t{1} << 20;
// What try_room writes: a block of any file system.
constexpr std::size_t kProbeBytes = 4096;

std::error_code last_error() { return std::error_code(errno, std::generic_category()); }

// Closes the descriptor when it goes out of scope.
bool cancelled(const CancelCheck& cancel) { return cancel && cancel(); }

// Reads the whole file in blocks, handing each to sink; sink returns false
// to stop with the error it stored.
template <class Sink>
Result<FileDigest, RenderError> stream_file(const fs::path& path, const CancelCheck& cancel,
                                            const std::optional<FileId>& expected, Sink&& sink) {
  // With an expected identity a symbolic link as the last component is refused, matching identify,
  // which gives no identity for a link. Without one, links are followed.
  Fd in{::open(path.c_str(), O_RDONLY | O_CLOEXEC | (expected ? O_NOFOLLOW : 0))};
  if (in.fd < 0) return err(RenderError::io(path, last_error()));
  // The checks use the open descriptor, not the path, so they hold for the very file that is read
  // even if the name is given to another one meanwhile.
  struct stat st {};
  if (::fstat(in.fd, &st) != 0) return err(RenderError::io(path, last_error()));
  if (!S_ISREG(st.st_mode)) return err(RenderError::io(path, std::make_error_code(std::errc::invalid_argument)));
  if (expected &&
      FileId{static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino)} != *expected) {
    return err(RenderError::io(path, std::make_error_code(std::errc::invalid_argument)));
  }
  tvrl_base::Sha256 hash;
  FileDigest out;
  std::vector<char> block(kBlock);
  for (;;) {
    // Asked before each read, so at most one block of 1 MiB is handled after a cancel. A read cut
    // short by a signal comes back through here too.
    if (cancelled(cancel)) return err(RenderError::cancelled());
    const ssize_t n = ::read(in.fd, block.data(), block.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return err(RenderError::io(path, last_error()));
    if (n == 0) break;
    const std::string_view bytes(block.data(), static_cast<std::size_t>(n));
    hash.update(bytes);
    // The size is the count of bytes hashed, not st_size, so size and hash agree even if the file
    // changes length during the read.
    out.size += bytes.size();
    if (auto written = sink(bytes); !written) return err(std::move(written).error());
  }
  out.sha256 = hash.finish_hex();
  return out;
}

// Makes temp (absent so far) as an empty 0644 file already locked, and
// answers the locked descriptor: an unnamed file in temp's folder is locked,
// then linked under the name; where the file system has no unnamed files, the
// name is made and locked at once.
Result<int, RenderError> make_locked(const fs::path& output, const fs::path& temp) {
  // A bare file name has an empty parent path, which open would reject; the current folder stands
  // in for it.
  const fs::path dir = temp.has_parent_path() ? temp.parent_path() : fs::path(".");
  int fd = ::open(dir.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0644);
  if (fd >= 0) {
    const std::string self = "/proc/self/fd/" + std::to_string(fd);
    // fchmod sets the mode exactly, since the umask may have narrowed the one given to open.
    // linkat comes last, so the name first appears on a file already locked, and it fails if temp
    // already exists.
    if (::fchmod(fd, 0644) != 0 || ::flock(fd, LOCK_EX) != 0 ||
        ::linkat(AT_FDCWD, self.c_str(), AT_FDCWD, temp.c_str(), AT_SYMLINK_FOLLOW) != 0) {
      // Saved first, because close may overwrite errno.
      const std::error_code code = last_error();
      ::close(fd);
      return err(RenderError::io(output, code));
    }
    return fd;
  }
  // These three codes are taken to mean that O_TMPFILE is not supported here. Anything else, such
  // as a missing folder or no permission, is a real failure and ends the attempt.
  if (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL) return err(RenderError::io(output, last_error()));
  // O_EXCL makes an existing temp an error, so another holder's file is never opened or truncated.
  fd = ::open(temp.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) return err(RenderError::io(output, last_error()));
  if (::flock(fd, LOCK_EX) != 0 || ::fchmod(fd, 0644) != 0) {
    const std::error_code code = last_error();
    ::unlink(temp.c_str());
    ::close(fd);
    return err(RenderError::io(output, code));
  }
  return fd;
}

}  // namespace

// Picks its own temporary name in the output's folder: out/a.mp4 gets out/.a.mp4.tmp- and six
// random characters. Sharing the folder keeps the rename in commit within one file system.
Result<PendingOutput, RenderError> PendingOutput::create(const fs::path& output) {
  const fs::path dir = output.has_parent_path() ? output.parent_path() : fs::path(".");
  std::string name = (dir / ("." + output.filename().string() + ".tmp-XXXXXX")).string();
  // mkostemp writes the chosen characters into name itself, so the path is built from it only
  // afterwards.
  const int fd = ::mkostemp(name.data(), O_CLOEXEC);
  if (fd < 0) return err(RenderError::io(output, last_error()));
  const fs::path temp(name);
  if (::flock(fd, LOCK_EX) != 0 || ::fchmod(fd, 0644) != 0) {
    const std::error_code code = last_error();
    ::unlink(temp.c_str());
    ::close(fd);
    return err(RenderError::io(output, code));
  }
  return PendingOutput(output, temp, fd);
}

// Takes the temporary name from the caller, which must be absent and on the output's file system,
// as rename cannot cross from one to another.
Result<PendingOutput, RenderError> PendingOutput::create_named(const fs::path& output, const fs::path& temp) {
  auto fd = make_locked(output, temp);
  if (!fd) return err(std::move(fd).error());
  return PendingOutput(output, temp, *fd);
}

// The source is left with an empty temp_ and a lock_ of -1, so its destructor neither unlinks the
// file nor closes the descriptor now owned here.
PendingOutput::PendingOutput(PendingOutput&& other) noexcept
    : output_(std::move(other.output_)), temp_(std::move(other.temp_)), lock_(other.lock_) {
  other.temp_.clear();
  other.lock_ = -1;
}

PendingOutput::~PendingOutput() {
  // Unlinked while still locked, so no clean-up can take the name in between.
  if (!temp_.empty()) ::unlink(temp_.c_str());
  if (lock_ >= 0) ::close(lock_);
}

// Works once: success empties temp_, so a second call, or one on a moved-from object, gets
// invalid_argument. After a failed sync or rename temp_ is kept and the destructor removes the
// file.
Result<void, RenderError> PendingOutput::commit() {
  if (temp_.empty()) return err(RenderError::io(output_, std::make_error_code(std::errc::invalid_argument)));
  {
    // Syncing comes before the rename, so the output's name does not point at data still waiting
    // to be written. fsync covers the whole file, whichever descriptor wrote it.
    Fd fd{::open(temp_.c_str(), O_RDONLY | O_CLOEXEC)};
    if (fd.fd < 0 || ::fsync(fd.fd) != 0) return err(RenderError::io(output_, last_error()));
  }
  if (::rename(temp_.c_str(), output_.c_str()) != 0) return err(RenderError::io(output_, last_error()));
  // The temporary name no longer belongs to this object; the destructor must not unlink it.
  temp_.clear();
  ::close(lock_);
  lock_ = -1;
  return {};
}

bool within_folder(const fs::path& path, const fs::path& folder) {
  std::error_code ec;
  fs::path base = fs::weakly_canonical(fs::absolute(folder, ec), ec);
  if (ec) return false;
  const auto inside = [&base](const fs::path& p) {
    // With base /a/b, /a/b/c/d gives c/d and is inside, while /a/x gives ../x and is not. The
    // folder itself gives "." and counts as inside.
    const fs::path rel = p.lexically_relative(base);
    return !rel.empty() && *rel.begin() != "..";
  };
  const fs::path whole = fs::absolute(path, ec);
  if (ec) return false;
  // The folder the file is made in, then the file itself should it be a link.
  const fs::path name = whole.filename();
  // Only the parent is resolved here, so a link lying in the folder counts as inside even when it
  // points elsewhere. A path ending in a slash has an empty filename and goes straight to the full
  // resolution below.
  if (!name.empty() && name != "." && name != "..") {
    const fs::path parent = fs::weakly_canonical(whole.parent_path(), ec);
    if (!ec && inside(parent / name)) return true;
  }
  const fs::path resolved = fs::weakly_canonical(whole, ec);
  return !ec && inside(resolved);
}

Result<void, RenderError> try_beside(const fs::path& output) {
  const fs::path dir = output.has_parent_path() ? output.parent_path() : fs::path(".");
  // An unnamed file, where the file system has them: nothing another process could see.
  const int fd = ::open(dir.c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, 0600);
  if (fd >= 0) {
    ::close(fd);
    return {};
  }
  if (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL)
    return err(RenderError::io(dir, last_error()));
  // The fallback makes a real temporary file, which made's destructor unlinks on return.
  auto made = PendingOutput::create(output);
  if (!made) {
    // create names the output in its error; the code is taken out and reported against the folder
    // instead.
    const auto* io = made.error().get<error::Io>();
    return err(RenderError::io(dir, io != nullptr ? io->code : std::make_error_code(std::errc::io_error)));
  }
  return {};
}

Result<void, RenderError> try_room(const fs::path& folder, std::uint64_t bytes) {
  auto free = tvrl_base::free_space(folder);
  if (!free) return err(RenderError::io(folder, free.error()));
  if (*free < bytes) {
    return err(RenderError::no_space(folder, "No space left on device (os error " + std::to_string(ENOSPC) +
                                                 "): " + std::to_string(*free) + " bytes free, " +
                                                 std::to_string(bytes) + " needed"));
  }
  // A quota is not in the count: a block written where nothing can see it meets it.
  Fd probe{::open(folder.c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, 0600)};
  if (probe.fd < 0) {
    // Without unnamed files the probe is skipped and the free-space count alone decides.
    if (errno == EOPNOTSUPP || errno == EISDIR || errno == EINVAL) return {};
    return err(RenderError::io(folder, last_error()));
  }
  const std::string block(kProbeBytes, '\0');
  if (auto written = tvrl_base::write_all(probe.fd, block); !written) {
    return err(RenderError::io(folder, written.error()));
  }
  return {};
}

// Uses lstat, so a symbolic link has no identity, nor does a missing file, a folder or a device.
std::optional<FileId> identify(const fs::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  return FileId{static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino)};
}

Result<FileDigest, RenderError> digest_file(const fs::path& path, const CancelCheck& cancel) {
  return stream_file(path, cancel, std::nullopt,
                     [](std::string_view) { return Result<void, RenderError>(); });
}

Result<FileDigest, RenderError> digest_file(const fs::path& path, const CancelCheck& cancel,
                                            const FileId& expected) {
  return stream_file(path, cancel, expected, [](std::string_view) { return Result<void, RenderError>(); });
}

namespace {

Result<FileDigest, RenderError> copy_from(const fs::path& from, const fs::path& to, const CancelCheck& cancel,
                                          const std::optional<FileId>& expected) {
  // There is no O_CREAT: the target must exist already, and it keeps its inode and any lock on it.
  // It is emptied before the source is opened, so a failed or cancelled copy leaves it empty or
  // partial.
  Fd out{::open(to.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC)};
  if (out.fd < 0) return err(RenderError::io(to, last_error()));
  auto copied = stream_file(from, cancel, expected, [&](std::string_view bytes) -> Result<void, RenderError> {
    auto written = tvrl_base::write_all(out.fd, bytes);
    if (!written)
      return err(RenderError::io(to, std::error_code(written.error().code, std::generic_category())));
    return {};
  });
  if (!copied) return copied;
  // Closed by hand because close can report a late write error. The descriptor is taken out of out
  // first, so it is not closed a second time.
  const int fd = out.fd;
  out.fd = -1;
  if (::close(fd) != 0) return err(RenderError::io(to, last_error()));
  return copied;
}

}  // namespace

Result<FileDigest, RenderError> copy_file(const fs::path& from, const fs::path& to,
                                          const CancelCheck& cancel) {
  return copy_from(from, to, cancel, std::nullopt);
}

Result<FileDigest, RenderError> copy_file(const fs::path& from, const fs::path& to, const CancelCheck& cancel,
                                          const FileId& expected) {
  return copy_from(from, to, cancel, expected);
}

}  // namespace tvrl_renderd::output
