// The store over one models folder: pack folders, their markers of verified
// files, and the state of each file and pack, read from file metadata alone.
//
// A store holds no open files; each operation reads the folder afresh, so two
// stores over one folder see each other's results. One thread at a time.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "tvrl_base/result.hpp"
#include "tvrl_base/version.hpp"
#include "tvrl_models/error.hpp"
#include "tvrl_models/manifest.hpp"
#include "tvrl_models/progress.hpp"

namespace tvrl_models::store {

inline constexpr std::string_view kMarkerName = ".tvrl-pack.json";
inline constexpr std::string_view kMarkerTmpName = ".tvrl-pack.json.tmp";
inline constexpr std::string_view kLockName = ".tvrl-pack.lock";
inline constexpr std::string_view kUnpackedName = ".tvrl-unpacked";
inline constexpr std::string_view kPartSuffix = ".part";
inline constexpr std::string_view kScratchPrefix = ".unpack-";

// One verified file as the marker records it.
struct Verified {
  std::string sha256;             // the manifest digest it was verified against
  std::uint64_t bytes = 0;        // the manifest size
  std::uint64_t modified_ns = 0;  // modification time at verification (0 when unknown)
};

// The content of a pack's marker file.
struct Marker {
  std::string version;                    // empty in a pack without a marker
  std::map<std::string, Verified> files;  // by name, in byte order
};

// An entry found at the place of a pack file or of an archive's folder that is not the
// pack's own, moved aside and kept in the pack folder under a free "NAME.rejected[-N]".
struct SetAside {
  std::string name;     // the name it had
  std::string aside;    // the name it has now
  bool folder = false;  // a folder (else a file, or whatever else stood there)
};
// What one download moved aside, in order; told also when the download succeeds.
using SetAsideLog = std::vector<SetAside>;

enum class FileState { Ready, Present, Partial, Missing };
enum class PackState { Ready, Partial, Missing };

// "ready", "partial", "missing".
std::string_view pack_state_name(PackState state);

struct PackStatus {
  std::uint64_t bytes_present = 0;
  std::uint64_t bytes_total = 0;
  PackState state = PackState::Missing;
};

// Settings of the store's HTTP client (every download of the store uses them).
struct HttpAgent {
  std::string user_agent = "Tavrel/" + std::string(tvrl_base::kAppVersion);
  std::chrono::milliseconds connect_timeout{15000};
  std::chrono::milliseconds head_timeout{30000};  // no response head within this time
  std::chrono::milliseconds read_timeout{30000};  // no body byte for this long
};

// The open lock file of a pack download; the exclusive lock ends when it is dropped.
class PackLock {
 public:
  explicit PackLock(int fd) : fd_(fd) {}
  PackLock(PackLock&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
  PackLock& operator=(PackLock&&) = delete;
  PackLock(const PackLock&) = delete;
  PackLock& operator=(const PackLock&) = delete;
  ~PackLock();

 private:
  int fd_;
};

// Bytes available to unprivileged users on the file system of a folder.
using FreeSpaceFn = std::function<tvrl_base::Result<std::uint64_t, Error>(const std::filesystem::path&)>;
tvrl_base::Result<std::uint64_t, Error> free_space(const std::filesystem::path& dir);

inline constexpr std::uint64_t kSpaceMargin = 67108864;  // 64 MiB beyond what is still needed

class Store {
 public:
  HttpAgent agent;
  FreeSpaceFn space = free_space;
  // Waits between failed attempts on one source: base, 2 x base, 4 x base, ...
  std::chrono::nanoseconds backoff_base = std::chrono::seconds(1);
  // Failed attempts without real progress after the first before a source is given up.
  std::uint32_t retry_limit = 4;

  // A store over the root folder with the process's manifest. Reads and creates nothing.
  explicit Store(std::filesystem::path root);
  // The same over the given manifest (tests, tools).
  Store(std::filesystem::path root, Manifest manifest);

  const std::filesystem::path& root() const { return root_; }
  const Manifest& packs() const { return manifest_; }
  // The pack's folder under the root.
  std::filesystem::path pack_dir(const Pack& pack) const { return root_ / pack.dir; }

