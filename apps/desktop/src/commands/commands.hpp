// The application's commands: every command group bound to the dispatcher.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>

#include "commands/about.hpp"
#include "commands/dispatch.hpp"
#include "commands/update_commands.hpp"
#include "shell/path_picker.hpp"
#include "shell/shell_server.hpp"
#include "state/app_handle.hpp"
#include "state/app_state.hpp"

namespace tavrel::commands {

// Binds the rows of the project_, demo_, ir_, voice_, export_, models_ and
// llm_backend_ groups and app_info: the groups receive the state;
// models_download broadcasts through the handle.
void register_app_commands(Dispatcher& dispatcher, std::shared_ptr<AppHandle> handle, AppState state);

// The ui_ group: ui_pick_path (through the dialog), ui_environment,
// ui_file_exists, ui_grant_access, ui_open_url and ui_open_path.
void register_desktop_services(Dispatcher& dispatcher, std::shared_ptr<path_picker::Dialog> dialog);

// about_view, update_check and update_install. A successful install calls
// `restart` with the executable and leaves its request without an answer.
void register_about_and_updates(Dispatcher& dispatcher, UpdateSettings settings,
                                std::function<void(const std::filesystem::path&)> restart);

}  // namespace tavrel::commands
