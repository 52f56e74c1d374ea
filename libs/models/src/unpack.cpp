// Store::mark: unpacking an archive into its scratch folder, then recording the file.
//
// Entries are written relative to an open descriptor of the scratch folder,
// one path component at a time and never through a symbolic link, so nothing
// lands outside it. Absolute names, "..", devices, FIFOs and sockets are
// refused, and so is a link that leads out of its own top folder (into the
// pack folder's bookkeeping or a sibling) or names the unpack stamp; owners and
// set-id bits are not restored. The bytes written are capped at a multiple of
// the archive's manifest size, so a small archive cannot fill the disk.
#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <system_error>
#include <vector>

#include "tvrl_base/debug.hpp"
#include "tvrl_base/fd.hpp"
#include "tvrl_models/store.hpp"

#include "aside.hpp"
#include "file_hash.hpp"

namespace tvrl_models::store {
namespace fs = std::filesystem;
using tvrl_base::err;
using tvrl_base::Result;

namespace {

constexpr std::size_t kReadBuffer = 32768;
// The most file bytes an archive may unpack to, per byte of its manifest size
// (the dictionary archive holds about four and a half).
constexpr std::uint64_t kMaxUnpackRatio = 16;

class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  Fd(Fd&& o) noexcept : fd_(o.fd_) { o.fd_ = -1; }
  Fd& operator=(Fd&& o) noexcept {
    if (this != &o) {
      reset();
      fd_ = o.fd_;
      o.fd_ = -1;
    }
    return *this;
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() { reset(); }
  int get() const { return fd_; }
  bool ok() const { return fd_ >= 0; }
  void reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_;
};

struct ReadArchive {
  archive* a = archive_read_new();
  ~ReadArchive() { archive_read_free(a); }
};

Error not_expected(const std::string& name, std::string reason) {
  return Error(Archive{name, std::move(reason)});
}

std::string archive_text(archive* a) {
  const char* text = archive_error_string(a);
  return text != nullptr ? text : "damaged archive";
}

// The components of an entry name, or an empty list with `reason` set when it is unsafe.
std::vector<std::string> components(std::string_view name, std::string& reason) {
  std::vector<std::string> parts;
  if (name.empty()) {
    reason = "empty name";
    return {};
  }
  if (name.front() == '/') {
    reason = "absolute path";
    return {};
  }
  std::size_t start = 0;
  while (start <= name.size()) {
    std::size_t end = name.find('/', start);
    if (end == std::string_view::npos) end = name.size();
    std::string_view part = name.substr(start, end - start);
    if (part == "..") {
      reason = "\"..\" in the path";
      return {};
    }
    if (!part.empty() && part != ".") parts.emplace_back(part);
    start = end + 1;
  }
  return parts;
}

// Whether a link at `parts` (its own name last) with a relative target stays inside the root.
bool target_inside(const std::vector<std::string>& parts, std::string_view target) {
  if (target.empty() || target.front() == '/') return false;
  std::size_t depth = parts.empty() ? 0 : parts.size() - 1;
  std::size_t start = 0;
  while (start <= target.size()) {
    std::size_t end = target.find('/', start);
    if (end == std::string_view::npos) end = target.size();
    std::string_view part = target.substr(start, end - start);
    if (part == "..") {
      if (depth == 0) return false;
      --depth;
    } else if (!part.empty() && part != ".") {
      ++depth;
    }
    start = end + 1;
  }
  return true;
}

class Extractor {
 public:
  Extractor(int root, fs::path root_path, std::string archive_name, std::uint64_t budget)
      : root_(root), root_path_(std::move(root_path)), archive_name_(std::move(archive_name)), budget_(budget) {}

