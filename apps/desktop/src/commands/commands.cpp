// Every command group bound to the dispatcher. Command prefix -> group file:
//   project_, demo_   -> project_commands.cpp (deck generation in generate.cpp)
//   ir_               -> edit_commands.cpp; the language rows ir_translation_plan,
//                        ir_add_language, ir_remove_language, ir_set_language,
//                        ir_translate_language, ir_cancel_translation -> language_commands.cpp
//   voice_            -> voice_commands.cpp, with project_synthesize and project_audio_state
//   export_           -> export_commands.cpp
//   models_, llm_backend_ -> models_ui.cpp
//   ui_               -> desktop_services.cpp
//   app_info, about_  -> about.cpp
//   update_           -> update_commands.cpp
// The table, the argument reader and the dispatcher are in dispatch.cpp.
#include "commands/commands.hpp"

#include <utility>

#include "commands/desktop_services.hpp"
#include "commands/edit_commands.hpp"
#include "commands/export_commands.hpp"
#include "commands/language_commands.hpp"
#include "commands/models_ui.hpp"
#include "commands/project_commands.hpp"
#include "commands/voice_commands.hpp"

namespace tavrel::commands {

void register_app_commands(Dispatcher& dispatcher, std::shared_ptr<AppHandle> handle, AppState state) {
  register_project_commands(dispatcher, state);
  register_voice_commands(dispatcher, state);
  register_export_commands(dispatcher, state, handle);
  register_edit_commands(dispatcher, state, &slide_preview);
  register_language_commands(dispatcher, state);
  register_app_info(dispatcher);
  register_models_commands(dispatcher, std::move(handle));
}

void register_desktop_services(Dispatcher& dispatcher, std::shared_ptr<path_picker::Dialog> dialog) {
  register_ui_commands(dispatcher, std::move(dialog));
}

void register_about_and_updates(Dispatcher& dispatcher, UpdateSettings settings,
                                std::function<void(const std::filesystem::path&)> restart) {
  register_about_commands(dispatcher);
  register_update_commands(dispatcher, std::move(settings), std::move(restart));
}

}  // namespace tavrel::commands
