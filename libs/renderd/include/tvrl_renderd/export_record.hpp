// The record a finished render leaves in its work folder: what the video was
// made from (fingerprint, every frame's render key, the audio, the encoder and
// its arguments) and the MP4 it wrote, with its size and SHA-256. An unchanged render copies that MP4.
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

struct ExportRecord {
  std::string fingerprint;
  std::vector<std::string> keys;  // frame f's render key at index f
  std::string frame_hash;
  std::string audio;              // audio_digest of the encoder inputs
  std::string encoder;            // SHA-256 of ffmpeg::encoder_identity
  std::string output;             // absolute path of the MP4, UTF-8
  output::FileDigest video;
  bool operator==(const ExportRecord&) const = default;
};

// The record of work, or none when it is missing, unreadable or malformed
// (a record without "encoder" included).
std::optional<ExportRecord> read_export_record(const std::filesystem::path& work);
// Replaces the record atomically; Io at the record's path.
Result<void, RenderError> write_export_record(const std::filesystem::path& work, const ExportRecord& record);

// SHA-256 over the fps and, per slide in order, its lead-in, its frames and
// the SHA-256 of its WAV. Io at an unreadable WAV.
Result<std::string, RenderError> audio_digest(const std::vector<ffmpeg::EncoderInput>& inputs, std::uint32_t fps);

}  // namespace tvrl_renderd::pipeline
