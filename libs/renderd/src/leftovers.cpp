/*
 * Records what a render may leave behind and deletes it later. Unwanted frames are renamed into a
 * drop folder named in the work folder's record; a detached thread deletes the folder and then
 * strikes its line. Temporary files elsewhere go into an outside record with their device and
 * inode, and are unlinked only while still the same file. A line is written before the thing it
 * names exists, so a process that dies leaves a trace. One mutex guards the records and the paths
 * in use within the process; a file lock orders changes to outside records between processes.
 */
#include "tvrl_renderd/leftovers.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>
#include <cerrno>
#include <charconv>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>

#include "tvrl_base/fs.hpp"
#include "tvrl_base/random.hpp"

#include "cache_file.hpp"

namespace tvrl_renderd::pipeline {

namespace {

namespace fs = std::filesystem;
using tvrl_base::err;

// Followed by exactly six letters or digits. Changing it would make folders recorded earlier
// unrecognisable to drop_folder_name.
constexpr std::string_view kDropPrefix = ".renderer.drop-";
// The largest record read: lines of drop folders (older versions' of whole
// paths), far more of them than renders leave.
constexpr std::uint64_t kLeftoversBytes = std::uint64_t{1} << 20;

// Guards every record's read-modify-write in this process, and `live`.
std::mutex& record_mutex() {
  static auto* mu = new std::mutex;  // never destroyed: detached removers may outlive main
  return *mu;
}
// What this process recorded and still uses: never removed as a leftover.
std::set<std::string>& live() {
  // Holds the native text of normal paths, so every insert, lookup and erase must spell the path
  // the same way.
  static auto* paths = new std::set<std::string>;
  return *paths;
}

// The background deletions under way. They have a mutex of their own, never held together with
// record_mutex, so waiting for them does not block the records.
struct Removals {
  std::mutex mu;
  std::condition_variable cv;
  std::set<std::string> running;  // folders being deleted
};
Removals& removals() {
  static auto* r = new Removals;
  return *r;
}

// Absolute and normal, without a trailing separator: one spelling per place.
fs::path normal(const fs::path& p) {
  std::error_code ec;
  fs::path a = fs::absolute(p, ec);
  if (ec) a = p;
  a = a.lexically_normal();
  // "/a/b/" normalises with an empty file name, and its parent is "/a/b". Links are not resolved.
  if (!a.has_filename() && a.has_parent_path()) a = a.parent_path();
  return a;
}

bool alnum(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }

bool six_alnum(std::string_view s) {
  if (s.size() != 6) return false;
  for (char c : s) {
    if (!alnum(c)) return false;
  }
  return true;
}

// Empty text is refused, so a name or number with no digits at all does not pass.
bool all_digits(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

// One path a line; "%", tabs and line breaks escaped, so any path survives.
std::string escape(const std::string& s) {
  // Escaping "%" itself keeps the round trip exact: the literal text "a%0A" is stored as "a%250A"
  // and read back unchanged, not as a line break.
  std::string out;
  for (char c : s) {
    if (c == '%') {
      out += "%25";
    } else if (c == '\n') {
      out += "%0A";
    } else if (c == '\t') {
      out += "%09";
    } else {
      out += c;
    }
  }
  return out;
}

// One pass from left to right, so text produced by an escape is not unescaped again. A "%" that
// starts none of the three sequences is kept as it stands.
std::string unescape(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && s.substr(i, 3) == "%25") {
      out += '%';
      i += 2;
    } else if (s[i] == '%' && s.substr(i, 3) == "%0A") {
      out += '\n';
      i += 2;
    } else if (s[i] == '%' && s.substr(i, 3) == "%09") {
      out += '\t';
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

// The raw lines of a record file, empty ones skipped.
std::vector<std::string> raw_lines(const fs::path& file) {
  // The lines stay escaped, because read_outside must split at the real tab before unescaping. A
  // file that cannot be read counts as an empty record.
  std::vector<std::string> out;
  auto text = tvrl_base::read_file(file);
  if (!text) return out;
  std::size_t start = 0;
  while (start < text->size()) {
    std::size_t end = text->find('\n', start);
    if (end == std::string::npos) end = text->size();
    if (end > start) out.push_back(text->substr(start, end - start));
    start = end + 1;
  }
  return out;
}

// Callers hold record_mutex from this read until any write that depends on it, or two threads
// could lose each other's lines.
std::vector<std::string> read_lines(const fs::path& work) {
  std::vector<std::string> out;
  auto text = read_cache_file(work / kLeftoversFile, kLeftoversBytes);
  if (!text) return out;
  std::size_t start = 0;
  while (start < text->size()) {
    std::size_t end = text->find('\n', start);
    if (end == std::string::npos) end = text->size();
    if (end > start) out.push_back(unescape(std::string_view(*text).substr(start, end - start)));
    start = end + 1;
  }
  return out;
}

Result<void, RenderError> write_lines(const fs::path& work, const std::vector<std::string>& lines) {
  const fs::path file = work / kLeftoversFile;
  // An empty record is no file at all; removing one that is already absent is not an error.
  if (lines.empty()) {
    std::error_code ec;
    fs::remove(file, ec);
    if (ec) return err(RenderError::io(file, ec));
    return {};
  }
  std::string text;
  for (const std::string& line : lines) text += escape(line) + "\n";
  if (auto w = tvrl_base::write_file_atomic(file, text); !w) return err(RenderError::io(file, w.error()));
  return {};
}

void forget_line(const fs::path& work, const std::string& line);

// Deletes the folder on a thread of its own, once per folder at a time; the
// record forgets the line naming it when it is gone.
void remove_in_background(const fs::path& work, const fs::path& folder, const std::string& line) {
  {
    Removals& r = removals();
    std::lock_guard<std::mutex> lock(r.mu);
    // A folder already being deleted is left to the thread that has it.
    if (!r.running.insert(folder.native()).second) return;  // folder is normal here
  }
  // Everything is captured by value, as the detached thread outlives the caller's references.
  std::thread([work, folder, line] {
    std::error_code ec;
    fs::remove_all(folder, ec);
    // What counts is whether the folder is gone, not the error from remove_all. A folder only
    // partly deleted keeps its line, so a later process can try again.
    if (!fs::exists(fs::symlink_status(folder, ec))) {
      {
        std::lock_guard<std::mutex> lock(record_mutex());
        // The mutex is not recursive and forget_line takes it too, so this block ends before that
        // call.
        live().erase(folder.native());
      }
      forget_line(work, line);
    }
    Removals& r = removals();
    {
      std::lock_guard<std::mutex> lock(r.mu);
      // Done last, so wait_for_removals does not return true before the record has been brought up
      // to date.
      r.running.erase(folder.native());
    }
    r.cv.notify_all();
  }).detach();
}

// How the record names a drop folder directly inside work: by its name
// alone, so the record holds after the project moves. None for another path.
std::optional<std::string> line_for(const fs::path& work, const fs::path& path) {
  // With work "/p/w", "/p/w/.renderer.drop-Ab12Cd" gives ".renderer.drop-Ab12Cd", while the same
  // name one folder deeper gives none.
  const fs::path entry = normal(path);
  const std::string name = entry.filename().native();
  if (entry.parent_path() == normal(work) && drop_folder_name(name)) return name;
  return std::nullopt;
}

// The place a line names: a relative line inside work, an absolute one as written.
fs::path place_of(const fs::path& work, const std::string& line) {
  const fs::path p(line);
  return p.is_absolute() ? p : normal(work) / p;
}

// The drop folder inside work a line stands for: a relative line of that
// name, or an older record's absolute entry by its name (the project may have
// moved since). None for any other line.
std::optional<fs::path> drop_folder_of(const fs::path& work, const std::string& line) {
  const fs::path p(line);
  const std::string name = p.filename().native();
  if (!drop_folder_name(name)) return std::nullopt;
  // A relative line must be the bare name: "x/.renderer.drop-Ab12Cd" is refused. An absolute one
  // keeps only its name and is placed in the current work folder, so the result lies directly
  // inside work whatever the record says.
  if (!p.is_absolute() && p != fs::path(name)) return std::nullopt;
  return normal(work) / name;
}

// Must be called without record_mutex held, as it takes it. The file is rewritten only when a line
// was dropped.
void forget_line(const fs::path& work, const std::string& entry) {
  std::lock_guard<std::mutex> lock(record_mutex());
  std::vector<std::string> lines = read_lines(work);
  std::vector<std::string> kept;
  for (std::string& line : lines) {
    if (line != entry) kept.push_back(std::move(line));
  }
  if (kept.size() != lines.size()) (void)write_lines(work, kept);
}

// Device and inode together tell a file from another one later placed at the same path.
struct FileId {
  std::uint64_t dev = 0;
  std::uint64_t ino = 0;
  bool operator==(const FileId&) const = default;
};

// A line of the outside record: the escaped absolute path, then, once the
// file is made, a tab and "device:inode" in decimal.
struct OutsideLine {
  std::string path;
  std::optional<FileId> id;
};

std::optional<FileId> parse_id(std::string_view text) {
  const std::size_t colon = text.find(':');
  if (colon == std::string_view::npos) return std::nullopt;
  FileId id;
  const std::string_view dev = text.substr(0, colon);
  const std::string_view ino = text.substr(colon + 1);
  // from_chars stops quietly at the first non-digit, so "12:34x" would pass as 12 and 34 without
  // this check. Numbers too large for 64 bits are caught by the error codes below.
  if (!all_digits(dev) || !all_digits(ino)) return std::nullopt;
  const auto a = std::from_chars(dev.data(), dev.data() + dev.size(), id.dev);
  const auto b = std::from_chars(ino.data(), ino.data() + ino.size(), id.ino);
  if (a.ec != std::errc() || b.ec != std::errc()) return std::nullopt;
  return id;
}

std::vector<OutsideLine> read_outside(const fs::path& record) {
  std::vector<OutsideLine> out;
  for (const std::string& raw : raw_lines(record)) {
    const std::size_t tab = raw.find('\t');
    OutsideLine line{unescape(std::string_view(raw).substr(0, tab)), std::nullopt};
    // A malformed identity reads as none, and remove_own_temp then accepts the file only if it is
    // empty.
    if (tab != std::string::npos) line.id = parse_id(std::string_view(raw).substr(tab + 1));
    out.push_back(std::move(line));
  }
  return out;
}

// Callers hold both record_mutex and the record's RecordLock, from before the lines were read.
Result<void, RenderError> write_outside(const fs::path& record, const std::vector<OutsideLine>& lines) {
  if (lines.empty()) {
    std::error_code ec;
    fs::remove(record, ec);
    if (ec) return err(RenderError::io(record, ec));
    return {};
  }
  std::string text;
  for (const OutsideLine& line : lines) {
    text += escape(line.path);
    if (line.id) text += "\t" + std::to_string(line.id->dev) + ":" + std::to_string(line.id->ino);
    text += "\n";
  }
  if (auto w = tvrl_base::write_file_atomic(record, text); !w) return err(RenderError::io(record, w.error()));
  return {};
}

// An exclusive flock on the lock file of the record's folder, held while it
// lives, so the user's processes change their records one at a time.
class RecordLock {
 public:
  static Result<RecordLock, RenderError> take(const fs::path& record) {
    const fs::path dir = record.parent_path();
    std::error_code ec;
    fs::create_directories(dir, ec);
    if (ec) return err(RenderError::io(dir, ec));
    // A separate file, because write_outside removes the record when it is empty, and a lock on a
    // removed file would exclude nobody who opens a new one.
    const fs::path file = dir / ".lock";
    // Close-on-exec matters here: a program started meanwhile would otherwise inherit the
    // descriptor and keep the lock held after this process closes it.
    const int fd = ::open(file.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) return err(RenderError::io(file, std::error_code(errno, std::generic_category())));
    // Owns the descriptor before the wait, so the error return below closes it as well.
    RecordLock lock(fd);
    while (::flock(fd, LOCK_EX) != 0) {
      if (errno != EINTR) return err(RenderError::io(file, std::error_code(errno, std::generic_category())));
    }
    return lock;
  }
  // The source is left with -1, so the descriptor is closed once, and with it the lock is
  // released.
  RecordLock(RecordLock&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
  RecordLock& operator=(RecordLock&&) = delete;
  ~RecordLock() {
    if (fd_ >= 0) ::close(fd_);
  }

 private:
  explicit RecordLock(int fd) : fd_(fd) {}
  int fd_ = -1;
};

// Removes a recorded temporary output only while it is the file the render
// made: a regular file, empty or an MP4 (its first box "ftyp"), that no writer
// holds locked (a render in any process keeps its file locked), with the
// recorded device and inode, or, without them, empty. False when it stays.
bool remove_own_temp(const fs::path& p, const std::optional<FileId>& made) {
  // A link is not followed, and O_NONBLOCK keeps the open from waiting when the path is a named
  // pipe.
  const int fd = ::open(p.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return false;
  bool removed = false;
  struct stat st {};
  const auto same = [&made](const struct stat& s) {
    return made ? FileId{static_cast<std::uint64_t>(s.st_dev), static_cast<std::uint64_t>(s.st_ino)} == *made
                : s.st_size == 0;
  };
  // Tested on the open descriptor rather than the path. The lock is tried without waiting: if a
  // writer holds it, the file is in use and stays.
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && same(st) && ::flock(fd, LOCK_EX | LOCK_NB) == 0) {
    char head[8] = {};
    // An MP4 box starts with a four-byte size and then its type, so the type is in bytes 4 to 7. A
    // file of 1 to 7 bytes is not accepted.
    const ssize_t n = st.st_size == 0 ? 0 : ::pread(fd, head, sizeof head, 0);
    const bool video = st.st_size == 0 || (n == 8 && std::string_view(head + 4, 4) == "ftyp");
    struct stat now {};
    // The path may have come to name another file since the open, so it must still lead to the
    // inode just examined before it is unlinked.
    if (video && ::lstat(p.c_str(), &now) == 0 && now.st_dev == st.st_dev && now.st_ino == st.st_ino) {
      removed = ::unlink(p.c_str()) == 0;
    }
  }
  ::close(fd);
  return removed;
}

// The slower way, for when no drop folder can be had. Each error is ignored, so one stubborn file
// does not keep the others.
void delete_frames_in_place(const std::vector<fs::path>& frames) {
  for (const fs::path& p : frames) {
    std::error_code ec;
    fs::remove(p, ec);
  }
}

}  // namespace

bool drop_folder_name(std::string_view name) {
  // The prefix comparison comes first, since the second substr would throw on a name shorter than
  // the prefix.
  return name.substr(0, kDropPrefix.size()) == kDropPrefix && six_alnum(name.substr(kDropPrefix.size()));
}

bool frame_file_name(std::string_view n) {
  if (!n.empty() && n.front() == '.') {
    const std::size_t tmp = n.find(".tmp-");
    if (tmp == std::string_view::npos) return false;
    // ".frame_12.jpg.tmp-x" has the mark at 13, so the 12 characters after the dot,
    // "frame_12.jpg", are judged like a finished frame's name.
    n = n.substr(1, tmp - 1);
  }
  if (n.substr(0, 6) != "frame_") return false;
  n.remove_prefix(6);
  // Four characters of extension and at least one digit.
  if (n.size() < 5) return false;
  const std::string_view ext = n.substr(n.size() - 4);
  return (ext == ".jpg" || ext == ".key") && all_digits(n.substr(0, n.size() - 4));
}

bool temp_file_name(std::string_view name) {
  constexpr std::string_view kMark = ".tmp-";
  // The shortest name is a dot, one character, the mark and six more, 13 in all: ".a.tmp-Ab12Cd".
  // The mark is measured from the end, so an earlier ".tmp-" in the name does no harm.
  if (name.size() < 1 + 1 + kMark.size() + 6 || name[0] != '.') return false;
  const std::size_t mark = name.size() - 6 - kMark.size();
  return name.substr(mark, kMark.size()) == kMark && six_alnum(name.substr(mark + kMark.size()));
}

Result<std::string, RenderError> random_suffix() {
  static constexpr char kChars[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
  auto bytes = tvrl_base::random_bytes(6);
  if (!bytes) return err(RenderError::io("/dev/urandom", bytes.error()));
  std::string out;
  // Draws from the same 62 characters six_alnum accepts; a byte of 65 gives index 3, "d".
  for (unsigned char b : *bytes) out += kChars[b % 62];
  return out;
}

// To be called before the folder is made. A path already recorded is a success and is not listed
// twice; if the write fails, the path is no longer counted as in use.
Result<void, RenderError> record_leftover(const fs::path& work, const fs::path& path) {
  const auto entry = line_for(work, path);
  if (!entry) return err(RenderError::invalid(path, "not a drop folder of the work folder"));
  const std::string place = normal(path).native();
  std::lock_guard<std::mutex> lock(record_mutex());
  std::vector<std::string> lines = read_lines(work);
  // Marked in the same locked section that writes the line, so remove_leftovers cannot see the
  // line without the mark.
  live().insert(place);
  for (const std::string& line : lines) {
    if (line == *entry) return {};
  }
  lines.push_back(*entry);
  auto written = write_lines(work, lines);
  if (!written) live().erase(place);
  return written;
}

void forget_leftover(const fs::path& work, const fs::path& path) {
  {
    std::lock_guard<std::mutex> lock(record_mutex());
    live().erase(normal(path).native());
  }
  if (const auto entry = line_for(work, path)) forget_line(work, *entry);
}

// Returns the place of every line, including lines that name no drop folder; recorded_drop_folders
// filters those out.
std::vector<fs::path> recorded_leftovers(const fs::path& work) {
  std::lock_guard<std::mutex> lock(record_mutex());
  std::vector<fs::path> out;
  for (const std::string& line : read_lines(work)) out.push_back(place_of(work, line));
  return out;
}

std::set<std::string> recorded_drop_folders(const fs::path& work) {
  std::lock_guard<std::mutex> lock(record_mutex());
  std::set<std::string> out;
  for (const std::string& line : read_lines(work)) {
    if (auto folder = drop_folder_of(work, line)) out.insert(folder->filename().native());
  }
  return out;
}

// Stale lines are collected under the lock and acted on after it, because forget_line takes the
// same mutex.
void remove_leftovers(const fs::path& work) {
  std::vector<std::string> stale;
  {
    std::lock_guard<std::mutex> lock(record_mutex());
    for (const std::string& line : read_lines(work)) {
      const auto folder = drop_folder_of(work, line);
      if (live().count((folder ? *folder : place_of(work, line)).native()) == 0) stale.push_back(line);
    }
  }
  for (const std::string& line : stale) {
    std::error_code ec;
    if (auto folder = drop_folder_of(work, line)) {
      // The status of the entry itself: a link or plain file under a drop folder's name is neither
      // deleted nor forgotten.
      const fs::file_status st = fs::symlink_status(*folder, ec);
      if (fs::is_directory(st)) {
        remove_in_background(work, *folder, line);
      } else if (!fs::exists(st)) {
        forget_line(work, line);
      }
      continue;
    }
    // Not a drop folder: no record inside a work folder authorises anything else.
    forget_line(work, line);
  }
}

// Takes the process mutex before the file lock, the order used by the other functions here that
// need both. A path already listed keeps its old identity until identify_outside replaces it.
Result<void, RenderError> record_outside(const fs::path& record, const fs::path& path) {
  const std::string place = normal(path).native();
  std::lock_guard<std::mutex> guard(record_mutex());
  auto lock = RecordLock::take(record);
  if (!lock) return err(std::move(lock).error());
  std::vector<OutsideLine> lines = read_outside(record);
  live().insert(place);
  for (const OutsideLine& line : lines) {
    if (line.path == place) return {};
  }
  lines.push_back({place, std::nullopt});
  auto written = write_outside(record, lines);
  if (!written) live().erase(place);
  return written;
}

// Tries out what recording needs: the folder, its lock and a new file in it. Folders it creates
// and the lock file remain.
Result<void, RenderError> try_outside_record(const fs::path& record) {
  const fs::path dir = normal(record).parent_path();
  // A dangling link on the way would only say "file exists" below.
  fs::path at;
  for (const fs::path& part : dir) {
    at /= part;
    std::error_code ec;
    const fs::file_status st = fs::symlink_status(at, ec);
    if (ec || !fs::is_symlink(st)) continue;
    // status follows the link where symlink_status did not, so only a link with no target is
    // reported; for "/a/b" the loop tests "/", "/a" and "/a/b".
    if (!fs::exists(fs::status(at, ec))) {
      const fs::path target = fs::read_symlink(at, ec);
      return err(RenderError::io(
          at, tvrl_base::IoError{"a link to " + target.string() + ", which does not exist", 0}));
    }
  }
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return err(RenderError::io(dir, ec));
  {
    auto lock = RecordLock::take(record);
    if (!lock) return err(std::move(lock).error());
  }
  // An unnamed file where the file system has them, else a named one removed at once.
  int fd = ::open(dir.c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, 0600);
  if (fd >= 0) {
    ::close(fd);
    return {};
  }
  // These codes mean that O_TMPFILE itself is not supported; any other, such as a denied
  // permission, is a real failure.
  if (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL) {
    return err(RenderError::io(dir, std::error_code(errno, std::generic_category())));
  }
  // mkostemp writes the chosen characters into this string, and the unlink below needs the final
  // name.
  std::string name = (dir / ".check.tmp-XXXXXX").native();
  fd = ::mkostemp(name.data(), O_CLOEXEC);
  if (fd < 0) return err(RenderError::io(dir, std::error_code(errno, std::generic_category())));
  ::close(fd);
  ::unlink(name.c_str());
  return {};
}

// Called once the file exists. Replaces any earlier identity of the path, and adds the line if it
// is missing.
Result<void, RenderError> identify_outside(const fs::path& record, const fs::path& path) {
  const std::string place = normal(path).native();
  struct stat st {};
  if (::lstat(place.c_str(), &st) != 0) {
    return err(RenderError::io(path, std::error_code(errno, std::generic_category())));
  }
  const FileId id{static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino)};
  std::lock_guard<std::mutex> guard(record_mutex());
  auto lock = RecordLock::take(record);
  if (!lock) return err(std::move(lock).error());
  std::vector<OutsideLine> lines = read_outside(record);
  bool found = false;
  for (OutsideLine& line : lines) {
    if (line.path == place) {
      line.id = id;
      found = true;
    }
  }
  if (!found) lines.push_back({place, id});
  return write_outside(record, lines);
}

void forget_outside(const fs::path& record, const fs::path& path) {
  const std::string place = normal(path).native();
  std::lock_guard<std::mutex> guard(record_mutex());
  // Done before the file lock is tried, so even when that fails a later remove_outside_leftovers
  // may deal with the line.
  live().erase(place);
  auto lock = RecordLock::take(record);
  if (!lock) return;
  std::vector<OutsideLine> lines = read_outside(record);
  std::vector<OutsideLine> kept;
  for (OutsideLine& line : lines) {
    if (line.path != place) kept.push_back(std::move(line));
  }
  if (kept.size() != lines.size()) (void)write_outside(record, kept);
}

std::vector<fs::path> recorded_outside(const fs::path& record) {
  std::lock_guard<std::mutex> guard(record_mutex());
  std::vector<fs::path> out;
  for (const OutsideLine& line : read_outside(record)) out.emplace_back(line.path);
  return out;
}

void remove_outside_leftovers(const fs::path& record) {
  std::lock_guard<std::mutex> guard(record_mutex());
  std::error_code ec;
  // Without a record there is nothing to do, and taking the lock would create its folder.
  if (!fs::exists(fs::symlink_status(record, ec))) return;
  auto lock = RecordLock::take(record);
  if (!lock) return;
  std::vector<OutsideLine> lines = read_outside(record);
  std::vector<OutsideLine> kept;
  for (OutsideLine& line : lines) {
    const fs::path p(line.path);
    const bool mine = p.is_absolute() && temp_file_name(p.filename().native());
    // A line is acted on only if its path is absolute, has the shape of a temporary name and is
    // not in use by this process. Other lines are kept untouched.
    if (mine && live().count(line.path) == 0) {
      if (!fs::exists(fs::symlink_status(p, ec))) continue;
      if (remove_own_temp(p, line.id)) continue;
    }
    // Still written, or no longer the file the render made: it stays.
    kept.push_back(std::move(line));
  }
  if (kept.size() != lines.size()) (void)write_outside(record, kept);
}

// Clears the frames out of the work folder quickly and leaves the slow deletion to a thread. If
// the suffix, the record or the folder fails, the frames are deleted on the spot instead.
void drop_frames(const fs::path& work) {
  std::error_code ec;
  std::vector<fs::path> frames;
  for (fs::directory_iterator it(work, ec), end; !ec && it != end; it.increment(ec)) {
    if (frame_file_name(it->path().filename().native())) frames.push_back(it->path());
  }
  if (frames.empty()) return;
  auto suffix = random_suffix();
  if (!suffix) return delete_frames_in_place(frames);
  const fs::path folder = normal(work) / (std::string(kDropPrefix) + *suffix);
  if (!record_leftover(work, folder)) return delete_frames_in_place(frames);
  // False also when the folder already exists; one this call did not make is not used.
  if (!fs::create_directory(folder, ec) || ec) {
    forget_leftover(work, folder);
    return delete_frames_in_place(frames);
  }
  // Renames are quick; deleting thousands of large files is not.
  for (const fs::path& p : frames) {
    std::error_code moved;
    fs::rename(p, folder / p.filename(), moved);
    if (moved) fs::remove(p, moved);
  }
  // line_for has a value here, since record_leftover accepted the same folder.
  remove_in_background(work, folder, *line_for(work, folder));
}

// True once no deletion is running, false when the limit passes first; the threads carry on either
// way.
bool wait_for_removals(std::chrono::milliseconds limit) {
  Removals& r = removals();
  std::unique_lock<std::mutex> lock(r.mu);
  return r.cv.wait_for(lock, limit, [&] { return r.running.empty(); });
}

}  // namespace tvrl_renderd::pipeline
