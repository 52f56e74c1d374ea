// The export commands (one export per project at a time, with a cancel flag
// and progress events) and the preview of one slide with its stored audio.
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
#include "commands/export.hpp"
#include "state/app_handle.hpp"
#include "state/app_state.hpp"

namespace tavrel::commands {

using ExportFlag = std::shared_ptr<std::atomic<bool>>;

// Removes the project's export-flag entry when released, only while that
// entry is still the very flag this guard holds; the flag stops counting as
// committing either way.
class ExportGuard {
 public:
  ExportGuard(std::shared_ptr<Shared> shared, std::string project_id, ExportFlag flag)
      : shared_(std::move(shared)), project_id_(std::move(project_id)), flag_(std::move(flag)) {}
  ExportGuard(const ExportGuard&) = delete;
  ExportGuard& operator=(const ExportGuard&) = delete;
  ~ExportGuard();

 private:
  std::shared_ptr<Shared> shared_;
  std::string project_id_;
  ExportFlag flag_;
};

// The export's last cancel check, right before its video replaces the output:
// false when the flag is raised; else the export counts as committing (true
// from then on) and export_cancel answers false for it.
bool begin_commit(Shared& shared, const ExportFlag& flag);

// How the render finds its helpers and renders; the system's by default.
struct ExportSeams {
  export_::HelperLookup locate;
  export_::Renderer render;
};

// The project's visible slides in deck order voiced in the workspace's active
// language under the project lock (model slot taken first, 120 s), the render
// job written, then rendered with no lock held. Fails "E507" /
// "error.export.in_progress" / the id while another export of the project
// runs; project_not_found; "E402" / "error.ir.slide_not_found" for a visible
// slide without a plan (nothing voiced); "E501" / "error.export.no_slides";
// "E404" / "error.tts.busy" / "model slot"; then as pin_deck_voice,
// prepare_project and run_prepared. The flag's entry is gone on return.
tvrl_base::Result<export_::ExportResult, AppError> export_render(
    AppHandle& app, const AppState& state, std::string_view project_id, const std::string& output_path,
    const std::optional<std::string>& template_id, const ExportSeams& seams = {});

// Raises the running export's flag; false when the project has none or its
// export is committing. Once this answered true, that export ends cancelled.
bool export_cancel(const AppState& state, std::string_view project_id);

// Raises every running export's flag (the exit sequence).
void cancel_all_exports(Shared& shared);

// The slide's preview from the active document, with its stored audio when
// the stored timeline is fresh and the WAV exists (any problem there only
// means no audio); "demo" reads no store and has subtitles on. Fails
// project_not_found for a project that is not open (but not "demo") or has
// no workspace, else as the preview.
tvrl_base::Result<ir::Preview, AppError> slide_preview(const AppState& state, std::string_view project_id,
                                                       std::uint32_t slide);

// The rows of export_render (events through `app`) and export_cancel (tasks).
CommandRows export_rows(const AppState& state, std::shared_ptr<AppHandle> app);

}  // namespace tavrel::commands
