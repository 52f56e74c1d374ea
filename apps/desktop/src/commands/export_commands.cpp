#include "commands/export_commands.hpp"

#include <sys/stat.h>

#include <filesystem>
#include <mutex>
#include <utility>
#include <vector>

#include "tvrl_base/hash.hpp"
#include "tvrl_base/utf8.hpp"
#include "tvrl_base/wav_header.hpp"
#include "tvrl_binder/model_timeline.hpp"
#include "tvrl_host/model_slot.hpp"
#include "tvrl_voicing/synthesize.hpp"
#include "tvrl_voicing/voice.hpp"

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

// A folder's device and inode; none when it cannot be read.
std::optional<std::pair<dev_t, ino_t>> folder_identity(const fs::path& folder) {
  struct stat st {};
  if (::stat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return std::nullopt;
  return std::make_pair(st.st_dev, st.st_ino);
}

// The project folder and its cache folder as the export found them under the
// project lock: the render may write into them while both are still those.
struct ExportFolders {
  fs::path root;
  std::optional<std::pair<dev_t, ino_t>> root_id;
  std::optional<std::pair<dev_t, ino_t>> cache_id;

  static ExportFolders of(const fs::path& root) {
    return ExportFolders{root, folder_identity(root), folder_identity(root / "cache")};
  }
  bool unchanged() const {
    return root_id && cache_id && folder_identity(root) == root_id && folder_identity(root / "cache") == cache_id;
  }
};

// None while the folders are unchanged; else the error of the project whose
// folder is gone (closing it), or, where the project folder still holds it,
// the error of its replaced cache.
export_::FolderCheck folder_check(const AppState& state, const std::string& id, ExportFolders folders) {
  return [state, id, folders]() -> std::optional<AppError> {
    if (folders.unchanged()) return std::nullopt;
    auto held = state->with_project(id, [](ProjectStore&) -> tvrl_base::Result<void, AppError> { return {}; });
    if (!held) return std::move(held).error();
    return export_::io_error({"the project's cache folder was moved or replaced: " +
                                  tvrl_base::sanitize_utf8((folders.root / "cache").native()),
                              0});
  };
}

}  // namespace

ExportGuard::~ExportGuard() {
  std::lock_guard<std::mutex> lock(shared_->exports_mutex);
  shared_->exports_committing.erase(flag_.get());
  auto it = shared_->exports.find(project_id_);
  if (it != shared_->exports.end() && it->second == flag_) shared_->exports.erase(it);
}

bool begin_commit(Shared& shared, const ExportFlag& flag) {
  std::lock_guard<std::mutex> lock(shared.exports_mutex);
  if (shared.exports_committing.count(flag.get()) != 0) return true;
  if (flag->load(std::memory_order_relaxed)) return false;
  shared.exports_committing.insert(flag.get());
  return true;
}

tvrl_base::Result<export_::ExportResult, AppError> export_render(
    AppHandle& app, const AppState& state, std::string_view project_id, const std::string& output_path,
    const std::optional<std::string>& template_id, const ExportSeams& seams) {
  const std::string id(project_id);
  auto flag = std::make_shared<std::atomic<bool>>(false);
  {
    std::lock_guard<std::mutex> lock(state->exports_mutex);
    if (state->exports.count(id) != 0) return err(AppError::make("E507", "error.export.in_progress", id));
    state->exports.emplace(id, flag);
  }
  const ExportGuard guard(state.shared(), id, flag);
  const export_::CancelCheck cancel = [flag] { return flag->load(std::memory_order_relaxed); };
  // Decided under the flag map's lock, so a cancel answered true always wins.
  const export_::CommitCheck commit = [shared = state.shared(), flag] { return begin_commit(*shared, flag); };

  auto deck = state->with_project(id, [](ProjectStore& store) { return store.deck(); });
  if (!deck) return err(std::move(deck).error());

  std::vector<ir::SynthesisInput> inputs;
  Lang lang = Lang::Zh;
  {
    std::lock_guard<std::mutex> lock(state->workspaces_mutex);
    auto it = state->workspaces.find(id);
    if (it == state->workspaces.end()) return err(project_not_found(id));
    lang = it->second.active;
    const ir::Project& doc = it->second.active_variant().project;
    for (const auto& slide : deck->slides) {
      if (slide.hidden) continue;
      auto input = doc.synthesis_input(slide.slide);
      if (!input) return err(std::move(input).error());
      inputs.push_back(std::move(*input));
    }
  }
  if (inputs.empty()) return err(AppError::make("E501", "error.export.no_slides"));

  // The slot before the project lock: a slot holder may be waiting for that lock.
  auto slot = tavrel::translate::model_guard_within(tavrel::synthesize::kModelWait);
  if (!slot) return err(AppError::make("E404", "error.tts.busy", "model slot"));
  std::optional<ExportFolders> folders;
  auto prepared = state->with_project(
      id, [&](ProjectStore& store) -> tvrl_base::Result<export_::PreparedExport, AppError> {
        if (auto pinned = tavrel::voice::pin_deck_voice(store, lang); !pinned)
          return err(std::move(pinned).error());
        const std::string chosen = template_id ? *template_id : store.meta().settings.template_default;
        auto made = export_::prepare_project(app, store, inputs, lang, output_path, chosen, cancel,
                                             std::move(*slot));
        if (made) folders = ExportFolders::of(made->job.root);
        return made;
      });
  slot.reset();
  if (!prepared) return err(std::move(prepared).error());
  return export_::run_prepared(app, std::move(*prepared), cancel, seams.locate, seams.render, commit,
                               folder_check(state, id, std::move(*folders)));
}

bool export_cancel(const AppState& state, std::string_view project_id) {
  std::lock_guard<std::mutex> lock(state->exports_mutex);
  auto it = state->exports.find(std::string(project_id));
  if (it == state->exports.end() || state->exports_committing.count(it->second.get()) != 0) return false;
  it->second->store(true, std::memory_order_relaxed);
  return true;
}

void cancel_all_exports(Shared& shared) {
  std::lock_guard<std::mutex> lock(shared.exports_mutex);
  for (auto& [id, flag] : shared.exports) flag->store(true, std::memory_order_relaxed);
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

CommandRows export_rows(const AppState& state, std::shared_ptr<AppHandle> app) {
  using TC = ThreadClass;
  return {
      {"export_render", TC::Task,
       [state, app](const ArgReader& a) -> Outcome {
         auto args = a.read<std::string, std::string, std::optional<std::string>>("project_id", "output_path",
                                                                                  "template");
         if (!args) return err(args.error());
         const auto& [id, output, template_id] = *args;
         return answer(export_render(*app, state, id, output, template_id));
       }},
      {"export_cancel", TC::Task,
       [state](const ArgReader& a) -> Outcome {
         auto args = a.read<std::string>("project_id");
         if (!args) return err(args.error());
         const auto& [id] = *args;
         return answer(export_cancel(state, id));
       }},
  };
}

}  // namespace tavrel::commands