  Result<void, Error> entry(archive* a, archive_entry* e) {
    const char* raw = archive_entry_pathname(e);
    const std::string name = raw != nullptr ? raw : "";
    std::string reason;
    std::vector<std::string> parts = components(name, reason);
    if (!reason.empty()) return refuse(name, reason);
    if (parts.empty()) return {};  // the archive's own "./"

    const auto type = archive_entry_filetype(e);
    const char* hardlink = archive_entry_hardlink(e);
    if (type != AE_IFREG && type != AE_IFDIR && type != AE_IFLNK && hardlink == nullptr) {
      return refuse(name, "not a file, folder or link");
    }

    auto parent = open_dir(parts, parts.size() - 1, true, name);
    if (!parent) return err(std::move(parent).error());
    const int dir = parent->get();
    const std::string& last = parts.back();
    const fs::path where = root_path_ / name;

    if (type == AE_IFDIR && hardlink == nullptr) {
      if (::mkdirat(dir, last.c_str(), 0777) != 0 && errno != EEXIST) {
        return err(Error::io("create", where.string(), errno));
      }
      struct stat st {};
      if (::fstatat(dir, last.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISDIR(st.st_mode)) {
        return refuse(name, "a folder over a link or file");
      }
      return {};
    }

    if (auto removed = remove_existing(dir, last, where); !removed) return removed;

    if (hardlink != nullptr) {
      std::vector<std::string> target = components(hardlink, reason);
      if (!reason.empty() || target.empty()) {
        return refuse(name, "hard link to " + tvrl_base::debug_quoted(hardlink) + " outside the folder");
      }
      auto tdir = open_dir(target, target.size() - 1, false, name);
      if (!tdir) return err(std::move(tdir).error());
      if (::linkat(tdir->get(), target.back().c_str(), dir, last.c_str(), 0) != 0) {
        return err(Error::io("link", where.string(), errno));
      }
      return {};
    }

    if (type == AE_IFLNK) {
      const char* raw_target = archive_entry_symlink(e);
      const std::string target = raw_target != nullptr ? raw_target : "";
      if (!target_inside(parts, target)) {
        return refuse(name, "link to " + tvrl_base::debug_quoted(target) + " outside the folder");
      }
      if (::symlinkat(target.c_str(), dir, last.c_str()) != 0) {
        return err(Error::io("create", where.string(), errno));
      }
      links_.push_back({where, parts.size() > 1 ? fs::path(parts.front()) : fs::path()});
      return {};
    }

    const mode_t perm = static_cast<mode_t>(archive_entry_perm(e)) & 0777;
    Fd out(::openat(dir, last.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                    perm | 0600));
    if (!out.ok()) return err(Error::io("create", where.string(), errno));
    const void* block = nullptr;
    std::size_t size = 0;
    la_int64_t offset = 0;
    for (;;) {
      const int r = archive_read_data_block(a, &block, &size, &offset);
      if (r == ARCHIVE_EOF) break;
      if (r != ARCHIVE_OK) return err(not_expected(archive_name_, archive_text(a)));
      if (size > budget_ - written_) {
        return err(not_expected(archive_name_, "unpacks to more than " + std::to_string(budget_) + " bytes (" +
                                                   std::to_string(kMaxUnpackRatio) + " times its size in the manifest)"));
      }
      written_ += size;
      if (auto w = write_at(out.get(), static_cast<const char*>(block), size, offset, where); !w) {
        return w;
      }
    }
    if (::fchmod(out.get(), perm) != 0) return err(Error::io("chmod", where.string(), errno));
    if (archive_entry_mtime_is_set(e)) {
      const struct timespec times[2] = {
          {0, UTIME_OMIT},
          {static_cast<time_t>(archive_entry_mtime(e)), archive_entry_mtime_nsec(e)}};
      ::futimens(out.get(), times);
    }
    return {};
  }

  // Every link made must resolve, now that all entries are in place, inside its
  // own top folder (the root for a link at the top): that folder is what moves
  // into the pack folder, so a link can name nothing else there.
  Result<void, Error> check_links() const {
    std::error_code ec;
    const fs::path root = fs::canonical(root_path_, ec);
    if (ec) return err(Error::io("resolve", root_path_.string(), ec));
    for (const Link& link : links_) {
      const std::string name = link.path.lexically_relative(root_path_).string();
      // One step through the link itself (a dangling one included); a link it
      // points at is checked in its own turn.
      const fs::path target = fs::read_symlink(link.path, ec);
      if (ec) return err(Error::io("resolve", link.path.string(), ec));
      const fs::path resolved = fs::weakly_canonical(link.path.parent_path() / target, ec);
      if (ec) return err(Error::io("resolve", link.path.string(), ec));
      const fs::path base = link.top.empty() ? root : root / link.top;
      auto rel = resolved.lexically_relative(base);
      if (rel.empty() || *rel.begin() == "..") return refuse(name, "link leads outside the folder");
      // A dangling link inside its folder names nothing, except the unpack stamp
      // that is written there once every entry is in.
      struct stat st {};
      if (!link.top.empty() && ::lstat(resolved.c_str(), &st) != 0 && rel == fs::path(kUnpackedName)) {
        return refuse(name, "link to a file that is not in the archive");
      }
    }
    return {};
  }

 private:
  Error refuse_error(const std::string& name, const std::string& reason) const {
    return not_expected(archive_name_, "unsafe archive entry " + tvrl_base::debug_quoted(name) + " (" + reason + ")");
  }
  Result<void, Error> refuse(const std::string& name, const std::string& reason) const {
    return err(refuse_error(name, reason));
  }

  // The folder of the first `count` components, walked without following links;
  // missing folders are made when `create` is set.
  Result<Fd, Error> open_dir(const std::vector<std::string>& parts, std::size_t count, bool create,
                             const std::string& name) const {
    Fd cur(::fcntl(root_, F_DUPFD_CLOEXEC, 0));
    if (!cur.ok()) return err(Error::io("open", root_path_.string(), errno));
    for (std::size_t i = 0; i < count; ++i) {
      const char* part = parts[i].c_str();
      if (create && ::mkdirat(cur.get(), part, 0777) != 0 && errno != EEXIST) {
        return err(Error::io("create", (root_path_ / name).string(), errno));
      }
      Fd next(::openat(cur.get(), part, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
      if (!next.ok()) {
        if (errno == ELOOP || errno == ENOTDIR) return err(refuse_error(name, "path goes through a link"));
        return err(Error::io("open", (root_path_ / name).string(), errno));
      }
      cur = std::move(next);
    }
    return cur;
  }

  static Result<void, Error> remove_existing(int dir, const std::string& last, const fs::path& where) {
    struct stat st {};
    if (::fstatat(dir, last.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return {};
    if (S_ISDIR(st.st_mode)) return err(Error::io("replace", where.string(), EISDIR));
    if (::unlinkat(dir, last.c_str(), 0) != 0) return err(Error::io("replace", where.string(), errno));
    return {};
  }

  static Result<void, Error> write_at(int fd, const char* data, std::size_t size, la_int64_t offset,
                                      const fs::path& where) {
    std::size_t done = 0;
    while (done < size) {
      const ssize_t n = ::pwrite(fd, data + done, size - done, static_cast<off_t>(offset) +
                                                                  static_cast<off_t>(done));
      if (n < 0) {
        if (errno == EINTR) continue;
        return err(Error::io("write", where.string(), errno));
      }
      done += static_cast<std::size_t>(n);
    }
    return {};
  }

  struct Link {
    fs::path path;
    fs::path top;  // the link's top folder below the root; empty at the top
  };

  int root_;
  fs::path root_path_;
  std::string archive_name_;
  std::uint64_t budget_;
  std::uint64_t written_ = 0;
  std::vector<Link> links_;
};

Result<void, Error> extract(const fs::path& archive_path, const fs::path& scratch,
                            const std::string& archive_name, std::uint64_t declared_bytes) {
  auto opened = open_regular(archive_path, O_RDONLY);
  if (!opened) return err(std::move(opened).error());
  Fd in(*opened);
  Fd root(::open(scratch.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!root.ok()) return err(Error::io("open", scratch.string(), errno));

  ReadArchive reader;
  archive_read_support_filter_gzip(reader.a);
  archive_read_support_format_tar(reader.a);
  if (archive_read_open_fd(reader.a, in.get(), kReadBuffer) != ARCHIVE_OK) {
    return err(not_expected(archive_name, archive_text(reader.a)));
  }
  std::uint64_t budget = 0;
  if (__builtin_mul_overflow(declared_bytes, kMaxUnpackRatio, &budget)) budget = UINT64_MAX;
  Extractor extractor(root.get(), scratch, archive_name, budget);
  for (;;) {
    archive_entry* entry = nullptr;
    const int r = archive_read_next_header(reader.a, &entry);
    if (r == ARCHIVE_EOF) break;
    if (r != ARCHIVE_OK && r != ARCHIVE_WARN) return err(not_expected(archive_name, archive_text(reader.a)));
    if (auto done = extractor.entry(reader.a, entry); !done) return done;
  }
  return extractor.check_links();
}

}  // namespace

Result<void, Error> Store::mark(const fs::path& dir, const Pack& pack, const FileSpec& file,
                                SetAsideLog* set_aside) {
  if (file.unpack) {
    const std::string& u = *file.unpack;
    const fs::path scratch = dir / (std::string(kScratchPrefix) + u);
    std::error_code ec;
    fs::remove_all(scratch, ec);
    fs::create_directories(scratch, ec);
    if (ec) return err(Error::io("create", scratch.string(), ec));

    // A refused or failed unpack leaves nothing of what it wrote.
    struct ScratchGuard {
      const fs::path& path;
      ~ScratchGuard() {
        std::error_code ignored;
        fs::remove_all(path, ignored);
      }
    } guard{scratch};

    if (auto unpacked = extract(dir / file.name, scratch, file.name, file.bytes); !unpacked) return unpacked;

    const fs::path inner = scratch / u;
    if (!fs::is_directory(fs::symlink_status(inner, ec))) {
      return err(not_expected(file.name, "it does not contain " + u + "/"));
    }
    const fs::path stamp = inner / kUnpackedName;
    {
      Fd out(::open(stamp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0666));
      if (!out.ok()) return err(Error::io("create", stamp.string(), errno));
      if (auto written = tvrl_base::write_all(out.get(), file.sha256); !written) {
        return err(Error::io("write", stamp.string(), written.error().code));
      }
    }
    // Only an earlier unpack's own folder is removed; whatever else is there (a folder
    // a person unpacked by hand, with their notes in it) is kept under another name.
    const fs::path target = dir / u;
    const fs::file_type there = fs::symlink_status(target, ec).type();
    if (there != fs::file_type::not_found && unpacked_by_store(target)) {
      fs::remove_all(target, ec);
      if (ec) return err(Error::io("remove", target.string(), ec));
    } else if (there != fs::file_type::not_found) {
      auto aside = store::set_aside(dir, u);
      if (!aside) return err(std::move(aside).error());
      if (set_aside != nullptr) set_aside->push_back({u, std::move(aside).value(), there == fs::file_type::directory});
    }
    if (::renameat2(AT_FDCWD, inner.c_str(), AT_FDCWD, target.c_str(), RENAME_NOREPLACE) != 0) {
      return err(Error::io("rename", target.string(), errno));
    }
    fs::remove_all(scratch, ec);
    if (ec) return err(Error::io("remove", scratch.string(), ec));
  }

  Marker m = marker(dir);
  m.version = pack.version;
  m.files[file.name] = Verified{file.sha256, file.bytes, modified_ns(dir / file.name)};
  return save_marker(dir, m);
}

}  // namespace tvrl_models::store
