#include "file_hash.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <string_view>
#include <vector>

namespace tvrl_models::store {

namespace {
constexpr std::size_t kHashBuffer = 262144;
}  // namespace

tvrl_base::Result<std::uint64_t, Error> hash_into(tvrl_base::Sha256& hash, const std::filesystem::path& path,
                                                  const FileSpec& file, const std::atomic<bool>& cancel,
                                                  Tracker& tracker) {
  using tvrl_base::err;
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return err(Error::io("open", path.string(), errno));
  std::vector<char> buf(kHashBuffer);
  std::uint64_t done = 0;
  for (;;) {
    if (cancel.load(std::memory_order_relaxed)) {
      ::close(fd);
      return err(Error(Cancelled{}));
    }
    const ssize_t n = ::read(fd, buf.data(), buf.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      const int e = errno;
      ::close(fd);
      return err(Error::io("read", path.string(), e));
    }
    if (n == 0) break;
    hash.update(std::string_view(buf.data(), static_cast<std::size_t>(n)));
    done += static_cast<std::uint64_t>(n);
    tracker.emit(file.name, file.bytes, Phase::Checking, done, false);
  }
  ::close(fd);
  return done;
}

}  // namespace tvrl_models::store
