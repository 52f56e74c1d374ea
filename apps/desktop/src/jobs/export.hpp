// The video export of an open project, a job of that project: voicing every
// slide and writing the render job, then rendering the MP4, with
// "export:progress" events and a cancel check polled throughout. The
// project's lock is held only to read what the export starts from.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "tvrl_base/fs.hpp"
#include "tvrl_base/json.hpp"
#include "tvrl_base/result.hpp"
#include "tvrl_binder/story.hpp"
#include "tvrl_host/model_slot.hpp"
#include "tvrl_host/sidecars.hpp"
#include "tvrl_ir/error.hpp"
#include "tvrl_ir/export.hpp"
#include "tvrl_ir/preview.hpp"
#include "tvrl_project/store.hpp"
#include "tvrl_renderd/model.hpp"
#include "tvrl_renderd/pipeline.hpp"
#include "tvrl_renderd/progress.hpp"

#include "state/app_handle.hpp"
#include "state/app_state.hpp"

namespace tavrel::export_ {

using error::AppError;
using Lang = tvrl_binder::story::Lang;
using CancelCheck = std::function<bool()>;
// Asked right before the video replaces the output; false means cancelled.
using CommitCheck = std::function<bool()>;

// The payload of every "export:progress" event.
struct ExportProgress {
  std::string project_id;
  std::uint64_t done = 0;
  std::uint64_t total = 0;
  std::string stage;  // "synthesizing", "rendering" or "done"
  // The step within the stage: "voicing", "capturing", "encoding", "joining"
  // or "writing"; empty for the events that only mark a stage.
  std::string step;
  std::uint64_t elapsed_ms = 0;  // since the export began
  // The whole export's time left, once it can be told (never 0 while work remains).
  std::optional<std::uint64_t> remaining_ms;
  double overall = 0;  // the whole export's share done, 0 to 1, never falling; 1 once the video is written
  bool operator==(const ExportProgress&) const = default;
};

// Keys project_id, done, total, stage; with a step also step, elapsed_ms,
// remaining_ms (null until it can be told) and overall.
tvrl_base::json::Json to_json(const ExportProgress& progress);

// What the preparation hands to the run.
struct PreparedExport {
  tvrl_renderd::model::RenderJob job;  // as written to cache/render_job.json
  std::filesystem::path output;        // the video to write
  std::filesystem::path work;          // <root>/cache/render_frames
  std::string project_id;
  std::vector<std::string> voices;  // the resolved voice of each slide, in job order
  std::uint32_t slide_count = 0;    // saturated
  // Every slide number of the project, hidden ones included, when the deck could be read.
  std::optional<std::vector<std::uint32_t>> project_slides;
  std::chrono::steady_clock::time_point started = std::chrono::steady_clock::now();
  // The whole export's progress since the voicing began; made by the run when absent. It starts
  // from the paces the last finished export measured (progress::Paces), in this process or, for
  // the first export of a run, as kept in the user's data folder (renders/paces.json).
  std::shared_ptr<tvrl_renderd::progress::ExportEstimate> estimate;
};

// The answer of an export.
struct ExportResult {
  std::string output;
  std::uint32_t frames = 0;
  std::uint32_t captured = 0;
  std::uint32_t reused = 0;
  unsigned workers = 0;
  std::vector<std::string> credits;
  bool operator==(const ExportResult&) const = default;
};

// Forgets the paces this process measured: the next export's estimate starts from those kept in
// the user's data folder, as the first export of a run does (default costs without them).
void forget_paces();

// Keys output, frames, captured, reused, workers, credits.
tvrl_base::json::Json to_json(const ExportResult& result);

// "E701" / "error.project.io" with the error's message as detail.
AppError io_error(const tvrl_base::IoError& e);

// Refuses, before any work, an export that could not finish. An output in
// the project folder at root or the folder itself (links and ".." resolved,
// and by the folders' device and inode, so a second mount of the project
// folder is inside it too): "E402" / "error.export.output_in_project". An
// output that is a folder: "E503" / "error.render.failed" with the I/O
// error's text "Is a directory", naming the output. An output folder (while it is
// still to be made, its nearest existing parent) where no temporary file can
// be made beside the output: "E503" / "error.export.output_folder_unwritable".
// A user data folder that cannot keep the outside record (record empty: no
// check): "E503" / "error.export.data_folder_unwritable", or
// "error.export.data_folder_link" for a link on its way that leads nowhere.
// A folder whose disk has no room for the export's first files (16 MiB in
// the project folder, 256 KiB beside the output, 64 KiB in the data folder, or
// a used-up quota there, tvrl_renderd::output::try_room): "E503" /
// "error.export.project_disk_full", "error.export.output_disk_full" or
// "error.export.data_disk_full", naming the project folder, the output's
// folder or the data folder. Each names the folder (or the link) as the
// param "folder"; the detail is the system's own text. Writes nothing that
// stays.
std::optional<AppError> check_target(const std::filesystem::path& root, const std::filesystem::path& output,
                                     const std::filesystem::path& record);

// The project folder's error once it no longer holds the project (moved or
// replaced), else none; asked from several threads.
using FolderCheck = std::function<std::optional<AppError>()>;

// Voices every input (one session for all, reusing fresh audio without
// opening the engine) in order, emitting "synthesizing" i/n after each (and,
// before it, for a slide voiced as silence with a warning, the
// "project:progress" "ready" event of a generation carrying that warning);
// the session goes to tavrel::synthesize::close_beside after the last slide
// and on every failure, so the engine closes beside what follows and holds
// the model slot until it has. Writes cache/render_job.json
// (fps 30, the project's subtitle switch, the absolute project folder) once
// all are voiced. The caller holds the project's lock. Fails, writing no job:
// "E501" / "error.export.no_slides" for no inputs (nothing opened); as the
// session's open; "E505" / "error.export.cancelled" when the check is true
// before a slide; as render_actions before the slide is voiced; as the
// slide's synthesis (a slide's files that could not be written on a project
// disk left without room: "E503" / "error.export.project_disk_full");
// "E701" / "error.project.io" when the output's folder or the job file cannot be
// made ("E503" / "error.export.project_disk_full" for a job file its disk has
// no room for); as the folder check, asked before each slide. Audio already
// voiced stays stored. The store may be a snapshot (ProjectStore::detached):
// no lock is needed.
tvrl_base::Result<PreparedExport, AppError> prepare_project(
    AppHandle& app, const tvrl_project::store::ProjectStore& store,
    const std::vector<ir::SynthesisInput>& inputs, Lang lang, const std::filesystem::path& output,
    const std::string& template_id, const CancelCheck& cancel, const FolderCheck& folder = {});

// The same with the model slot already held by the caller (taken before the
// project's lock); the session keeps it, and it is free again once the
// session's engine has closed (tavrel::synthesize::wait_for_closing), at once
// when none was opened, whatever the outcome.
tvrl_base::Result<PreparedExport, AppError> prepare_project(
    AppHandle& app, const tvrl_project::store::ProjectStore& store,
    const std::vector<ir::SynthesisInput>& inputs, Lang lang, const std::filesystem::path& output,
    const std::string& template_id, const CancelCheck& cancel, tavrel::translate::ModelGuard slot,
    const FolderCheck& folder = {});

// Whether an export of the inputs will capture frames, as far as the project
// tells before anything is voiced: its work folder (cache/render_frames)
// records no piece of the language (a first export, or the cache removed),
// or a slide's stored timeline is missing or no longer fits its input (the
// voicing makes it anew, so the slide's pieces change). Otherwise the render
// decides once it has planned its pieces; an export whose pieces are all kept
// captures nothing. Reads the record and the timelines only.
bool expects_capture(const tvrl_project::store::ProjectStore& store,
                     const std::vector<ir::SynthesisInput>& inputs, Lang lang);

// Where the helper programs are; tavrel::sidecars::locate by default.
using HelperLookup = std::function<std::optional<std::filesystem::path>(tavrel::sidecars::Helper)>;
// The render itself; tvrl_renderd::pipeline::render by default.
using Renderer =
    std::function<tvrl_base::Result<tvrl_renderd::pipeline::RenderSummary, tvrl_renderd::error::RenderError>(
        const tvrl_renderd::model::RenderJob& job, const std::filesystem::path& output,
        const std::filesystem::path& work, const std::filesystem::path& chrome,
        const std::filesystem::path& ffmpeg, const tvrl_renderd::pipeline::Progress& progress,
        const tvrl_renderd::pipeline::CancelCheck& cancel)>;

// Emits "rendering" 0/0, finds the browser and then ffmpeg, renders with
// frame progress as "rendering" events and, on success only, emits "done"
// n/n (n slides) and answers the summary with the voices' credit lines.
// Fails "E506" / "error.export.helper_missing" / "Chrome" or "Ffmpeg" (the
// first one missing, nothing rendered), or as render_error; a full disk
// (RenderError::disk_full) at a file in the project folder, else the output's
// folder, else the data folder is "E503" with the key of that folder as
// check_target names it, whichever writer met it. The commit check
// goes to the render and is asked once more after it: false answers "E505" /
// "error.export.cancelled" (a render seam gets only the latter). The render
// treats the work folder as the application's own cache; the folder check
// is asked before each of its writes there and before the video replaces
// the output: an error ends the render, writing nothing more, and is the
// answer (a seam gets no folder check). The render's capture starts its
// browsers with `launch` when given (early_chrome_browser: the one started
// while the slides were voiced).
tvrl_base::Result<ExportResult, AppError> run_prepared(
    AppHandle& app, PreparedExport prepared, const CancelCheck& cancel, const HelperLookup& locate = {},
    const Renderer& render = {}, const CommitCheck& commit = {}, const FolderCheck& folder = {},
    const tvrl_renderd::pipeline::LaunchBrowser& launch = {});

// The outside record (tvrl_renderd leftovers) of what renders under key made
// beside their outputs: "renders/<sha256 of key>.leftovers" in the user's
// data folder, never in a project; empty without a data folder. An export's
// key is "project " + its project id.
std::filesystem::path outside_record(std::string_view key);
std::filesystem::path project_outside_record(std::string_view project_id);

// Removes what an interrupted export left for the project at root: the
// temporary videos the user's own record names for the project id, the frame
// folders recorded in cache/render_frames, and frame folders an earlier
// version set aside as cache/.render_frames.tmp-*. A link in the place of
// cache or cache/render_frames is not followed.
void remove_render_leftovers(const std::filesystem::path& root, std::string_view project_id);

}  // namespace tavrel::export_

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

