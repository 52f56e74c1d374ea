// The plan of an export, read from the job once: the browser job (every
// timeline read and parsed once), the fingerprint, the renderer page, each
// slide's length and audio, the pieces with their identities and the video's
// identity; and which pieces an earlier export left ready and which are to
// be made. Every step of a render takes the plan.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "tvrl_renderd/browser_job.hpp"
#include "tvrl_renderd/export_record.hpp"
#include "tvrl_renderd/ffmpeg.hpp"
#include "tvrl_renderd/pieces.hpp"
#include "tvrl_renderd/render_request.hpp"

namespace tvrl_renderd::pipeline {

// The renderer page the browsers load: its token and document.
struct RendererPage {
  std::string token;
  std::string document;
};

struct ExportPlan {
  model::BrowserJob browser;                  // with the page's token
  std::string fingerprint;                    // html::renderer_fingerprint
  RendererPage page;
  std::filesystem::path ffmpeg;               // the executable
  std::vector<ffmpeg::EncoderInput> inputs;   // per slide: its WAV, lead-in and frames
  std::uint32_t total = 0;                    // frames of the video
  std::vector<PiecePlan> pieces;              // in video order
  std::optional<std::string> video_identity;  // none when a WAV cannot be read
};

// Builds the browser job for a fresh page token (reading each timeline once),
// the fingerprint, the page document, every slide's timing, finds ffmpeg and
// plans the pieces. Fails as browser_job, renderer_fingerprint,
// renderer_document and slide_timing (in slide order), resolve_asset of an
// audio path, Ffmpeg::executable, piece_identity and plan_pieces, or Invalid
// when the video has more than 2^32-1 frames.
Result<ExportPlan, RenderError> plan_export(const model::RenderJob& job,
                                            const std::optional<std::filesystem::path>& ffmpeg_hint);

struct SlideTiming {
  std::uint32_t duration_frames = 0;
  std::uint32_t lead_in_ms = 0;
};

// "fps", "duration_frames" and "lead_in_ms" of a timeline as read
// (model::read_timeline), at its path: Invalid "timeline fps differs from
// the job fps" or "duration_frames missing (timeline 1.1)". A lead-in that is
// not an integer below 2^32 counts as 0.
Result<SlideTiming, RenderError> slide_timing(const model::Json& timeline, const std::filesystem::path& path,
                                              std::uint32_t fps);

// The process id and the clock in hex, then 32 hex digits of random bytes.
Result<std::string, RenderError> page_token();

// The pieces an export starts from: those intact in the work folder under
// the record, and the others to make, each identity once, with their frames.
struct PieceChoice {
  std::map<std::string, PieceRecord> ready;  // by identity
  std::vector<PiecePlan> todo;
  std::vector<std::uint32_t> needed;  // the frames of todo, in order
};
// Cancelled when the check says so.
Result<PieceChoice, RenderError> choose_pieces(const ExportPlan& plan, const ExportRecord& record,
                                               const std::filesystem::path& work, const CancelCheck& cancel);

// Drops the record's entries of lang that are no piece of the plan, so each
// language's entries stay pieces of one plan of it, a killed render's too.
void drop_superseded(ExportRecord& record, const std::string& lang, const ExportPlan& plan);

}  // namespace tvrl_renderd::pipeline
