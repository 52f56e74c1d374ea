/*
 * Stores what is known of one finished video as a small JSON record: two hashes, its path, its
 * device and inode, and its size and digest. Reading is all or nothing, and any defect counts as
 * having no record, so callers need only handle absence. Writing reports its errors, while
 * forgetting ignores them.
 */
#include "tvrl_renderd/own_video.hpp"

#include "tvrl_base/fs.hpp"
#include "tvrl_base/hash.hpp"
#include "tvrl_base/json.hpp"

namespace tvrl_renderd::pipeline {

namespace {

namespace fs = std::filesystem;
using tvrl_base::err;
using tvrl_base::json::Json;

constexpr std::uintmax_t kMaxBytes = 64 * 1024;

std::optional<std::string> text(const Json& object, const char* key) {
  const auto it = object.find(key);
  if (it == object.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

// A negative number, a fraction or a number in quotes counts as absent.
std::optional<std::uint64_t> number(const Json& object, const char* key) {
  const auto it = object.find(key);
  if (it == object.end() || !it->is_number_unsigned()) return std::nullopt;
  return it->get<std::uint64_t>();
}

}  // namespace

// Swaps the last extension, so a/b.json becomes a/b.video; a name without one gets .video added.
// An empty path stays empty, which reading and forgetting take as nothing to do.
fs::path own_video_record(const fs::path& outside_record) {
  if (outside_record.empty()) return {};
  fs::path out = outside_record;
  out.replace_extension(".video");
  return out;
}

std::optional<OwnVideo> read_own_video(const fs::path& record) {
  if (record.empty()) return std::nullopt;
  std::error_code ec;
  const std::uintmax_t size = fs::file_size(record, ec);
  // Checked before loading so a huge file is not read into memory, and again on the bytes, as the
  // file may have grown in between.
  if (ec || size > kMaxBytes) return std::nullopt;
  auto bytes = tvrl_base::read_file(record);
  if (!bytes || bytes->size() > kMaxBytes) return std::nullopt;
  auto doc = tvrl_base::json::parse(*bytes);
  if (!doc || !doc->value.is_object()) return std::nullopt;
  const Json& v = doc->value;
  const auto identity = text(v, "identity");
  const auto frame_hash = text(v, "frame_hash");
  const auto path = text(v, "output");
  const auto device = number(v, "device");
  const auto inode = number(v, "inode");
  const auto bytes_size = number(v, "size");
  const auto sha = text(v, "sha256");
  // One missing or ill-formed field voids the whole record; the path must be absolute, so it does
  // not depend on the current folder.
  if (!identity || !tvrl_base::is_sha256_hex(*identity) || !frame_hash || !tvrl_base::is_sha256_hex(*frame_hash) || !path ||
      !fs::path(*path).is_absolute() || !device || !inode || !bytes_size || !sha || !tvrl_base::is_sha256_hex(*sha)) {
    return std::nullopt;
  }
  return OwnVideo{*identity, *frame_hash, *path, output::FileId{*device, *inode},
                  output::FileDigest{*bytes_size, *sha}};
}

Result<void, RenderError> write_own_video(const fs::path& record, const OwnVideo& video) {
  Json v = Json::object();
  v["identity"] = video.identity;
  v["frame_hash"] = video.frame_hash;
  v["output"] = video.path;
  v["device"] = video.id.device;
  v["inode"] = video.id.inode;
  v["size"] = video.file.size;
  v["sha256"] = video.file.sha256;
  std::error_code ec;
  // A folder that already exists is no error here.
  fs::create_directories(record.parent_path(), ec);
  if (ec) return err(RenderError::io(record.parent_path(), ec));
  if (auto w = tvrl_base::write_file_atomic(record, tvrl_base::json::compact(v) + "\n"); !w) {
    return err(RenderError::io(record, w.error()));
  }
  return {};
}

void forget_own_video(const fs::path& record) {
  if (record.empty()) return;
  std::error_code ec;
  fs::remove(record, ec);
}

}  // namespace tvrl_renderd::pipeline
