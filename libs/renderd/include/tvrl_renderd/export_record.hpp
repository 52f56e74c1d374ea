// The record a render keeps in its work folder: per encoded piece its slide,
// language, identity, frame count, the SHA-256 of its frames and its file's
// size and SHA-256, and the last video joined from them (its identity, the
// MP4's name, size and SHA-256). Pieces whose identity is unchanged are
// reused. The record names no file outside the work folder. A render keeps of
// its own language only the pieces of its plan, and after a finished render
// the record holds those and, for each other language, the pieces of its last
// render of slides still in the project: per language one piece per 10 s of
// a slide's own frames and one per transition (whose `slide` is the slide it
// leads into).
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "tvrl_base/result.hpp"
#include "tvrl_renderd/error.hpp"
#include "tvrl_renderd/ffmpeg.hpp"
#include "tvrl_renderd/output_file.hpp"

namespace tvrl_renderd::pipeline {

using tvrl_base::Result;
using tvrl_renderd::error::RenderError;

inline constexpr const char* kExportRecordFile = "renderer.export.json";

struct PieceRecord {
  std::string lang;
  std::uint32_t slide = 0;
  std::string identity;  // 64 hex digits; the file is piece_file_name(identity)
  std::uint32_t frames = 0;
  std::string frame_hash;  // SHA-256 over the piece's frame JPEGs in order
  output::FileDigest file;
  bool operator==(const PieceRecord&) const = default;
};

struct VideoRecord {
  std::string identity;    // SHA-256 over the join, the audio and the pieces
  std::string frame_hash;  // SHA-256 over the pieces' frame hashes, one a line
  // The MP4's file name, UTF-8 (older versions wrote its absolute path and
  // copied that file). Nothing reads it: the file an unchanged render copies
  // is named by the user's own record alone (own_video.hpp).
  std::string output;
  output::FileDigest video;
  bool operator==(const VideoRecord&) const = default;
};

struct ExportRecord {
  std::vector<PieceRecord> pieces;
  std::optional<VideoRecord> video;
  bool operator==(const ExportRecord&) const = default;
};

// Entries a record may hold per unit (a slide of the project or a piece of
// the render's plan, whichever are more) and language: the unit's piece, a
// transition's and some kept from earlier renders.
inline constexpr std::size_t kRecordEntriesPerSlide = 4;
inline constexpr std::size_t kRecordLanguages = 8;
// Bytes a record may hold per entry, far above a compact entry's size.
inline constexpr std::uint64_t kRecordEntryBytes = 1024;

// The record of work, or none when it is missing, unreadable or malformed (an
// older record without pieces included). A malformed piece entry or video
// makes the whole record none, as does a record larger than its bound (read
// no further than its size): kRecordEntryBytes for each of
// kRecordEntriesPerSlide * kRecordLanguages entries per unit (at least one),
// or holding more entries than that.
std::optional<ExportRecord> read_export_record(const std::filesystem::path& work, std::size_t units = 0);
// Replaces the record atomically; Io at the record's path.
Result<void, RenderError> write_export_record(const std::filesystem::path& work, const ExportRecord& record);

// SHA-256 over the fps and, per slide in order, its lead-in, its frames and
// the SHA-256 of its WAV. Io at an unreadable WAV.
Result<std::string, RenderError> audio_digest(const std::vector<ffmpeg::EncoderInput>& inputs, std::uint32_t fps);

}  // namespace tvrl_renderd::pipeline
