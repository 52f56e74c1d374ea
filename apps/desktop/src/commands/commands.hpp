// The application's commands: the rows of every command group in one list,
// and the dispatcher built from them.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include "tvrl_base/result.hpp"

#include "commands/dispatch.hpp"
#include "commands/update_commands.hpp"
#include "shell/path_picker.hpp"
#include "state/app_handle.hpp"
#include "state/app_state.hpp"
#include "state/runtime.hpp"

namespace tavrel::commands {

// What the bodies are given besides their arguments.
struct CommandServices {
  AppState state;
  // Broadcasts the events of models_download and export_render.
  std::shared_ptr<AppHandle> handle;
  // The dialog of ui_pick_path.
  std::shared_ptr<path_picker::Dialog> dialog;
  UpdateSettings update;
  // Called by a successful update_install with the executable.
  std::function<void(const std::filesystem::path&)> restart;
};

// The rows of every command group.
CommandRows application_commands(const CommandServices& services);

// The dispatcher of application_commands, with the check that answers for an
// open project whose folder is gone. Fails as Dispatcher::create.
tvrl_base::Result<Dispatcher, std::string> application_dispatcher(runtime::Runtime& runtime,
                                                                  const CommandServices& services);

}  // namespace tavrel::commands
