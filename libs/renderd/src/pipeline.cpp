#include "tvrl_renderd/pipeline.hpp"

#include <algorithm>
#include <mutex>

#include "tvrl_base/utf8.hpp"
#include "tvrl_renderd/export_record.hpp"
#include "tvrl_renderd/leftovers.hpp"

#include "export_plan.hpp"
#include "join_commit.hpp"
#include "make_pieces.hpp"
#include "soundtrack.hpp"
#include "step_reporter.hpp"
#include "work_folder.hpp"

namespace tvrl_renderd::pipeline {

namespace fs = std::filesystem;
using tvrl_base::err;
using tvrl_base::json::Json;

Json to_json(const RenderSummary& s) {
  Json out = Json::object();
  out["frames"] = s.frames;
  out["captured"] = s.captured;
  out["reused"] = s.reused;
  out["resumed"] = s.resumed;
  out["workers"] = s.workers;
  out["frame_hash"] = s.frame_hash;
  out["external_requests"] = s.external_requests;
  out["output"] = s.output;
  return out;
}

std::string to_compact(const RenderSummary& s) { return tvrl_base::json::compact(to_json(s)); }

Result<RenderSummary, RenderError> render(const RenderRequest& request) {
  const WorkRules& rules = request.rules;
  const std::function<bool()> may_write = [&rules] { return !rules.may_write || rules.may_write(); };
  if (!may_write()) return err(RenderError::cancelled());
  StepReporter reporter(request.steps);

  // Read the job and plan the pieces, then open the work folder.
  auto plan = plan_export(request.job, request.ffmpeg);
  if (!plan) return err(std::move(plan).error());
  auto work_lock = open_work_folder(request, plan->fingerprint, may_write);
  if (!work_lock) return err(std::move(work_lock).error());
  RenderSummary summary;
  summary.frames = plan->total;
  summary.output = tvrl_base::sanitize_utf8(request.output.native());
  // A long slide is several pieces: the bound counts whichever is more.
  const std::size_t units = std::max({request.job.slides.size(), plan->pieces.size(),
                                      request.rules.slides ? request.rules.slides->size() : 0});
  ExportRecord record = read_export_record(request.work, units).value_or(ExportRecord{});
  auto copied = copy_unchanged(request, *plan, record, reporter, may_write, summary);
  if (!copied) return err(std::move(copied).error());
  if (*copied) return **copied;

  // The soundtrack depends on no frame: it is encoded while the pieces are made.
  if (!may_write()) return err(RenderError::cancelled());
  auto soundtrack = Soundtrack::start(request.work, request.job.fps, plan->inputs, plan->ffmpeg);
  if (!soundtrack) return err(std::move(soundtrack).error());

  // Reuse or make each piece; a finished one enters the record at once, so a
  // killed render resumes from it.
  auto choice = choose_pieces(*plan, record, request.work, request.cancel);
  if (!choice) return err(std::move(choice).error());
  drop_superseded(record, request.job.lang, *plan);
  std::mutex record_mu;
  const OnPiece on_piece = [&](const PiecePlan& piece,
                               const EncodedPiece& made) -> Result<void, RenderError> {
    std::lock_guard<std::mutex> lock(record_mu);
    PieceRecord entry{request.job.lang, piece.slide,     piece.identity,
                      piece.frames,     made.frame_hash, made.file};
    choice->ready[piece.identity] = entry;
    auto& list = record.pieces;
    list.erase(std::remove_if(list.begin(), list.end(),
                              [&](const PieceRecord& p) { return p.identity == piece.identity; }),
               list.end());
    list.push_back(entry);
    if (!may_write()) return err(RenderError::cancelled());
    return write_export_record(request.work, record);
  };
  // The capture's and the encoders' reports tell how far the soundtrack is.
  reporter.follow_sound([&track = **soundtrack] { return track.encoded_ms(); },
                        std::uint64_t{plan->total} * 1000 / std::max<std::uint32_t>(1, request.job.fps));
  auto made = make_pieces(request, *plan, *choice, on_piece, reporter, may_write, summary);
  reporter.follow_sound({}, 0);
  if (!made) return err(std::move(made).error());
  summary.resumed = plan->total - summary.captured - summary.reused;

  // Join and commit.
  auto video = join_and_commit(request, *plan, choice->ready, *soundtrack, reporter, may_write, summary);
  if (!video) return err(std::move(video).error());

  // The record lets an unchanged render copy this MP4; the frames are then no
  // longer needed. Without a record they stay for the next render to resume.
  if (!may_write()) return summary;
  record_video(request, *plan, record, *video, summary);
  if (may_write()) drop_frames(request.work);
  return summary;
}

}  // namespace tvrl_renderd::pipeline
