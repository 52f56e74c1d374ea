/*
 * Reads files, replaces them atomically, makes folders beneath a root and owns temporary folders.
 * Failures come back as an IoError carrying the system's code where there is one. The folder walks
 * go one component at a time on directory descriptors: folder_names first refuses paths that could
 * climb out of the root, and open_folder_at refuses links. A TempDir deletes its folder when
 * destroyed; an empty path_ marks one that owns nothing.
 */
#include "tvrl_base/fs.hpp"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>
#include <cerrno>
#include <cstring>
#include <optional>
#include <system_error>
#include <vector>

#include "tvrl_base/fd.hpp"

namespace tvrl_base {

namespace fs = std::filesystem;

namespace {

IoError sys_error(std::string_view what, const fs::path& path, int code) {
  return IoError{std::string(what) + " " + path.string() + ": " + std::strerror(code), code};
}

}  // namespace

Result<std::string, IoError> read_file(const fs::path& path) {
  // O_NONBLOCK: opening a FIFO returns at once instead of waiting for a writer.
  const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return err(sys_error("cannot open", path, errno));
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    // Saved first, because close may overwrite errno.
    const int code = errno;
    ::close(fd);
    return err(sys_error("cannot read", path, code));
  }
  // Asked of the open descriptor, so what is tested is what gets read. The code is 0 because no
  // system call failed.
  if (!S_ISREG(st.st_mode)) {
    ::close(fd);
    return err(IoError{"cannot read " + path.string() + ": not a regular file", 0});
  }
  std::string out;
  // One allocation for a file whose size is known; a file that grows is still read whole.
  if (st.st_size > 0) out.reserve(static_cast<std::size_t>(st.st_size));
  char buf[65536];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      const int code = errno;
      ::close(fd);
      return err(sys_error("cannot read", path, code));
    }
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return out;
}

Result<void, IoError> write_file_atomic(const fs::path& path, std::string_view bytes) {
  const fs::path dir = path.has_parent_path() ? path.parent_path() : fs::path(".");
  // The temporary file sits in the target's own folder because rename cannot cross filesystems.
  // For a/b.txt it is a/.b.txt.tmp- followed by six generated characters.
  std::string tmpl = (dir / ("." + path.filename().string() + ".tmp-XXXXXX")).string();
  std::vector<char> name(tmpl.begin(), tmpl.end());
  name.push_back('\0');
  const int fd = ::mkostemp(name.data(), O_CLOEXEC);
  if (fd < 0) return err(sys_error("cannot create temporary file for", path, errno));
  const fs::path tmp(name.data());
  // For failures while fd is still open. The code is an argument so that errno is read before
  // close and unlink can change it; the failures further down clean up themselves, as fd must not
  // be closed twice.
  auto fail = [&](std::string_view what, int code) {
    ::close(fd);
    ::unlink(tmp.c_str());
    return err(sys_error(what, path, code));
  };
  if (auto written = write_all(fd, bytes); !written) return fail("cannot write", written.error().code);
  // mkostemp creates the file with mode 0600, which would keep other users from reading the
  // result.
  if (::fchmod(fd, 0644) != 0) return fail("cannot set mode of", errno);
  // The data has to be on disk before the rename, or a crash could leave the final name on an
  // incomplete file.
  if (::fsync(fd) != 0) return fail("cannot flush", errno);
  if (::close(fd) != 0) {
    const int code = errno;
    ::unlink(tmp.c_str());
    return err(sys_error("cannot close", path, code));
  }
  // Anyone opening path gets either the whole old file or the whole new one.
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    const int code = errno;
    ::unlink(tmp.c_str());
    return err(sys_error("cannot replace", path, code));
  }
  return {};
}

