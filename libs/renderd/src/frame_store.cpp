/*
 * Reads and replaces the files of single frames by name inside one open folder descriptor, and
 * judges which kept frames can serve again. A write fills a temporary file and renames it into
 * place, first clearing away a folder that blocks the name. frames_to_capture passes the needed
 * frames through present, read and a FrameCheck and lists those to make anew; kept_source takes
 * the same path for one frame, but also compares its key. The decoder handle and the scratch
 * buffer of a FrameCheck live on from one JPEG to the next.
 */
#include "frame_store.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <turbojpeg.h>
#include <unistd.h>

#include <cerrno>

#include "tvrl_base/fd.hpp"
#include "tvrl_renderd/leftovers.hpp"

#include "cache_file.hpp"
#include "piece_picture.hpp"

namespace tvrl_renderd::pipeline {

namespace {

namespace fs = std::filesystem;
using tvrl_base::err;

constexpr int kWidth = static_cast<int>(kVideoSize.width);
constexpr int kHeight = static_cast<int>(kVideoSize.height);
// A divisor of both sides: 1920x1080 becomes 240x135 with no remainder.
constexpr int kScale = 8;
// Names tried for a folder moved out of a frame's place.
constexpr int kRejectedNames = 100;

RenderError io_error(const fs::path& path, int code) {
  return RenderError::io(path, std::error_code(code, std::generic_category()));
}

// Makes room for a frame file where a folder stands: an empty one goes, any
// other moves aside, its content kept.
Result<void, RenderError> clear_place(int dir, const fs::path& path) {
  const std::string name = path.filename().native();
  // AT_REMOVEDIR removes an empty folder and nothing else; a full one fails with ENOTEMPTY or
  // EEXIST, depending on the file system, and goes on to the renaming below.
  if (::unlinkat(dir, name.c_str(), AT_REMOVEDIR) == 0) return {};
  if (errno != ENOTEMPTY && errno != EEXIST) return err(io_error(path, errno));
  for (int n = 1; n <= kRejectedNames; ++n) {
    const std::string aside = name + ".rejected" + (n == 1 ? std::string() : "-" + std::to_string(n));
    // RENAME_NOREPLACE makes a taken name fail with EEXIST instead of being replaced, so what was
    // moved aside earlier survives and the next number is tried, up to "-100".
    if (::renameat2(dir, name.c_str(), dir, aside.c_str(), RENAME_NOREPLACE) == 0) return {};
    if (errno != EEXIST) return err(io_error(path, errno));
  }
  return err(io_error(path, EEXIST));
}

}  // namespace

Result<FrameStore, RenderError> FrameStore::open(const fs::path& work) {
  const int fd = ::open(work.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return err(io_error(work, errno));
  return FrameStore(work, fd);
}

FrameStore::~FrameStore() {
  // A store that was moved from holds -1 and must not close the descriptor its successor now owns.
  if (fd_ >= 0) ::close(fd_);
}

bool FrameStore::present(std::uint32_t frame) const {
  for (const char* ext : {".jpg", ".key"}) {
    struct stat st {};
    // Without following links, a link reports its own type and so fails S_ISREG, even when it
    // points to a regular file.
    if (::fstatat(fd_, path(frame, ext).filename().c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode)) {
      return false;
    }
  }
  return true;
}

Result<std::string, RenderError> FrameStore::read(std::uint32_t frame, const char* ext) const {
  const fs::path file = path(frame, ext);
  const std::uint64_t limit = std::string_view(ext) == ".jpg" ? kFrameBytes : kKeyBytes;
  auto bytes = read_cache_file(fd_, file, limit);
  if (!bytes) return err(RenderError::io(file, bytes.error()));
  return std::move(*bytes);
}

Result<void, RenderError> FrameStore::write(std::uint32_t frame, const char* ext, std::string_view bytes) const {
  const fs::path file = path(frame, ext);
  const std::string name = file.filename().native();
  std::string temp;
  int fd = -1;
  // O_EXCL refuses a name that exists, so a temporary file of another writer is never opened. Such
  // a clash draws a new suffix, for 17 attempts at most (0 to 16); any other error returns at
  // once.
  for (int attempt = 0; fd < 0; ++attempt) {
    auto suffix = random_suffix();
    if (!suffix) return err(std::move(suffix).error());
    temp = "." + name + ".tmp-" + *suffix;
    fd = ::openat(fd_, temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0 && (errno != EEXIST || attempt >= 16)) return err(io_error(file, errno));
  }
  if (auto written = tvrl_base::write_all(fd, bytes); !written) {
    ::close(fd);
    ::unlinkat(fd_, temp.c_str(), 0);
    return err(io_error(file, written.error().code));
  }
  if (::close(fd) != 0) {
    // Saved first, because the unlinkat that follows may overwrite errno. A failed close can be
    // the first report of a write error, so the old frame file stays in place.
    const int code = errno;
    ::unlinkat(fd_, temp.c_str(), 0);
    return err(io_error(file, code));
  }
  if (::renameat(fd_, temp.c_str(), fd_, name.c_str()) != 0) {
    int code = errno;
    // The codes a rename gives when a folder holds the target name. After clearing it the rename
    // is tried once more, and a second failure is returned with the temporary file removed.
    if (code == EISDIR || code == ENOTEMPTY || code == EEXIST) {
      if (auto cleared = clear_place(fd_, file); !cleared) {
        ::unlinkat(fd_, temp.c_str(), 0);
        return cleared;
      }
      code = ::renameat(fd_, temp.c_str(), fd_, name.c_str()) == 0 ? 0 : errno;
    }
    if (code != 0) {
      ::unlinkat(fd_, temp.c_str(), 0);
      return err(io_error(file, code));
    }
  }
  return {};
}

FrameCheck::FrameCheck() : handle_(tjInitDecompress()) {}

FrameCheck::~FrameCheck() {
  if (handle_ != nullptr) tjDestroy(static_cast<tjhandle>(handle_));
}

bool FrameCheck::usable(std::string_view jpeg) {
  // With no handle, because tjInitDecompress failed here or in an earlier replacement, each JPEG
  // counts as unusable and its frame is made again.
  if (handle_ == nullptr || jpeg.empty()) return false;
  const bool ok = check(jpeg);
  // A handle that failed on a file keeps failing on the next ones (it keeps
  // the markers it saw): a new one for the next file.
  if (!ok) {
    tjDestroy(static_cast<tjhandle>(handle_));
    handle_ = tjInitDecompress();
  }
  return ok;
}

bool FrameCheck::check(std::string_view jpeg) {
  auto* handle = static_cast<tjhandle>(handle_);
  const auto* bytes = reinterpret_cast<const unsigned char*>(jpeg.data());
  const auto size = static_cast<unsigned long>(jpeg.size());
  int width = 0;
  int height = 0;
  int subsamp = 0;
  int colorspace = 0;
  if (tjDecompressHeader3(handle, bytes, size, &width, &height, &subsamp, &colorspace) != 0) return false;
  // Tested on the header alone, before the cost of decoding the picture.
  if (width != kWidth || height != kHeight || (colorspace != TJCS_YCbCr && colorspace != TJCS_GRAY)) return false;
  const int w = kWidth / kScale;
  const int h = kHeight / kScale;
  // One grey byte per pixel, 240 * 135 = 32400 in all; the pitch of 0 below means rows without
  // padding. As a member the buffer is allocated once and used again.
  scaled_.resize(static_cast<std::size_t>(w) * h);
  return tjDecompress2(handle, bytes, size, reinterpret_cast<unsigned char*>(scaled_.data()), w, 0, h, TJPF_GRAY,
                       TJFLAG_STOPONWARNING | TJFLAG_LIMITSCANS) == 0;
}

Result<std::vector<std::uint32_t>, RenderError> frames_to_capture(const FrameStore& store,
                                                                  const std::vector<std::uint32_t>& needed,
                                                                  const CancelCheck& cancel) {
  std::vector<std::uint32_t> out;
  FrameCheck check;
  std::string previous;  // the kept JPEG checked last, when it could be used
  for (std::uint32_t f : needed) {
    if (cancel && cancel()) return err(RenderError::cancelled());
    if (!store.present(f)) {
      // previous stays as it was here, so a kept frame after the gap can still match the JPEG
      // before it.
      out.push_back(f);
      continue;
    }
    auto key = store.read(f, ".key");
    auto jpeg = store.read(f, ".jpg");
    // Comparing bytes is far cheaper than decoding: when frames 5, 6 and 7 show the same still
    // picture, 5 is decoded and the other two are just compared.
    if (!key || key->empty() || !jpeg || (*jpeg != previous && !check.usable(*jpeg))) {
      out.push_back(f);
      previous.clear();
      continue;
    }
    previous = std::move(*jpeg);
  }
  return out;
}

std::optional<std::string> kept_source(const FrameStore& store, std::uint32_t frame, const std::string& key,
                                       FrameCheck& check) {
  if (!store.present(frame)) return std::nullopt;
  auto kept_key = store.read(frame, ".key");
  // Compared before the JPEG is read, so a stale frame costs one small read and no decoding.
  if (!kept_key || *kept_key != key) return std::nullopt;
  auto jpeg = store.read(frame, ".jpg");
  if (!jpeg || !check.usable(*jpeg)) return std::nullopt;
  return std::move(*jpeg);
}

}  // namespace tvrl_renderd::pipeline
