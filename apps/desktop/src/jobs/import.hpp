// The deck import of an open project: the office converter's fonts and the
// stage-1 conversion, run as a job of the project without its lock.
#pragma once

#include <filesystem>
#include <optional>
#include <string_view>

#include "tvrl_base/json.hpp"
#include "tvrl_base/result.hpp"
#include "tvrl_host/sidecars.hpp"
#include "tvrl_ir/error.hpp"

#include "state/app_state.hpp"

namespace tavrel::commands::project_commands {

// The fonts folder for the office converter: the located Fonts folder, else
// the models folder's "fonts" when it lists an .otf, .ttf or .ttc entry
// (any letter case), else none.
std::optional<std::filesystem::path> fonts_dir(
    const tavrel::sidecars::Host& host = tavrel::sidecars::Host::system());

// Downloads the "fonts" pack when no fonts folder is found and a models folder
// exists; reports the outcome on standard error. Never fails.
void ensure_cjk_fonts(const tavrel::sidecars::Host& host = tavrel::sidecars::Host::system());

// E702 "error.project.export_running" with the id while an export of the
// project runs: the import is refused before it begins.
std::optional<AppError> import_refused(const AppState& state, std::string_view project_id);

// Stage 1 of the deck import, a job of the project; answers the stage-1
// summary's JSON. The phase moves to "importing" under the project lock; the
// conversion runs on a snapshot of the store with no lock held; then, under
// the lock again, the conversion is recorded, the phase moves on and the
// deck voice is chosen. E104 "error.project.soffice_missing" when no office
// converter is found (before the lookup); E702
// "error.project.export_running" with the id while an export of the project
// runs; E702 "error.project.state" unless the phase allows it;
// project_not_found while the project is being closed; a stage-1 failure
// moves the project to "failed" and answers E101; a close during the
// conversion stops it (the converter killed) and moves the phase back to
// "created" (E101, "the import was stopped").
tvrl_base::Result<tvrl_base::json::Json, AppError> project_import(
    const AppState& state, std::string_view project_id,
    const tavrel::sidecars::Host& host = tavrel::sidecars::Host::system());

}  // namespace tavrel::commands::project_commands