namespace {

// The components of rel; none when rel is absolute or names "." or "..".
std::optional<std::vector<std::string>> folder_names(const fs::path& rel) {
  if (rel.is_absolute()) return std::nullopt;
  std::vector<std::string> out;
  for (const fs::path& part : rel) {
    const std::string name = part.native();
    if (name.empty()) continue;  // a trailing separator
    if (name == "." || name == "..") return std::nullopt;
    out.push_back(name);
  }
  return out;
}

// Opens the folder name inside dir without following a link.
int open_folder_at(int dir, const std::string& name) {
  return ::openat(dir, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
}

}  // namespace

// Works like mkdir -p below an existing root, except that a symbolic link in place of a component
// is removed and a real folder made there. root itself may be a link. Folders already made stay
// when a later step fails, and an empty rel only checks that root can be opened.
Result<void, IoError> make_folders_within(const fs::path& root, const fs::path& rel) {
  const auto names = folder_names(rel);
  if (!names) return err(sys_error("cannot make folder", root / rel, EINVAL));
  int dir = ::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir < 0) return err(sys_error("cannot open folder", root, errno));
  fs::path place = root;
  for (const std::string& name : *names) {
    place /= name;
    int next = open_folder_at(dir, name);
    // A link and a plain file can both end up here, so fstatat looks at the entry itself: a link
    // is replaced, anything else is an error.
    if (next < 0 && (errno == ELOOP || errno == ENOTDIR)) {
      struct stat st {};
      if (::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode)) {
        // ENOENT means the link has already gone, which is just as good.
        if (::unlinkat(dir, name.c_str(), 0) != 0 && errno != ENOENT) {
          const int code = errno;
          ::close(dir);
          return err(sys_error("cannot remove link", place, code));
        }
      } else {
        ::close(dir);
        return err(sys_error("cannot make folder", place, ENOTDIR));
      }
      // Sends the removed link's name into the creating branch below.
      errno = ENOENT;
    }
    if (next < 0 && errno == ENOENT) {
      // EEXIST is accepted because another process may have made the entry meanwhile; the open
      // that follows still checks that it is a real folder.
      if (::mkdirat(dir, name.c_str(), 0777) != 0 && errno != EEXIST) {
        const int code = errno;
        ::close(dir);
        return err(sys_error("cannot make folder", place, code));
      }
      next = open_folder_at(dir, name);
    }
    if (next < 0) {
      const int code = errno;
      ::close(dir);
      return err(sys_error("cannot open folder", place, code));
    }
    ::close(dir);
    // The walk holds the open folder, not its path, so renaming a parent meanwhile does not
    // redirect it. dir can be closed only once next has been opened relative to it.
    dir = next;
  }
  ::close(dir);
  return {};
}

Result<std::uint64_t, IoError> free_space(const fs::path& dir) {
  struct statvfs st {};
  if (::statvfs(dir.c_str(), &st) != 0) return err(sys_error("free space of", dir, errno));
  // f_bavail counts the blocks available to unprivileged users, in units of f_frsize.
  const auto blocks = static_cast<std::uint64_t>(st.f_bavail);
  const auto size = static_cast<std::uint64_t>(st.f_frsize);
  // Reports the largest number instead of letting the product wrap round.
  if (size != 0 && blocks > UINT64_MAX / size) return UINT64_MAX;
  return blocks * size;
}

// The read-only counterpart of make_folders_within: true when root opens and each component of rel
// is an existing folder, not a link. A failed open leaves dir negative, which the next turn or the
// check after the loop catches.
bool plain_folders_within(const fs::path& root, const fs::path& rel) {
  const auto names = folder_names(rel);
  if (!names) return false;
  int dir = ::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  for (const std::string& name : *names) {
    if (dir < 0) return false;
    const int next = open_folder_at(dir, name);
    ::close(dir);
    dir = next;
  }
  if (dir < 0) return false;
  ::close(dir);
  return true;
}

Result<TempDir, IoError> TempDir::create(std::string_view prefix) {
  std::error_code ec;
  fs::path parent = fs::temp_directory_path(ec);
  if (ec) parent = "/tmp";
  return create_in(parent, prefix);
}

Result<TempDir, IoError> TempDir::create_in(const fs::path& parent, std::string_view prefix) {
  std::string tmpl = (parent / (std::string(prefix) + "XXXXXX")).string();
  std::vector<char> name(tmpl.begin(), tmpl.end());
  name.push_back('\0');
  // mkdtemp writes the generated name over the X's, hence the writable, null-terminated copy.
  if (::mkdtemp(name.data()) == nullptr) return err(sys_error("cannot create folder in", parent, errno));
  return TempDir(fs::path(name.data()));
}

// A moved-from path has an unspecified value, so it is cleared explicitly; otherwise both objects
// might delete the folder.
TempDir::TempDir(TempDir&& other) noexcept : path_(std::move(other.path_)) { other.path_.clear(); }

TempDir& TempDir::operator=(TempDir&& other) noexcept {
  if (this != &other) {
    // The folder held so far is deleted before the other one is taken over.
    if (!path_.empty()) {
      std::error_code ec;
      fs::remove_all(path_, ec);
    }
    path_ = std::move(other.path_);
    other.path_.clear();
  }
  return *this;
}

TempDir::~TempDir() {
  if (path_.empty()) return;
  std::error_code ec;
  fs::remove_all(path_, ec);
}

// Hands the folder to the caller, who must now delete it; the destructor finds an empty path_ and
// does nothing.
fs::path TempDir::release() {
  fs::path p = std::move(path_);
  path_.clear();
  return p;
}

}  // namespace tvrl_base
