/*
 * Stores the record of exported pieces and the finished video as JSON in the work folder, reads it
 * back, and digests a video's audio inputs. The reader and the writer mirror each other key by
 * key, so a key renamed in one must be renamed in the other. Reading is all or nothing: one
 * malformed entry discards the whole record instead of returning part of it.
 */
#include "tvrl_renderd/export_record.hpp"

#include <algorithm>

#include "tvrl_base/fs.hpp"
#include "tvrl_base/hash.hpp"
#include "tvrl_base/json.hpp"

#include "cache_file.hpp"

namespace tvrl_renderd::pipeline {

namespace {

namespace fs = std::filesystem;
using output::FileDigest;
using tvrl_base::err;
using tvrl_base::json::Json;

// The pointer refers into the given object and is valid only as long as that object lives. Callers
// check that the value is an object first.
const Json* member(const Json& object, const char* key) {
  const auto it = object.find(key);
  return it == object.end() ? nullptr : &*it;
}

std::optional<std::string> text(const Json& object, const char* key) {
  const Json* v = member(object, key);
  if (v == nullptr || !v->is_string()) return std::nullopt;
  return v->get<std::string>();
}

// Size and hash are returned together or not at all, so a half-written digest never reaches a
// comparison.
std::optional<FileDigest> digest_of(const Json& object, const char* size_key, const char* sha_key) {
  const Json* size = member(object, size_key);
  const auto sha = text(object, sha_key);
  if (size == nullptr || !size->is_number_unsigned() || !sha || !tvrl_base::is_sha256_hex(*sha)) return std::nullopt;
  return output::FileDigest{size->get<std::uint64_t>(), *sha};
}

std::optional<std::uint32_t> u32(const Json& object, const char* key) {
  const Json* v = member(object, key);
  // The range is checked before narrowing; 4294967296 would otherwise turn into 0.
  if (v == nullptr || !v->is_number_unsigned() || v->get<std::uint64_t>() > UINT32_MAX) return std::nullopt;
  return static_cast<std::uint32_t>(v->get<std::uint64_t>());
}

}  // namespace

std::optional<ExportRecord> read_export_record(const fs::path& work, std::size_t units) {
  // Zero units count as one, so the limit never drops to nothing.
  const std::size_t entries = std::max<std::size_t>(1, units) * kRecordEntriesPerSlide * kRecordLanguages;
  // The byte limit is applied before parsing. It allows two entries more than the piece limit
  // because the file also holds the video's object.
  auto bytes = read_cache_file(work / kExportRecordFile, (entries + 2) * kRecordEntryBytes);
  if (!bytes) return std::nullopt;
  auto doc = tvrl_base::json::parse(*bytes);
  if (!doc || !doc->value.is_object()) return std::nullopt;
  const Json& v = doc->value;
  const Json* pieces = member(v, "pieces");
  if (pieces == nullptr || !pieces->is_array()) return std::nullopt;
  // Short entries could fit in more than the allowed number within the byte limit, so the count is
  // checked as well.
  if (pieces->size() > entries) return std::nullopt;
  ExportRecord out;
  for (const Json& p : *pieces) {
    if (!p.is_object()) return std::nullopt;
    const auto lang = text(p, "lang");
    const auto slide = u32(p, "slide");
    const auto identity = text(p, "identity");
    const auto frames = u32(p, "frames");
    const auto frame_hash = text(p, "frame_hash");
    const auto file = digest_of(p, "size", "sha256");
    // These test presence and form, not value: slide 0, 0 frames or an empty language pass.
    if (!lang || !slide || !identity || !tvrl_base::is_sha256_hex(*identity) || !frames || !frame_hash || !tvrl_base::is_sha256_hex(*frame_hash) ||
        !file) {
      return std::nullopt;
    }
    out.pieces.push_back(PieceRecord{*lang, *slide, *identity, *frames, *frame_hash, *file});
  }
  // A missing or null video is a valid record of pieces alone, whereas a video of any other
  // non-object type discards everything.
  if (const Json* video = member(v, "video"); video != nullptr && !video->is_null()) {
    if (!video->is_object()) return std::nullopt;
    const auto identity = text(*video, "identity");
    const auto frame_hash = text(*video, "frame_hash");
    const auto path = text(*video, "output");
    const auto file = digest_of(*video, "output_size", "output_sha256");
    // An empty output path is refused, but whether the file exists is not checked here.
    if (!identity || !tvrl_base::is_sha256_hex(*identity) || !frame_hash || !tvrl_base::is_sha256_hex(*frame_hash) || !path || path->empty() ||
        !file) {
      return std::nullopt;
    }
    out.video = VideoRecord{*identity, *frame_hash, *path, *file};
  }
  return out;
}

Result<void, RenderError> write_export_record(const fs::path& work, const ExportRecord& record) {
  Json pieces = Json::array();
  for (const PieceRecord& p : record.pieces) {
    Json entry = Json::object();
    entry["lang"] = p.lang;
    entry["slide"] = p.slide;
    entry["identity"] = p.identity;
    entry["frames"] = p.frames;
    entry["frame_hash"] = p.frame_hash;
    entry["size"] = p.file.size;
    entry["sha256"] = p.file.sha256;
    pieces.push_back(std::move(entry));
  }
  Json v = Json::object();
  v["pieces"] = std::move(pieces);
  if (record.video) {
    Json video = Json::object();
    video["identity"] = record.video->identity;
    video["frame_hash"] = record.video->frame_hash;
    video["output"] = record.video->output;
    video["output_size"] = record.video->video.size;
    video["output_sha256"] = record.video->video.sha256;
    v["video"] = std::move(video);
  } else {
    // An explicit null marks that no video is recorded; the reader treats it like an absent key.
    v["video"] = nullptr;
  }
  const fs::path file = work / kExportRecordFile;
  // The whole text is built before the file is touched, so only this call can fail.
  if (auto w = tvrl_base::write_file_atomic(file, tvrl_base::json::compact(v) + "\n"); !w) {
    return err(RenderError::io(file, w.error()));
  }
  return {};
}

// Covers the frame rate and, in slide order, each lead-in, frame count and WAV content. Paths are
// left out, so a renamed WAV gives the same digest.
Result<std::string, RenderError> audio_digest(const std::vector<ffmpeg::EncoderInput>& inputs, std::uint32_t fps) {
  tvrl_base::Sha256 digest;
  digest.update("fps " + std::to_string(fps) + "\n");
  for (const ffmpeg::EncoderInput& in : inputs) {
    auto wav = output::digest_file(in.wav, {});
    // The first unreadable WAV ends the digest; plan_export then leaves the video without an
    // identity.
    if (!wav) return err(std::move(wav).error());
    // A slide with a 250 ms lead-in and 90 frames adds "250 90 " and the WAV's hash; the
    // separators keep neighbouring numbers from running together.
    digest.update(std::to_string(in.lead_in_ms) + " " + std::to_string(in.frames) + " " + wav->sha256 + "\n");
  }
  return digest.finish_hex();
}

}  // namespace tvrl_renderd::pipeline
