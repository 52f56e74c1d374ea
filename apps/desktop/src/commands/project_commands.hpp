// The project lifecycle: registration of an opened or created project, its
// view for the UI, and the commands that create, open, close and import a
// project, list its slide images and change its template and subtitles.
#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tvrl_base/json.hpp"
#include "tvrl_base/result.hpp"
#include "tvrl_host/sidecars.hpp"
#include "tvrl_ir/error.hpp"
#include "tvrl_ir/project_commands.hpp"
#include "tvrl_project/model.hpp"
#include "tvrl_project/store.hpp"

#include "commands/dispatch.hpp"
#include "jobs/generate.hpp"
#include "jobs/import.hpp"
#include "state/app_state.hpp"

namespace tavrel::commands::project_commands {

struct ProjectView {
  std::string project_id;
  std::string project_path;  // the store's root, invalid UTF-8 replaced by U+FFFD
  std::string name;
  std::string state;  // the phase's JSON name
  bool subtitles = true;
  std::string template_default;
  bool operator==(const ProjectView&) const = default;
};
// Keys project_id, project_path, name, state, subtitles, template_default.
tvrl_base::json::Json to_json(const ProjectView& v);

// The view of a store; reads nothing from disk.
ProjectView view_of(const tvrl_project::store::ProjectStore& store);

// Makes an opened or created store (holding its folder lock) an open project:
// its workspace, then the registry entry and the workspace under its id. On
// failure nothing stays behind (the store is dropped, removing its lock
// file): the workspace's error, or E702 "error.project.locked" with
// "<id> is open from <folder of the open one>" when that id is open already
// (for instance from a copied folder).
tvrl_base::Result<ProjectView, AppError> register_project(const AppState& state,
                                                          tvrl_project::store::ProjectStore store);

// The folder a path designates: the parent of a "project.json" or of an
// existing file, made canonical when possible. Never fails.
std::filesystem::path canonical_root(const std::filesystem::path& path);

// The view of the open project in the folder the path designates, or none
// (always none for a path that does not exist). An open project whose folder
// no longer holds it at its recorded root (moved, removed or replaced) matches
// nothing and is dropped (Shared::drop_if_gone). Takes one project lock at a
// time, never with the registry.
std::optional<ProjectView> find_open(const AppState& state, const std::filesystem::path& path);

// For an open project whose folder no longer holds it: drops it as find_open
// does and answers E402 "error.project.not_found" with "project folder is
// gone: <root>". Nothing for any other id, or while the project's lock is
// taken.
std::optional<AppError> check_folder(const AppState& state, std::string_view project_id);

// ---- command bodies ----

// A new project from the deck in "<output_dir>/<deck stem>.tavpro" (or
// output_dir itself without a UTF-8 stem); the open project's view when it is
// open there already; E402 "error.project.exists" with the target when
// something exists there; store errors mapped, except that a deck path naming
// nothing answers E101 "error.project.deck_missing" and one naming a folder
// E101 "error.project.deck_folder" (the store's message as detail). Template
// default "data_focus_v1".
tvrl_base::Result<ProjectView, AppError> project_create(const AppState& state, const std::string& pptx_path,
                                                        const std::string& output_dir,
                                                        const std::optional<std::string>& template_id);
// The open project's view when the folder is open already, else the store's
// open (lock errors E702 "error.project.locked") and registration.
tvrl_base::Result<ProjectView, AppError> project_open(const AppState& state, const std::string& project_path);
// How long a close waits for the project's jobs to end.
inline constexpr std::chrono::milliseconds kCloseWait{1500};
// Stops every job of the project (export, generation, translation, import)
// and waits for them up to kCloseWait, taking no new one meanwhile; then
// marks the project closed, drops its registry entry and workspace
// (unsaved) and removes its lock file; then tells every page that it is
// closed (ProjectWork::closed). A job still ending past the wait finds the
// project closed and writes nothing more. E402 for a missing or closed
// project.
tvrl_base::Result<void, AppError> project_close(const AppState& state, std::string_view project_id);
// The stage-1 slide images as PNG data URLs; E701 before the first import.
tvrl_base::Result<std::vector<tvrl_project::model::Thumbnail>, AppError> project_thumbnails(
    const AppState& state, std::string_view project_id);
// Stores the template id unchanged, then sets it on every language's
// document (unsaved); answers the view.
tvrl_base::Result<ProjectView, AppError> project_set_template(const AppState& state,
                                                              std::string_view project_id,
                                                              const std::string& template_id);
tvrl_base::Result<ProjectView, AppError> project_set_subtitles(const AppState& state,
                                                               std::string_view project_id, bool enabled);

}  // namespace tavrel::commands::project_commands

namespace tavrel::commands {

// The rows of demo_thumbnails and project_work (inline), project_create,
// project_open, project_close, project_import, project_thumbnails,
// project_set_template, project_set_subtitles, project_save and project_draft
// (tasks) and project_generate (blocking). An import and a generation of an
// open project are runs of its work (Shared::work), recorded with their
// answer or error. project_work {project_id, seen_export?, seen_generation?}
// answers the project's work (ProjectWork::view) after forgetting the ended
// runs of the numbers given, which a page has shown (told to every page as
// ProjectWork::seen does); with project_path in
// place of project_id, the work of the project open in that folder
// (Shared::project_at), or project_id null when none is.
CommandRows project_rows(const AppState& state);

// The project_generate row with the given steps. A body that throws answers
// "E204" / "error.project.draft_failed" with the exception's text. While a
// generation of the project runs, the call waits for it and answers what it
// ended with (generation_cancelled() when its project was closed meanwhile).
CommandRow generate_row(const AppState& state, project_commands::GenerateSteps steps);

// The check before every command: a request naming an open project whose
// folder is gone answers that (check_folder), never the documents still held
// for it; project_close is never refused, so closing it still succeeds.
Dispatcher::Check folder_check(const AppState& state);

}  // namespace tavrel::commands
