// Store::download: one pack under its lock, file by file.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <optional>
#include <vector>

#include "tvrl_base/fs.hpp"
#include "tvrl_base/hash.hpp"
#include "tvrl_models/store.hpp"

#include "aside.hpp"
#include "file_hash.hpp"

namespace tvrl_models::store {
namespace fs = std::filesystem;
using tvrl_base::err;
using tvrl_base::Result;

namespace {

std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) { return a > UINT64_MAX - b ? UINT64_MAX : a + b; }

// Hashes a file in place; Cancelled before any read once the flag is set.
Result<std::string, Error> hash_file(const fs::path& path, const FileSpec& file, const std::atomic<bool>& cancel,
                                     Tracker& tracker) {
  tvrl_base::Sha256 hash;
  auto hashed = hash_into(hash, path, file, cancel, tracker);
  if (!hashed) return err(std::move(hashed).error());
  return hash.finish_hex();
}

// Whether the file is the one an earlier run verified and recorded, unchanged since:
// then it is this store's own and may be replaced.
bool recorded(const fs::path& path, const Marker& marker, const std::string& name, std::uint64_t bytes) {
  const auto it = marker.files.find(name);
  if (it == marker.files.end()) return false;
  const std::uint64_t modified = modified_ns(path);
  return modified != 0 && it->second.bytes == bytes && it->second.modified_ns == modified;
}

// Removes what a download of the file left beside it, once the file itself is verified: its
// .part, when that is a regular file (a link is left alone). A failure only leaves it there.
void drop_part(const fs::path& dir, const FileSpec& file) {
  const fs::path part = dir / (file.name + std::string(kPartSuffix));
  struct stat st {};
  if (::lstat(part.c_str(), &st) == 0 && S_ISREG(st.st_mode)) (void)::unlink(part.c_str());
}

}  // namespace

PackLock::~PackLock() {
  if (fd_ >= 0) ::close(fd_);
}

Result<std::uint64_t, Error> free_space(const fs::path& dir) {
  auto free = tvrl_base::free_space(dir);
  if (!free) return err(Error::io("free space of", dir.string(), free.error().code));
  return *free;
}

Result<PackLock, Error> Store::lock(const fs::path& dir) {
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return err(Error::io("create", dir.string(), ec));
  const fs::path path = dir / kLockName;
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0666);
  if (fd < 0) return err(Error::io("open", path.string(), errno));
  PackLock held(fd);
  while (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    if (errno == EINTR) continue;
    if (errno == EWOULDBLOCK) return err(Error(Busy{}));
    return err(Error::io("lock", path.string(), errno));
  }
  return held;
}

Result<void, Error> Store::download(std::string_view pack_id, const std::atomic<bool>& cancel,
                                    const Tracker::Callback& progress, SetAsideLog* set_aside_log) const {
  const Pack* found = manifest_.find(pack_id);
  if (found == nullptr) return err(Error::unknown_pack(std::string(pack_id)));
  const Pack pack = *found;
  const fs::path dir = pack_dir(pack);
  auto held = lock(dir);
  if (!held) return err(std::move(held).error());

  const Marker before = marker(dir);
  std::uint64_t need = 0;
  std::uint64_t total = 0;
  for (const FileSpec& file : pack.files) {
    const auto [state, count] = file_state(dir, before, file);
    switch (state) {
      case FileState::Ready: break;
      case FileState::Present: need = saturating_add(need, count == file.bytes ? 0 : file.bytes); break;
      case FileState::Partial: need = saturating_add(need, file.bytes - count); break;
      case FileState::Missing: need = saturating_add(need, file.bytes); break;
    }
    total = saturating_add(total, file.bytes);
  }
  auto available = space(dir);
  if (!available) return err(std::move(available).error());
  if (*available < saturating_add(need, kSpaceMargin)) return err(Error(NoSpace{need, *available}));

  Tracker tracker(pack.id, total, progress);
  for (const FileSpec& file : pack.files) {
    const Marker current = marker(dir);
    const auto [state, count] = file_state(dir, current, file);
    bool fetch = state == FileState::Partial || state == FileState::Missing;
    if (state == FileState::Ready) drop_part(dir, file);
    std::optional<Rejected> rejected;
    if (state == FileState::Present) {
      const fs::path path = dir / file.name;
      bool matched = false;
      std::string digest;
      if (count == file.bytes) {
        auto hashed = hash_file(path, file, cancel, tracker);
        if (!hashed) return err(std::move(hashed).error());
        digest = std::move(hashed).value();
        matched = digest == file.sha256;
        if (matched) {
          if (auto marked = mark(dir, pack, file, set_aside_log); !marked) return marked;
          drop_part(dir, file);
        }
      }
      if (!matched && recorded(path, current, file.name, count)) {
        // An earlier version this store verified: replaced by the fetch.
        std::error_code ec;
        fs::remove(path, ec);
        if (ec) return err(Error::io("remove", path.string(), ec));
      } else if (!matched) {
        // Put there by someone else: kept, under a name that says it was refused.
        auto aside = set_aside(dir, file.name);
        if (!aside) return err(std::move(aside).error());
        if (set_aside_log != nullptr) set_aside_log->push_back({file.name, *aside, false});
        rejected = Rejected{file.name, count, digest, file.bytes, file.sha256,
                            file.urls.empty() ? std::string() : file.urls.front(), std::move(aside).value(), {}};
      }
      fetch = fetch || !matched;
    }
    if (fetch) {
      auto fetched = download_file(dir, pack, file, cancel, tracker, set_aside_log);
      if (!fetched) {
        // Without the fetch, the refused file is what the person has to hear about.
        if (!rejected || fetched.error().is<Cancelled>()) return fetched;
        rejected->then = fetched.error().display();
        return err(Error(std::move(*rejected)));
      }
    }
    tracker.emit(file.name, file.bytes, Phase::Downloading, file.bytes, true);
    tracker.base += file.bytes;
  }
  return {};
}

}  // namespace tvrl_models::store
