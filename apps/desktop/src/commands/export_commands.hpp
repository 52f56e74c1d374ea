// The export commands (the export job's row, its cancel) and the preview of
// one slide with its stored audio.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "tvrl_base/result.hpp"
#include "tvrl_ir/error.hpp"
#include "tvrl_ir/preview.hpp"

#include "commands/dispatch.hpp"
#include "commands/project_commands.hpp"
#include "jobs/export.hpp"
#include "state/app_handle.hpp"
#include "state/app_state.hpp"

namespace tavrel::commands {

// Raises the running export's flag; false when the project has none or its
// export is committing. Once this answered true, that export ends cancelled.
bool export_cancel(const AppState& state, std::string_view project_id);

// The slide's preview from the active document, with its stored audio when
// the stored timeline is fresh and the WAV exists (any problem there only
// means no audio); "demo" reads no store and has subtitles on. Fails
// project_not_found for a project that is not open (but not "demo") or has
// no workspace, else as the preview.
tvrl_base::Result<ir::Preview, AppError> slide_preview(const AppState& state, std::string_view project_id,
                                                       std::uint32_t slide);

// Once the project's video is written: a project whose generation has ended
// ("timeline_ready", "failed" or "cancelled") moves through "rendering" to
// "done", each move journaled; any other phase stays (an unfinished
// generation is taken up again on opening). A move that fails is printed on
// standard error and leaves the phase as it was. Answers the project's view;
// none when the project is not open.
std::optional<project_commands::ProjectView> record_exported(const AppState& state, std::string_view project_id);

// The rows of export_render (events through `app`, the render through
// `seams`) and export_cancel (tasks).
// export_render's answer is the export's result with its project's view after
// record_exported as "project". An export of an open project is a run of its
// work (Shared::work): recorded from its start (E507 "error.export.in_progress"
// with the id while one is recorded running) with its last "export:progress"
// and its cancel, and ended with that answer or its error. Once the export
// has ended, whatever its outcome, what the process holds free goes back to
// the system (heap::release_freed) before the answer.
// A cancel refused by a running export that is past its last cancel check
// (its video is written or being written, and its answer will be ok) also
// sends "export:cancel_refused" {project_id, reason: "written"}.
CommandRows export_rows(const AppState& state, std::shared_ptr<AppHandle> app, const ExportSeams& seams = {});

}  // namespace tavrel::commands
