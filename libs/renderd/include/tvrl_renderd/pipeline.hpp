// The render pipeline: a loaded render job to an MP4 made of encoded pieces,
// one per slide (or per 10 s of it) and one per transition (pieces.hpp).
// Pieces whose identity is unchanged since an earlier render are reused; for
// the others it keeps or resets the frames by
// the job's fingerprint, captures the missing frames in headless browsers
// served by the page server, refuses a page that reached the network, and
// encodes each piece while its frames arrive, several at once when cores
// allow, hashing the frames on the way. The pieces are joined with the
// soundtrack into the MP4. A video unchanged since the last finished render
// copies that render's MP4 instead, when the user's own record names it
// (own_video.hpp).
#pragma once

#include <string>

#include "tvrl_base/json.hpp"
#include "tvrl_base/result.hpp"
#include "tvrl_renderd/error.hpp"
#include "tvrl_renderd/render_request.hpp"

namespace tvrl_renderd::pipeline {

// Compact JSON, keys frames, captured, reused, resumed, workers, frame_hash,
// external_requests, output.
tvrl_base::json::Json to_json(const RenderSummary& summary);
std::string to_compact(const RenderSummary& summary);

// Renders the job into output: opens the work folder, plans the pieces,
// reuses or makes each, joins them with the soundtrack and commits the MP4.
// The MP4 is written beside output under a temporary name (recorded in
// rules.outside_record before it is made, see leftovers.hpp) and replaces
// output only when complete; a failure or cancellation leaves output as it
// was. The work folder must hold only what the renderer writes there (unless
// rules.own_cache), else Io "not a render work folder" and nothing is
// touched; what an interrupted render recorded is removed first. Every
// finished piece is recorded at once, and the frames stay across failures
// and cancellation, so a later render resumes from both. After a finished
// render the folder keeps the fingerprint, the record and the pieces the
// record bounds (export_record.hpp; the frames are dropped in the
// background, wait_for_removals); the same video then copies the MP4 the
// user's own record (rules.outside_record, own_video.hpp) names while that
// file is still the one recorded.
Result<RenderSummary, RenderError> render(const RenderRequest& request);

}  // namespace tvrl_renderd::pipeline
