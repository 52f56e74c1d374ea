// Builds the workspace of an open project from its folder, as opening a
// project and rebuilding it after the store changed both do.
#pragma once

#include "tvrl_base/result.hpp"
#include "tvrl_ir/error.hpp"
#include "tvrl_ir/workspace.hpp"
#include "tvrl_project/store.hpp"

namespace tavrel::commands::project_commands {

// The primary document from the settings' language, id, name, aliases and
// default template, and one variant per further stored script, its
// translation state taken from its translation record and the journal's
// person-written sections (Workspace::restore_translation). Store and
// journal errors are mapped by app_error; a missing primary script is E402
// "error.project.invalid" with the detail "missing Zh story" (or Ja, En).
tvrl_base::Result<workspace::Workspace, error::AppError> workspace_from(
    const tvrl_project::store::ProjectStore& store);

}  // namespace tavrel::commands::project_commands
