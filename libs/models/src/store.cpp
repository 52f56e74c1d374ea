/*
 * Judges how much of a pack is on disk and keeps the marker, a JSON record of the files already
 * verified. status and file_state compare sizes, times and recorded digests without hashing any
 * file, so Ready rests on a marker entry that still fits the file. An unreadable or misshapen
 * marker reads as empty, which turns files back to Present and leads download to hash them again.
 * save_marker replaces the whole record, so a change starts from what marker returned.
 */
#include "tvrl_models/store.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "tvrl_base/fd.hpp"
#include "tvrl_base/fs.hpp"
#include "tvrl_base/hash.hpp"
#include "tvrl_base/json.hpp"

namespace tvrl_models::store {
namespace fs = std::filesystem;
using tvrl_base::err;
using tvrl_base::Result;
using tvrl_base::json::Json;

namespace {

// Size of the file at the path (links followed), or nothing when its metadata cannot be read.
std::optional<std::uint64_t> stat_size(const fs::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  return static_cast<std::uint64_t>(st.st_size);
}

// A marker number: a JSON integer that fits 64 bits.
std::optional<std::uint64_t> u64_of(const Json& v) {
  if (!v.is_number_unsigned()) return std::nullopt;
  return v.get<std::uint64_t>();
}

}  // namespace

std::string_view pack_state_name(PackState state) {
  switch (state) {
    case PackState::Ready: return "ready";
    case PackState::Partial: return "partial";
    case PackState::Missing: return "missing";
  }
  return "missing";
}

Store::Store(fs::path root) : Store(std::move(root), tvrl_models::manifest()) {}

Store::Store(fs::path root, Manifest manifest)
    : root_(std::move(root)), manifest_(std::move(manifest)) {}

// Adds up the files' states without taking the pack lock. With one file of 100 bytes Ready and one
// of 50 with a 20-byte part, it reports 120 of 150 and Partial. A part of zero bytes alone still
// gives Missing, and a pack without files is Ready.
Result<PackStatus, Error> Store::status(std::string_view pack_id) const {
  const Pack* pack = manifest_.find(pack_id);
  if (pack == nullptr) return err(Error::unknown_pack(std::string(pack_id)));
  const fs::path dir = pack_dir(*pack);
  const Marker m = marker(dir);
  PackStatus st;
  bool complete = true;
  for (const FileSpec& file : pack->files) {
    const auto [state, count] = file_state(dir, m, file);
    switch (state) {
      case FileState::Ready: st.bytes_present += file.bytes; break;
      // A file longer than declared counts only up to its declared size, so bytes_present cannot
      // pass bytes_total.
      case FileState::Present: st.bytes_present += std::min(file.bytes, count); break;
      case FileState::Partial: st.bytes_present += count; break;
      case FileState::Missing: break;
    }
    if (state != FileState::Ready) complete = false;
    st.bytes_total += file.bytes;
  }
  if (complete) {
    st.state = PackState::Ready;
  } else {
    st.state = st.bytes_present == 0 ? PackState::Missing : PackState::Partial;
  }
  return st;
}

std::pair<FileState, std::uint64_t> Store::file_state(const fs::path& dir, const Marker& marker,
                                                      const FileSpec& file) {
  const fs::path path = dir / file.name;
  const std::optional<std::uint64_t> size = stat_size(path);
  if (!size) {
    fs::path part = path;
    part += kPartSuffix;
    const std::optional<std::uint64_t> part_size = stat_size(part);
    if (!part_size) return {FileState::Missing, 0};
    // The cap keeps the count within the declared size; download subtracts it from file.bytes,
    // which would wrap for a longer part.
    return {FileState::Partial, std::min(*part_size, file.bytes)};
  }
  const std::uint64_t n = *size;
  // The real size is returned uncapped here, because download compares it with file.bytes to
  // decide whether hashing is worthwhile.
  if (n != file.bytes) return {FileState::Present, n};
  const auto it = marker.files.find(file.name);
  if (it == marker.files.end()) return {FileState::Present, n};
  const Verified& v = it->second;
  // The digest is compared as well, so when a manifest changes it for a file of equal size, the
  // old entry no longer makes that file Ready.
  if (v.bytes != n || v.modified_ns != modified_ns(path) || v.sha256 != file.sha256) {
    return {FileState::Present, n};
  }
  // An archive whose folder or stamp is missing goes back to Present; download then hashes it and
  // calls mark, which unpacks it again.
  return {unpacked_ok(dir, file) ? FileState::Ready : FileState::Present, n};
}

Marker Store::marker(const fs::path& dir) {
  auto bytes = tvrl_base::read_file(dir / kMarkerName);
  if (!bytes) return {};
  // With exceptions turned off, a syntax error comes back as a discarded value.
  const Json doc = Json::parse(*bytes, nullptr, false);
  if (doc.is_discarded() || !doc.is_object()) return {};
  const auto version = doc.find("version");
  const auto files = doc.find("files");
  if (version == doc.end() || files == doc.end() || !version->is_string() || !files->is_object()) {
    return {};
  }
  Marker m;
  m.version = version->get<std::string>();
  for (const auto& [name, entry] : files->items()) {
    // One misshapen entry discards the whole marker. A negative number such as -1 passes the type
    // tests but fails u64_of, and drops only its own entry.
    if (!entry.is_object()) return {};
    const auto sha = entry.find("sha256");
    const auto bytes_v = entry.find("bytes");
    const auto mod = entry.find("modified_ns");
    if (sha == entry.end() || bytes_v == entry.end() || mod == entry.end() || !sha->is_string() ||
        !bytes_v->is_number_integer() || !mod->is_number()) {
      return {};
    }
    // A number beyond 64 bits can match no file: the entry is left out.
    const std::optional<std::uint64_t> b = u64_of(*bytes_v);
    const std::optional<std::uint64_t> t = u64_of(*mod);
    if (!b || !t) continue;
    m.files[name] = Verified{sha->get<std::string>(), *b, *t};
  }
  return m;
}

bool Store::unpacked_ok(const fs::path& dir, const FileSpec& file) {
  if (!file.unpack) return true;
  auto text = tvrl_base::read_file(dir / *file.unpack / kUnpackedName);
  return text && *text == file.sha256;
}

// Decides whether mark may delete the folder or must set it aside, so each doubt answers false. A
// link in place of the folder or stamp fails, and the digest is not compared with a given file's,
// since an earlier version's stamp differs.
bool Store::unpacked_by_store(const fs::path& folder) {
  struct stat st {};
  if (::lstat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return false;
  const fs::path stamp = folder / kUnpackedName;
  const int fd = ::open(stamp.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return false;
  // The 65th byte shows a stamp that grew after fstat: pread then returns 65 and the test for 64
  // fails.
  char text[65] = {};
  ssize_t n = -1;
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size == 64) n = ::pread(fd, text, sizeof text, 0);
  ::close(fd);
  return n == 64 && tvrl_base::is_sha256_hex({text, 64});
}

std::string marker_json(const Marker& marker) {
  Json files = Json::object();
  for (const auto& [name, v] : marker.files) {
    Json entry = Json::object();
    entry["sha256"] = v.sha256;
    entry["bytes"] = v.bytes;
    entry["modified_ns"] = v.modified_ns;
    files[name] = std::move(entry);
  }
  Json doc = Json::object();
  doc["version"] = marker.version;
  doc["files"] = std::move(files);
  return tvrl_base::json::pretty(doc);
}

// Writes beside the marker and renames over it, so a reader finds the old text or the new one,
// never half of either. The temporary file shares the folder because rename cannot cross file
// systems.
Result<void, Error> Store::save_marker(const fs::path& dir, const Marker& marker) {
  const std::string text = marker_json(marker);
  const fs::path tmp = dir / kMarkerTmpName;
  const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0666);
  if (fd < 0) return err(Error::io("create", tmp.string(), errno));
  if (auto written = tvrl_base::write_all(fd, text); !written) {
    ::close(fd);
    return err(Error::io("write", tmp.string(), written.error().code));
  }
  // Some write errors surface only at close, so it is checked before the rename puts the new text
  // in place.
  if (::close(fd) != 0) return err(Error::io("write", tmp.string(), errno));
  const fs::path target = dir / kMarkerName;
  if (::rename(tmp.c_str(), target.c_str()) != 0) {
    return err(Error::io("rename", target.string(), errno));
  }
  return {};
}

// Answers 0 when there is no usable time: stat failed, the time is before 1970, or it would
// overflow. download's check for recorded files treats 0 as no match.
std::uint64_t modified_ns(const fs::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return 0;
  if (st.st_mtim.tv_sec < 0) return 0;
  const auto sec = static_cast<std::uint64_t>(st.st_mtim.tv_sec);
  const auto nsec = static_cast<std::uint64_t>(st.st_mtim.tv_nsec);
  // The largest second count that still leaves room for 999999999 nanoseconds, 18446744072. Within
  // it, 5 s and 7 ns become 5000000007.
  constexpr std::uint64_t kMaxSec = (UINT64_MAX - 999999999ULL) / 1000000000ULL;
  if (sec > kMaxSec) return 0;
  return sec * 1000000000ULL + nsec;
}

Error net(std::string_view url, std::string_view message) {
  return Error(Download{std::string(url), std::string(message)});
}

}  // namespace tvrl_models::store
