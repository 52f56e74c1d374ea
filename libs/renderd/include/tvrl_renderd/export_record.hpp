// The record a render keeps in its work folder: per encoded piece its slide,
// language, identity, frame count, the SHA-256 of its frames and its file's
// size and SHA-256, and the last video joined from them (its identity and the
// MP4 it wrote, with size and SHA-256). Pieces whose identity is unchanged are
// reused; an unchanged video copies that MP4. A render keeps of its own
// language only the pieces of its plan, and after a finished render the
// record holds those and, for each other language, the pieces of its last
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
  std::string output;      // absolute path of the MP4, UTF-8
  output::FileDigest video;
  bool operator==(const VideoRecord&) const = default;
};

struct ExportRecord {
  std::vector<PieceRecord> pieces;
  std::optional<VideoRecord> video;
  bool operator==(const ExportRecord&) const = default;
};

// The record of work, or none when it is missing, unreadable or malformed (an
// older record without pieces included). A malformed piece entry or video
// makes the whole record none.
std::optional<ExportRecord> read_export_record(const std::filesystem::path& work);
// Replaces the record atomically; Io at the record's path.
Result<void, RenderError> write_export_record(const std::filesystem::path& work, const ExportRecord& record);

// SHA-256 over the fps and, per slide in order, its lead-in, its frames and
// the SHA-256 of its WAV. Io at an unreadable WAV.
Result<std::string, RenderError> audio_digest(const std::vector<ffmpeg::EncoderInput>& inputs, std::uint32_t fps);

}  // namespace tvrl_renderd::pipeline
