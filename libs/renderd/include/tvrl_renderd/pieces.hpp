// The video as one encoded piece per slide: each piece holds the frames its
// slide owns (a transition's frames before a slide belong to the slide before
// it) and has an identity of its own, the hash of everything that decides its
// pixels and its encoding, so an export reuses every piece whose identity is
// unchanged.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "tvrl_base/result.hpp"
#include "tvrl_renderd/error.hpp"
#include "tvrl_renderd/model.hpp"

namespace tvrl_renderd::pipeline {

using tvrl_base::Result;
using tvrl_renderd::error::RenderError;

struct PiecePlan {
  std::uint32_t slide = 0;  // the job slide's number
  std::uint32_t first = 0;  // its first frame in the video
  std::uint32_t frames = 0;
  std::string identity;  // 64 lower-case hex digits
  bool operator==(const PiecePlan&) const = default;
};

// One piece per job slide, in order; frames[i] is slide i's duration_frames.
// A piece's identity is a SHA-256 over: the page template and runtime, the
// job's page settings (fps, subtitles, language, template tokens), the
// piece encoder (ffmpeg::piece_identity text), the slide's part of the job and the
// page's part of the slide (every field, each string that names a file under
// the root replaced by the file's SHA-256; the slide number, which only names
// the slide, and its audio, which goes to the soundtrack, left out), the same of each neighbour whose state a
// transition frame of this piece shows, its frame count, and how far it stands within the fade in and out of
// the video. Fails as html::renderer_fingerprint does.
Result<std::vector<PiecePlan>, RenderError> plan_pieces(const model::RenderJob& job,
                                                        const std::vector<std::uint32_t>& frames,
                                                        std::string_view encoder_identity);

// "piece_" + identity + ".mp4".
std::string piece_file_name(std::string_view identity);
// "piece_" + 64 lower-case hex digits + ".mp4".
bool piece_file_name_valid(std::string_view name);

}  // namespace tvrl_renderd::pipeline