// How the render finds its helpers, starts its first browser ahead and
// renders; the system's by default.
struct ExportSeams {
  export_::HelperLookup locate;
  export_::Renderer render;
  // Starts the capture's first browser before the voicing, for the browser
  // found (tvrl_renderd::pipeline::early_chrome_browser by default).
  std::function<tvrl_renderd::pipeline::LaunchBrowser(const std::filesystem::path&)> start_browser = {};
};

// A job of the project (its cancel flag is the job's stop flag): the model
// slot is taken (120 s); under the project lock the deck voice
// (pin_deck_voice) and the template are read and a snapshot of the store is
// taken; then, with no lock held, the capture's first browser is started
// when the export expects to capture (expects_capture), the project's
// visible slides in deck order are voiced in the workspace's active
// language, the render job written and the video rendered. An edit made
// meanwhile is not in this video and is never replaced by it. Fails "E507" /
// "error.export.in_progress" / the id while another export of the project
// runs; project_not_found (also while the project is being closed); "E402" /
// "error.ir.slide_not_found" for a visible slide without a plan (nothing
// voiced); "E501" / "error.export.no_slides"; "E404" / "error.tts.busy" /
// "model slot"; then as pin_deck_voice, prepare_project and run_prepared.
// The flag's entry is gone on return.
tvrl_base::Result<export_::ExportResult, AppError> export_render(
    AppHandle& app, const AppState& state, std::string_view project_id, const std::string& output_path,
    const std::optional<std::string>& template_id, const ExportSeams& seams = {});

}  // namespace tavrel::commands
