// The desktop services the page asks for: file dialogs, facts about the
// environment, file checks, and opening an address or a path with the system.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "tvrl_base/json.hpp"
#include "tvrl_base/result.hpp"
#include "tvrl_ir/error.hpp"

#include "commands/dispatch.hpp"
#include "shell/path_picker.hpp"

namespace tavrel::commands {

// The chosen path as text (invalid UTF-8 replaced), or null when cancelled.
// Never fails.
tvrl_base::json::Json ui_pick_path(path_picker::Dialog& dialog, path_picker::PathPickerKind kind,
                                   std::string title, const std::optional<std::string>& start);

// The documents folder, else ~/Documents when it is a folder, else the home folder;
// sandboxed (APP_SANDBOX_CONTAINER_ID set) or without HOME, <data home>/app.tavrel.desktop
// in place of the last two. Without a home folder: "E701" / "error.project.io", "no home
// directory".
tvrl_base::Result<path_picker::UiEnvironment, error::AppError> ui_environment();

// Whether the path's metadata can be read, following symbolic links.
bool ui_file_exists(const std::string& path);
bool ui_grant_access(const std::string& path);

// Opens a trimmed "https://" address with xdg-open, without waiting for it.
// Other text: "E701" / "error.url.open" with the trimmed text; a failed start:
// the same with the start error's text.
tvrl_base::Result<void, error::AppError> ui_open_url(const std::string& url);

// Opens the path made absolute (reveal: its parent folder) with xdg-open,
// without waiting. Missing: "E402" / "error.project.not_found" with the path
// as sent; a failed start: "E701" / "error.project.io" with its text.
tvrl_base::Result<void, error::AppError> ui_open_path(const std::string& path, bool reveal);

// Starts xdg-open with the one argument, its streams on the null device; a
// thread reaps it. Fails with "spawn xdg-open: <reason>".
tvrl_base::Result<void, std::string> open_with_system(const std::string& argument);

// The rows of ui_pick_path (through the dialog), ui_environment,
// ui_file_exists and ui_grant_access (inline), ui_open_url and ui_open_path
// (tasks).
CommandRows ui_rows(std::shared_ptr<path_picker::Dialog> dialog);

}  // namespace tavrel::commands
