#include "commands/export_commands.hpp"

#include <sys/stat.h>
#include <filesystem>
#include <iostream>
#include <mutex>
#include <utility>
#include <vector>

#include "tvrl_base/hash.hpp"
#include "tvrl_base/utf8.hpp"
#include "tvrl_base/wav_header.hpp"
#include "tvrl_binder/model_timeline.hpp"
#include "tvrl_host/model_slot.hpp"
#include "tvrl_project/state.hpp"
#include "tvrl_voicing/synthesize.hpp"
#include "tvrl_voicing/voice.hpp"

#include "state/heap.hpp"

namespace tavrel::commands {

namespace {

namespace fs = std::filesystem;
using tvrl_base::err;
using tvrl_project::store::ProjectStore;
using Lang = tvrl_binder::story::Lang;

// The stored timeline and WAV of the input when the timeline still fits it
// and the WAV is whole; every problem reading them only means there is none.
std::optional<ir::StoredTimeline> fresh_audio(const ProjectStore& store, const ir::SynthesisInput& input) {
  auto text = store.read_slide_timeline(input.lang, input.slide);
  if (!text || !text->has_value()) return std::nullopt;
  auto timeline = tvrl_binder::model::read_timeline(**text);
  if (!timeline || !tavrel::synthesize::timeline_fresh(*timeline, input)) return std::nullopt;
  auto wav = store.read_slide_audio(input.lang, input.slide);
  if (!wav || !wav->has_value() || !tvrl_base::wav::intact(**wav)) return std::nullopt;
  return ir::StoredTimeline{std::move(*timeline), tavrel::synthesize::wav_data_url(**wav)};
}

// The export's events to the windows; each "export:progress" of the project is
// also its run's last step, for a page that joins it.
class WorkEvents final : public AppHandle {
 public:
  WorkEvents(AppHandle& app, ProjectWork& work, std::string project_id, ProjectWork::Run run)
      : app_(app), work_(work), project_id_(std::move(project_id)), run_(run) {}
  void emit(std::string_view event, const tvrl_base::json::Json& payload) override {
    if (event == "export:progress" && payload.value("project_id", "") == project_id_) {
      work_.export_progress(project_id_, run_, payload);
    }
    app_.emit(event, payload);
  }