  // Bytes present and total, and the state. Fails only with UnknownPack; only reads.
  tvrl_base::Result<PackStatus, Error> status(std::string_view pack_id) const;

  // The state of one file of the pack folder with its byte count.
  static std::pair<FileState, std::uint64_t> file_state(const std::filesystem::path& dir,
                                                        const Marker& marker, const FileSpec& file);
  // The marker of the pack folder; empty when missing, unreadable or malformed. Never fails.
  static Marker marker(const std::filesystem::path& dir);
  // Whether an archive's unpacked folder carries exactly the archive's digest; true without unpack.
  static bool unpacked_ok(const std::filesystem::path& dir, const FileSpec& file);
  // Whether the folder is one an unpack made: a folder (not a link) holding the unpack
  // stamp as a regular file of 64 lower-case hexadecimal digits (any archive's digest).
  static bool unpacked_by_store(const std::filesystem::path& folder);
  // Unpacks the verified file when it is an archive, then records it in the marker.
  // An archive that cannot be read or unpacked safely, would write more than 16
  // times its manifest size in file bytes, or lacks its folder, fails with Archive
  // (a failed write of the folder with Io) and is left unrecorded and in place.
  // The folder it unpacks to carries the unpack stamp (".tvrl-unpacked", the archive's
  // digest); a folder at that place with the stamp is an earlier unpack and is
  // replaced, anything else there is someone's own and is moved aside (set_aside).
  static tvrl_base::Result<void, Error> mark(const std::filesystem::path& dir, const Pack& pack,
                                             const FileSpec& file, SetAsideLog* set_aside = nullptr);
  // Brings the pack into its folder under the lock: free-space check, then per file
  // in order skip (Ready), hash and mark or refetch (Present), or fetch (Partial,
  // Missing); a forced Downloading report ends each file. A Present file that does
  // not match is removed only when the marker records it unchanged (an earlier
  // version); any other is renamed to a free "NAME.rejected[-N]" and, when the fetch
  // after it fails, the download fails with Rejected. A file found verified (Ready,
  // or Present and matching) loses the regular-file ".part" an earlier attempt left
  // beside it. Fails with UnknownPack, Busy, NoSpace, Cancelled, Download, Checksum,
  // Rejected, Archive or Io; earlier files stay marked. Every file and folder moved
  // aside is added to `set_aside`, whatever the outcome.
  tvrl_base::Result<void, Error> download(std::string_view pack_id, const std::atomic<bool>& cancel,
                                          const Tracker::Callback& progress,
                                          SetAsideLog* set_aside = nullptr) const;

  // Creates the folder (and parents), opens or creates its ".tvrl-pack.lock" without
  // truncating it and takes an exclusive lock without waiting: Busy when held
  // (also by another open of this process), Io otherwise.
  static tvrl_base::Result<PackLock, Error> lock(const std::filesystem::path& dir);

  // Fetches the file into its ".part" (resuming from the bytes there), verifies its
  // digest, moves it into place and marks it. Sources are tried in order with
  // retries and back-off; the .part survives every failure and cancellation.
  // Fails with Cancelled, Io, Download (the last source's last failure) or Checksum.
  tvrl_base::Result<void, Error> download_file(const std::filesystem::path& dir, const Pack& pack,
                                               const FileSpec& file, const std::atomic<bool>& cancel,
                                               Tracker& tracker, SetAsideLog* set_aside = nullptr) const;

  // Writes the marker to its temporary name and renames it into place; Io on failure.
  static tvrl_base::Result<void, Error> save_marker(const std::filesystem::path& dir, const Marker& marker);

 private:
  std::filesystem::path root_;
  Manifest manifest_;
};

// The marker's exact JSON text (two-space pretty form, no final line end).
std::string marker_json(const Marker& marker);

// The file's modification time in nanoseconds since the epoch; 0 when it cannot
// be read or lies before the epoch.
std::uint64_t modified_ns(const std::filesystem::path& path);

// A Download error for the source address with the message's text.
Error net(std::string_view url, std::string_view message);

}  // namespace tvrl_models::store
