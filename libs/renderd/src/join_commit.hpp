// The join and commit: the pieces in order joined with the soundtrack into a
// temporary MP4 beside the output, which then replaces it; the copy of an
// unchanged video's recorded MP4; the record of the video and the bound on
// the pieces kept.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>

#include "tvrl_renderd/export_record.hpp"
#include "tvrl_renderd/render_request.hpp"

#include "export_plan.hpp"
#include "soundtrack.hpp"
#include "step_reporter.hpp"

namespace tvrl_renderd::pipeline {

// The path made absolute and normal, as UTF-8 text.
std::string absolute_text(const std::filesystem::path& p);

// When the work folder's record last made a video of the plan's identity and
// the user's own record (own_video.hpp) names one of that identity, intact
// and still the very file recorded: that file copied to
// the output (or found there already), both records updated, and the summary
// of the copy. None when there is nothing to
// copy; then nothing was written. Errors are the copy's target's, Cancelled
// by the checks.
Result<std::optional<RenderSummary>, RenderError> copy_unchanged(const RenderRequest& request,
                                                                 const ExportPlan& plan, ExportRecord& record,
                                                                 StepReporter& reporter,
                                                                 const std::function<bool()>& may_write,
                                                                 RenderSummary summary);

// Joins plan's pieces (each in ready) with the soundtrack, whose encode is
// waited for first and which is dropped after the join, and commits the MP4
// to the output. Sets summary.frame_hash. Io when a piece is missing,
// Cancelled by the checks, else as the join or the commit fails.
Result<std::optional<output::FileDigest>, RenderError> join_and_commit(
    const RenderRequest& request, const ExportPlan& plan, const std::map<std::string, PieceRecord>& ready,
    std::unique_ptr<Soundtrack>& soundtrack, StepReporter& reporter, const std::function<bool()>& may_write,
    RenderSummary& summary);

// Records the video just committed (none: no digest of it), in the work
// folder by identity and name and in the user's own record by place and file
// identity, and keeps at most
// the pieces export_record.hpp allows, removing every other piece file.
void record_video(const RenderRequest& request, const ExportPlan& plan, ExportRecord& record,
                  const std::optional<output::FileDigest>& video, const RenderSummary& summary);

}  // namespace tvrl_renderd::pipeline
