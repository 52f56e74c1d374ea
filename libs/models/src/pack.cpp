// Store::download: one pack under its lock, file by file.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include "tvrl_base/hash.hpp"
#include "tvrl_models/store.hpp"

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

}  // namespace

PackLock::~PackLock() {
  if (fd_ >= 0) ::close(fd_);
}

Result<std::uint64_t, Error> free_space(const fs::path& dir) {
  struct statvfs st {};
  if (::statvfs(dir.c_str(), &st) != 0) return err(Error::io("free space of", dir.string(), errno));
  const auto blocks = static_cast<std::uint64_t>(st.f_bavail);
  const auto size = static_cast<std::uint64_t>(st.f_frsize);
  if (size != 0 && blocks > UINT64_MAX / size) return UINT64_MAX;
  return blocks * size;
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
                                    const Tracker::Callback& progress) const {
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
    const auto [state, count] = file_state(dir, marker(dir), file);
    bool fetch = state == FileState::Partial || state == FileState::Missing;
    if (state == FileState::Present) {
      bool matched = false;
      if (count == file.bytes) {
        auto digest = hash_file(dir / file.name, file, cancel, tracker);
        if (!digest) return err(std::move(digest).error());
        matched = *digest == file.sha256;
        if (matched) {
          if (auto marked = mark(dir, pack, file); !marked) return marked;
        }
      }
      if (!matched) {
        std::error_code ec;
        fs::remove(dir / file.name, ec);
        if (ec) return err(Error::io("remove", (dir / file.name).string(), ec));
        fetch = true;
      }
    }
    if (fetch) {
      if (auto fetched = download_file(dir, pack, file, cancel, tracker); !fetched) return fetched;
    }
    tracker.emit(file.name, file.bytes, Phase::Downloading, file.bytes, true);
    tracker.base += file.bytes;
  }
  return {};
}

}  // namespace tvrl_models::store
