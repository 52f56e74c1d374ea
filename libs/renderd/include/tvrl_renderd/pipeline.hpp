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

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "tvrl_base/json.hpp"
#include "tvrl_base/result.hpp"
#include "tvrl_renderd/capture.hpp"
#include "tvrl_renderd/error.hpp"
#include "tvrl_renderd/model.hpp"

namespace tvrl_renderd::pipeline {

struct RenderSummary {
  std::uint32_t frames = 0;
  std::uint32_t captured = 0;
  std::uint32_t reused = 0;
  std::uint32_t resumed = 0;
  unsigned workers = 0;
  std::string frame_hash;
  std::vector<std::string> external_requests;
  std::string output;
  bool operator==(const RenderSummary&) const = default;
};

// Where a render is: the step, its count, the time since the render began and
// an estimate of the time the step still takes once it can be told.
struct StepReport {
  std::string step;  // "capturing", "encoding", "joining" or "writing"
  // Frames for capturing and encoding (the encoder's own count), milliseconds
  // of video for joining, bytes for writing.
  std::uint64_t done = 0;
  std::uint64_t total = 0;
  std::uint64_t elapsed_ms = 0;
  std::optional<std::uint64_t> left_ms;
  // While capturing: the encoders' own count beside it (progress.hpp weighs both).
  std::uint64_t encoded = 0;
  std::uint64_t encode_total = 0;
  // While capturing: of its frames, the screenshots taken and to take, and the
  // copies of the frame before made and to make (zero until the capture knows them).
  std::uint64_t shots = 0;
  std::uint64_t shot_total = 0;
  std::uint64_t copies = 0;
  std::uint64_t copy_total = 0;
  bool operator==(const StepReport&) const = default;
};
// Called from the render's own threads, one call at a time, at least every
// 250 ms while a step runs and once when it changes.
using StepProgress = std::function<void(const StepReport&)>;

// Compact JSON, keys frames, captured, reused, resumed, workers, frame_hash,
// external_requests, output.
tvrl_base::json::Json to_json(const RenderSummary& summary);
std::string to_compact(const RenderSummary& summary);

// Asked once right before a finished MP4 replaces the output: false ends the
// render Cancelled with the output as it was. Once it has answered true the
// render no longer stops for the cancel check.
using CommitCheck = std::function<bool()>;

// How a render treats its work folder.
struct WorkRules {
  // The application's own cache folder: files the renderer did not write
  // there stay and the render goes on. Otherwise such a folder is refused.
  bool own_cache = false;
  // Asked before each write into the work folder (fingerprint, frames,
  // records) and before the video replaces output: false ends the render
  // Cancelled with nothing more written. Empty: always true. Called from
  // several threads.
  std::function<bool()> may_write;
  // The project's slide numbers, when known: pieces kept for another language
  // whose slide is not among them are removed after a finished render.
  std::optional<std::vector<std::uint32_t>> slides;
  // The outside record (leftovers.hpp) of the temporary MP4 beside output:
  // a file of the user's own, never one in the work folder; what it names is
  // removed first. Empty: the temporary MP4 is recorded nowhere.
  std::filesystem::path outside_record;
};

// What a render is asked to do: the job, where its MP4 goes and its work
// folder, where the helpers are, and how it reports, stops and writes.
struct RenderRequest {
  model::RenderJob job{};
  std::filesystem::path output{};
  std::filesystem::path work{};
  // Location hints; none: found as Chrome::executable and Ffmpeg::executable do.
  std::optional<std::filesystem::path> chrome{};
  std::optional<std::filesystem::path> ffmpeg{};
  Progress progress{};  // counts captured frames
  CancelCheck cancel{};
  CaptureOptions capture{};
  CommitCheck commit{};
  WorkRules rules{};
  StepProgress steps{};  // every step (see StepReport)
};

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

// Piece encoders that run at once on a machine of that many cores.
unsigned encoder_slots(unsigned cores);

// ---- Steps, for callers and tests ----

struct SlideTiming {
  std::uint32_t duration_frames = 0;
  std::uint32_t lead_in_ms = 0;
};

// "fps", "duration_frames" and "lead_in_ms" of a timeline file (a repeated key
// keeps its last value). Io or Json at the path; Invalid "timeline fps differs
// from the job fps" or "duration_frames missing (timeline 1.1)".
Result<SlideTiming, RenderError> read_timing(const std::filesystem::path& timeline, std::uint32_t fps);

// Keeps the folder when renderer.fingerprint holds the fingerprint (blanks
// around it ignored); otherwise removes the old fingerprint, the frame files
// and the renderer's temporary files, and writes the new fingerprint last.
// Every other file and folder stays: the export record and the pieces (they
// have identities of their own) and the leftovers record included.
Result<void, RenderError> prepare_work(const std::filesystem::path& work, const std::string& fingerprint);

// The process id and the clock in hex, then 32 hex digits of random bytes.
Result<std::string, RenderError> page_token();

// The requested URLs outside "http://127.0.0.1:<port>/", "data:", "blob:" and
// "about:", joined with ", "; none when there are none.
std::optional<std::string> external_requests(const std::vector<std::string>& urls, std::uint16_t port);

}  // namespace tvrl_renderd::pipeline
