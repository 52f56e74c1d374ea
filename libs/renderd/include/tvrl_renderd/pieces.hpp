// The video as encoded pieces: one for the frames that show a slide alone and
// one for each transition, whose frames show the slides on both sides of its
// join. Each has an identity of its own, the hash of everything that decides
// its pixels and its encoding, so an export reuses every piece whose identity
// is unchanged: an edit of one slide makes that slide's piece and the
// transitions on its two sides anew, nothing more.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "tvrl_base/result.hpp"
#include "tvrl_renderd/browser_job.hpp"
#include "tvrl_renderd/error.hpp"
#include "tvrl_renderd/model.hpp"

namespace tvrl_renderd::pipeline {

using tvrl_base::Result;
using tvrl_renderd::error::RenderError;

struct PiecePlan {
  // The job slide's number: the slide shown, or the one a transition leads into.
  std::uint32_t slide = 0;
  std::uint32_t first = 0;  // its first frame in the video
  std::uint32_t frames = 0;
  std::string identity;     // 64 lower-case hex digits
  bool transition = false;  // the frames of the transition into slide
  // Where a slide starts inside the piece, counted from its first frame and
  // ascending (the first frame itself left out): each must be a key frame.
  std::vector<std::uint32_t> key_frames;
  bool operator==(const PiecePlan&) const = default;
};

// The pieces in video order; `browser` is the job's browser job (its
// timelines as read, of any token), frames[i] is slide i's duration_frames. A
// frame belongs where the renderer page draws it: to the transition into
// slide i over [start(i) - before, start(i) + after) (before_ms and after_ms
// in frames, Math.round(ms * fps / 1000)); where two windows overlap, to the
// one into the frame's own slide; any other frame to its slide alone. Each
// run of frames that show the same is one piece, so a slide whose frames all
// belong to transitions has no piece of its own, and two transitions that
// overlap give two pieces, each up to where the other begins. A run longer
// than 10 s is cut into pieces of 10 s from its start and the rest.
// A piece's identity is a SHA-256 over: the page template and runtime, the
// job's page settings (fps, subtitles, language, template tokens), the piece
// encoder (ffmpeg::piece_identity text), the part of the job and of the page
// of each slide it shows (every field, each string that names a file under
// the root replaced by the file's SHA-256, the timeline as read; the slide
// number, which only names the slide, and its audio, which goes to the
// soundtrack, left out; of the slide's own transition only after_ms, which
// times its entrance), for a transition its own settings, where the piece
// starts within its slide (a transition: within the slide before it), its
// frame count, its key frames, and how far it stands within the fade in and
// out of the video. Io at a file of the job that cannot be read.
Result<std::vector<PiecePlan>, RenderError> plan_pieces(const model::RenderJob& job,
                                                        const model::BrowserJob& browser,
                                                        const std::vector<std::uint32_t>& frames,
                                                        std::string_view encoder_identity);

// "piece_" + identity + ".mp4".
std::string piece_file_name(std::string_view identity);
// "piece_" + 64 lower-case hex digits + ".mp4".
bool piece_file_name_valid(std::string_view name);

}  // namespace tvrl_renderd::pipeline
