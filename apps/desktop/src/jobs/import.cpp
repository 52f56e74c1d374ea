/*
 * Imports a project's deck by placing a long conversion between two short spells under the project
 * lock. It first settles the helper tools, fetching fonts when none are found, then registers a
 * job, gives way to a running export and moves the phase to importing. The conversion works on a
 * detached store, so the lock stays free meanwhile. Back under the lock, the outcome decides the
 * phase: taken back after a stop, failed after an error, otherwise on to analysis with a deck
 * voice chosen.
 */
#include "jobs/import.hpp"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <iostream>
#include <system_error>
#include <utility>

#include "tvrl_models/store.hpp"
#include "tvrl_pptx/render.hpp"
#include "tvrl_project/state.hpp"
#include "tvrl_voicing/voice.hpp"

namespace tavrel::commands::project_commands {

namespace fs = std::filesystem;
using tvrl_base::json::Json;
using tvrl_project::state::ProjectState;
using tvrl_project::store::ProjectStore;

namespace {

bool is_font_name(const fs::path& name) {
  std::string ext = name.extension().string();
  // The lambda takes unsigned char because std::tolower is undefined for negative values, which a
  // plain char of a non-ASCII name can hold.
  std::transform(ext.begin(), ext.end(), ext.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return ext == ".otf" || ext == ".ttf" || ext == ".ttc";
}

// Looks at the folder's direct entries, not its subfolders. A folder that is missing or unreadable
// counts as having no font, without an exception.
bool lists_a_font(const fs::path& folder) {
  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  if (ec) return false;
  for (const fs::directory_iterator end; it != end; it.increment(ec)) {
    if (ec) return false;
    if (is_font_name(it->path().filename())) return true;
  }
  return false;
}

AppError map_error(const tvrl_project::error::ProjectError& e) { return app_error(e); }

}  // namespace

std::optional<fs::path> fonts_dir(const tavrel::sidecars::Host& host) {
  if (auto located = tavrel::sidecars::locate(tavrel::sidecars::Helper::Fonts, host)) return located;
  auto models = tavrel::sidecars::models_dir(host);
  if (!models) return std::nullopt;
  const fs::path folder = *models / "fonts";
  if (lists_a_font(folder)) return folder;
  return std::nullopt;
}

void ensure_cjk_fonts(const tavrel::sidecars::Host& host) {
  if (fonts_dir(host)) return;
  auto models = tavrel::sidecars::models_dir(host);
  if (!models) return;
  tvrl_models::store::Store store(*models);
  auto status = store.status("fonts");
  // An unreadable status ends here just as a ready pack does: nothing is downloaded and nothing is
  // printed.
  if (!status || status->state == tvrl_models::store::PackState::Ready) return;
  const std::atomic<bool> never(false);
  auto downloaded = store.download("fonts", never, [](const tvrl_models::Progress&) {});
  if (downloaded) {
    std::cerr << "TVRL import: CJK fonts downloaded\n";
  } else {
    std::cerr << "TVRL import: CJK fonts unavailable (" << downloaded.error().display()
              << "); slide thumbnails may lose CJK text\n";
  }
}

std::optional<AppError> import_refused(const AppState& state, std::string_view project_id) {
  const std::string id(project_id);
  if (!state->exports.has(id)) return std::nullopt;
  return AppError::make("E702", "error.project.export_running", id);
}

tvrl_base::Result<Json, AppError> project_import(const AppState& state, std::string_view project_id,
                                                 const tavrel::sidecars::Host& host) {
  // Must come before fonts_dir below, so that a pack downloaded just now can be found for this
  // very conversion.
  ensure_cjk_fonts(host);
  auto soffice = tavrel::sidecars::locate(tavrel::sidecars::Helper::Soffice, host);
  if (!soffice) return tvrl_base::err(AppError::make("E104", "error.project.soffice_missing", ""));
  const auto pdfium = tavrel::sidecars::locate(tavrel::sidecars::Helper::Pdfium, host);
  const auto fonts = fonts_dir(host);
  const std::string id(project_id);
  // The project's close stops this job and waits for it.
  const auto ticket = state->project_jobs.start(id);
  if (!ticket) return tvrl_base::err(project_not_found(id));
  // Not while an export reads the project's slides; it can follow the export.
  if (auto refused = import_refused(state, id)) return tvrl_base::err(std::move(*refused));
  auto begun = state->with_project(id, [&](ProjectStore& store) -> tvrl_base::Result<ProjectStore, AppError> {
    if (auto moved = store.transition(ProjectState::Importing); !moved) {
      return tvrl_base::err(map_error(moved.error()));
    }
    // The snapshot is taken after the transition and within the same lock, so it already carries
    // the importing phase.
    return store.detached();
  });
  if (!begun) return tvrl_base::err(std::move(begun).error());
  // The result is not checked here, because a stop and a failure both have to be recorded in the
  // live store, which needs the lock again.
  auto summary = begun->convert_source(*soffice, pdfium, fonts, [&ticket] { return ticket->stopped(); });
  return state->with_project(id, [&](ProjectStore& store) -> tvrl_base::Result<Json, AppError> {
    // Stopped by the project's close: the import runs again next time.
    if (!summary && summary.error().is_stopped()) {
      // A stop also arrives as an error, so it is tested before the general failure; otherwise
      // closing a project would mark its import as failed.
      if (auto back = store.cancel_import(); !back) {
        std::cerr << "failed to record the stopped import: " << back.error().display() << "\n";
      }
      return tvrl_base::err(map_error(summary.error()));
    }
    if (!summary) {
      // Mapped before the phase change, so the caller gets the conversion's own error even when
      // recording the failure goes wrong too.
      AppError failure = map_error(summary.error());
      if (auto failed = store.transition(ProjectState::Failed); !failed) {
        std::cerr << "failed to record import failure: " << failed.error().display() << "\n";
      }
      return tvrl_base::err(std::move(failure));
    }
    // Recorded before the phase moves: if this fails, the project does not reach analysis without
    // its conversion on record.
    if (auto marked = store.mark_converted(); !marked) return tvrl_base::err(map_error(marked.error()));
    if (auto moved = store.transition(ProjectState::Analyzing); !moved) {
      return tvrl_base::err(map_error(moved.error()));
    }
    auto voice = tavrel::voice::pin_deck_voice(store, store.meta().settings.lang);
    if (!voice) return tvrl_base::err(std::move(voice).error());
    return Json::parse(tvrl_pptx::render::summary_json(*summary, false));
  });
}

}  // namespace tavrel::commands::project_commands
