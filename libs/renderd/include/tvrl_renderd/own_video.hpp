// The last video the renders under one key wrote, kept in the user's own data
// folder beside the outside record (leftovers.hpp), never in a work folder:
// the video's identity and frame hash, the MP4's absolute path and that
// file's device, inode, size and SHA-256. An unchanged render copies only the
// file this record names, and only while it is still that very file; nothing
// a work folder holds names a file to copy.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "tvrl_base/result.hpp"
#include "tvrl_renderd/error.hpp"
#include "tvrl_renderd/output_file.hpp"

namespace tvrl_renderd::pipeline {

using tvrl_base::Result;
using tvrl_renderd::error::RenderError;

struct OwnVideo {
  std::string identity;    // the video's identity (export_record.hpp's VideoRecord)
  std::string frame_hash;  // SHA-256 over the pieces' frame hashes
  std::string path;        // absolute path of the MP4
  output::FileId id;
  output::FileDigest file;
  bool operator==(const OwnVideo&) const = default;
};

// The record beside an outside record: its name with ".video" for its
// extension; empty for an empty path.
std::filesystem::path own_video_record(const std::filesystem::path& outside_record);

// The record, or none when it is missing, unreadable, malformed or larger
// than 64 KiB.
std::optional<OwnVideo> read_own_video(const std::filesystem::path& record);
// Replaces the record atomically; Io at the record.
Result<void, RenderError> write_own_video(const std::filesystem::path& record, const OwnVideo& video);
// Removes the record; failures are ignored.
void forget_own_video(const std::filesystem::path& record);

}  // namespace tvrl_renderd::pipeline