 private:
  AppHandle& app_;
  ProjectWork& work_;
  std::string project_id_;
  ProjectWork::Run run_;
};

// Ends the recorded run on every way out; one that ends without an outcome
// (a body that threw) fails with what the row answers then.
struct ExportRunEnd {
  ProjectWork& work;
  std::string project_id;
  ProjectWork::Run run;
  bool ended = false;
  ExportRunEnd(ProjectWork& w, std::string id, ProjectWork::Run r) : work(w), project_id(std::move(id)), run(r) {}
  ExportRunEnd(const ExportRunEnd&) = delete;
  ExportRunEnd& operator=(const ExportRunEnd&) = delete;
  ~ExportRunEnd() {
    if (!ended) work.fail_export(project_id, run, AppError::make("E000", "error.unknown", "the export ended"));
  }
};

}  // namespace

bool export_cancel(const AppState& state, std::string_view project_id) {
  return state->exports.cancel(std::string(project_id));
}

tvrl_base::Result<ir::Preview, AppError> slide_preview(const AppState& state, std::string_view project_id,
                                                       std::uint32_t slide) {
  std::optional<ir::SynthesisInput> input;
  state->with_workspace(project_id, [&](workspace::Workspace& ws) {
    auto made = ws.active_variant().project.synthesis_input(slide);
    if (made) input = std::move(*made);
  });
  bool subtitles = true;
  std::optional<ir::StoredTimeline> stored;
  bool silent_guess = false;
  std::optional<tvrl_base::Result<tvrl_renderd::model::ContentRect, tvrl_project::error::ProjectError>> drawn;
  if (project_id != "demo") {
    const bool open = state->with_open_project(project_id, [&](OpenProject& project) {
      subtitles = project.store.meta().settings.subtitles.enabled;
      if (input) stored = fresh_audio(project.store, *input);
      // Words its voice reads nothing of: the silence the slide will play.
      if (input && !stored && tavrel::synthesize::kokoro_unspeakable(*input)) {
        stored = tavrel::synthesize::silent_preview(project.store, *input);
        silent_guess = stored.has_value();
      }
      drawn.emplace(project.store.content_rect());
    });
    if (!open) return err(project_not_found(project_id));
  }
  if (drawn && !*drawn) return err(app_error(drawn->error()));
  std::optional<tvrl_base::Result<ir::Preview, AppError>> preview;
  const bool open = state->with_workspace(project_id, [&](workspace::Workspace& ws) {
    preview.emplace(ws.active_variant().project.preview_with(slide, subtitles, std::move(stored)));
  });
  if (!open) return err(project_not_found(project_id));
  if (silent_guess && *preview) {
    // Not voiced yet: an estimate, as long as the silence the slide will play.
    (*preview)->estimated = true;
    (*preview)->audio_url = std::nullopt;
  }
  if (*preview && drawn && **drawn != tvrl_renderd::model::kFullCanvas) (*preview)->content_rect = **drawn;
  return std::move(*preview);
}

std::optional<project_commands::ProjectView> record_exported(const AppState& state, std::string_view project_id) {
  using tvrl_project::state::ProjectState;
  std::optional<project_commands::ProjectView> view;
  state->with_open_project(project_id, [&](OpenProject& project) {
    ProjectStore& store = project.store;
    const ProjectState before = store.meta().state;
    // A generation left unfinished keeps its phase, so that it is taken up again.
    const bool settled = before == ProjectState::TimelineReady || before == ProjectState::Failed ||
                         before == ProjectState::Cancelled;
    if (settled) {
      for (const ProjectState to : {ProjectState::Rendering, ProjectState::Done}) {
        if (auto moved = store.transition(to); !moved) {
          std::cerr << "failed to record the export of " << project_id << ": " << moved.error().display() << "\n";
          // A move written to project.json before its journal failed is taken back.
          store.meta().state = before;
          (void)store.write_meta();
          break;
        }
      }
    }
    view = project_commands::view_of(store);
  });
  return view;
}

CommandRows export_rows(const AppState& state, std::shared_ptr<AppHandle> app, const ExportSeams& seams) {
  using TC = ThreadClass;
  return {
      {"export_render", TC::Task,
       [state, app, seams](const ArgReader& a) -> Outcome {
         auto args = a.read<std::string, std::string, std::optional<std::string>>("project_id", "output_path",
                                                                                  "template");
         if (!args) return err(args.error());
         const auto& [id, output, template_id] = *args;
         // A run of an open project is recorded, so that a page that loads meanwhile joins it.
         ProjectWork::Run run = 0;
         if (state->project_handle(id)) {
           const auto begun = state->work.begin_export(id, output);
           if (!begun) return err(AppError::make("E507", "error.export.in_progress", id));
           run = *begun;
         }
         ExportRunEnd end{state->work, id, run};
         WorkEvents events(*app, state->work, id, run);
         auto done = export_render(events, state, id, output, template_id, seams);
         end.ended = true;
         // What the export's threads freed goes back to the system, whatever the outcome.
         heap::release_freed();
         if (!done) {
           state->work.fail_export(id, run, done.error());
           return answer(std::move(done));
         }
         tvrl_base::json::Json out = export_::to_json(*done);
         if (auto view = record_exported(state, id)) out["project"] = project_commands::to_json(*view);
         state->work.end_export(id, run, out);
         return out;
       }},
      {"export_cancel", TC::Task,
       [state, app](const ArgReader& a) -> Outcome {
         auto args = a.read<std::string>("project_id");
         if (!args) return err(args.error());
         const auto& [id] = *args;
         const bool cancelled = export_cancel(state, id);
         if (cancelled) state->work.export_cancel(id, "asked");
         if (!cancelled && state->exports.has(id)) {
           // Refused by an export past its last cancel check: its video is written (or being written).
           tvrl_base::json::Json event = tvrl_base::json::Json::object();
           event["project_id"] = id;
           event["reason"] = "written";
           app->emit("export:cancel_refused", event);
           state->work.export_cancel(id, "written");
         }
         return answer(cancelled);
       }},
  };
}

}  // namespace tavrel::commands
