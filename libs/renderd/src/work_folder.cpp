#include "work_folder.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>
#include <set>
#include <thread>
#include <vector>

#include "tvrl_base/fs.hpp"
#include "tvrl_base/unicode.hpp"
#include "tvrl_base/utf8.hpp"
#include "tvrl_renderd/export_record.hpp"
#include "tvrl_renderd/leftovers.hpp"
#include "tvrl_renderd/pieces.hpp"

#include "cache_file.hpp"

namespace tvrl_renderd::pipeline {

namespace {

namespace fs = std::filesystem;
using tvrl_base::err;

// The largest fingerprint file read: 64 hex digits and a line feed, with
// room for blanks around them.
constexpr std::uint64_t kFingerprintBytes = 4096;

// Refuses a work folder holding anything the renderer did not write there:
// it moves and deletes what it finds in it, so it must be its own.
Result<void, RenderError> check_own_folder(const fs::path& work) {
  const std::set<std::string> recorded = recorded_drop_folders(work);
  std::error_code ec;
  for (fs::directory_iterator it(work, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().native();
    std::error_code kind;
    const fs::file_status st = fs::symlink_status(it->path(), kind);
    // Gone since it was listed: a background deletion's own doing.
    if (st.type() == fs::file_type::not_found) continue;
    if (fs::is_regular_file(st) && renderer_file(name)) continue;
    if (fs::is_directory(st) && recorded.count(name) != 0) continue;
    return err(RenderError::io(
        work, tvrl_base::IoError{"not a render work folder: it holds \"" + tvrl_base::sanitize_utf8(name) +
                                     "\", which the renderer did not write; use an empty folder",
                                 0}));
  }
  if (ec) return err(RenderError::io(work, ec));
  return {};
}

// Piece and soundtrack files being encoded when a render was killed; the work
// lock makes them nobody's now.
void remove_piece_temps(const fs::path& work) {
  std::error_code ec;
  std::vector<fs::path> old;
  for (fs::directory_iterator it(work, ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code kind;
    if (piece_temp_name(it->path().filename().native()) && fs::is_regular_file(it->symlink_status(kind))) {
      old.push_back(it->path());
    }
  }
  for (const fs::path& p : old) fs::remove(p, ec);
}

}  // namespace

bool piece_temp_name(std::string_view name) {
  const std::size_t at = name.rfind(".tmp-");
  if (name.empty() || name[0] != '.' || at == std::string_view::npos || !temp_file_name(name)) return false;
  const std::string_view base = name.substr(1, at - 1);
  return piece_file_name_valid(base) || base == kSoundtrackFile;
}

bool renderer_file(const std::string& name) {
  for (const std::string& own : {std::string(kFingerprintFile), std::string(kExportRecordFile),
                                 std::string(kLeftoversFile), std::string(kConcatFile)}) {
    if (name == own || name.rfind("." + own + ".tmp-", 0) == 0) return true;
  }
  return frame_file_name(name) || piece_file_name_valid(name) || piece_temp_name(name);
}

Result<WorkLock, RenderError> WorkLock::take(const fs::path& work, const CancelCheck& cancel) {
  const int fd = ::open(work.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return err(RenderError::io(work, std::error_code(errno, std::generic_category())));
  WorkLock lock(fd);
  while (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    if (errno != EWOULDBLOCK && errno != EINTR) {
      return err(RenderError::io(work, std::error_code(errno, std::generic_category())));
    }
    if (cancel && cancel()) return err(RenderError::cancelled());
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return lock;
}

WorkLock::~WorkLock() {
  if (fd_ >= 0) ::close(fd_);
}

Result<WorkLock, RenderError> open_work_folder(const RenderRequest& request, const std::string& fingerprint,
                                               const std::function<bool()>& may_write) {
  const fs::path& work = request.work;
  std::error_code ec;
  // The application's cache folder is made by its caller; only the last
  // level is made here, so a folder moved away is never made again.
  if (request.rules.own_cache) {
    fs::create_directory(work, ec);
  } else {
    fs::create_directories(work, ec);
  }
  if (ec) return err(RenderError::io(work, ec));
  auto lock = WorkLock::take(work, request.cancel);
  if (!lock) return err(std::move(lock).error());
  if (!may_write()) return err(RenderError::cancelled());
  remove_leftovers(work);
  if (!request.rules.outside_record.empty()) remove_outside_leftovers(request.rules.outside_record);
  if (!request.rules.own_cache) {
    if (auto own = check_own_folder(work); !own) return err(std::move(own).error());
  }
  if (!may_write()) return err(RenderError::cancelled());
  if (auto prepared = prepare_work(work, fingerprint); !prepared) return err(std::move(prepared).error());
  remove_piece_temps(work);
  return lock;
}

Result<void, RenderError> prepare_work(const fs::path& work, const std::string& fingerprint) {
  std::error_code ec;
  fs::create_directories(work, ec);
  if (ec) return err(RenderError::io(work, ec));
  const fs::path file = work / kFingerprintFile;
  if (auto text = read_cache_file(file, kFingerprintBytes); text && tvrl_base::is_valid_utf8(*text)) {
    if (tvrl_base::trim_utf8(*text) == fingerprint) return {};
  }
  // The old fingerprint goes first and the new one comes last, so a crash in
  // between never pairs old frames with the new fingerprint.
  if (fs::remove(file, ec); ec) return err(RenderError::io(file, ec));
  for (fs::directory_iterator it(work, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().native();
    // The leftovers record still names what is to be removed; the record and
    // the pieces have identities of their own.
    if (!renderer_file(name) || name == kLeftoversFile || name == kExportRecordFile ||
        piece_file_name_valid(name) || it->is_directory(ec)) {
      continue;
    }
    std::error_code rm;
    fs::remove(it->path(), rm);
    if (rm) return err(RenderError::io(it->path(), rm));
  }
  if (ec) return err(RenderError::io(work, ec));
  if (auto w = tvrl_base::write_file_atomic(file, fingerprint + "\n"); !w)
    return err(RenderError::io(file, w.error()));
  return {};
}

}  // namespace tvrl_renderd::pipeline
