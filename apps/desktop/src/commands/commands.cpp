// The rows of every command group in one list. Command prefix -> group file:
//   project_, demo_   -> project_commands.cpp (deck generation in generate.cpp)
//   ir_               -> edit_commands.cpp; the language rows ir_translation_plan,
//                        ir_add_language, ir_remove_language, ir_set_language,
//                        ir_translate_language, ir_cancel_translation -> language_commands.cpp
//   voice_            -> voice_commands.cpp, with project_synthesize and project_audio_state
//   export_           -> export_commands.cpp
//   models_, llm_backend_ -> models_ui.cpp (the first run's state in first_run.cpp)
//   ui_               -> desktop_services.cpp
//   app_info, about_  -> about.cpp
//   update_           -> update_commands.cpp
// The argument reader and the dispatcher are in dispatch.cpp.
#include "commands/commands.hpp"

#include <iterator>
#include <utility>

#include "commands/about_commands.hpp"
#include "commands/desktop_services.hpp"
#include "commands/edit_commands.hpp"
#include "commands/export_commands.hpp"
#include "commands/language_commands.hpp"
#include "commands/models_ui.hpp"
#include "commands/project_commands.hpp"
#include "commands/voice_commands.hpp"

namespace tavrel::commands {

CommandRows application_commands(const CommandServices& s) {
  CommandRows rows;
  const auto add = [&rows](CommandRows group) {
    rows.insert(rows.end(), std::make_move_iterator(group.begin()), std::make_move_iterator(group.end()));
  };
  add(project_rows(s.state));
  add(voice_rows(s.state));
  add(export_rows(s.state, s.handle));
  add(edit_rows(s.state, &slide_preview));
  add(language_rows(s.state));
  add(about_rows());
  add(models_rows(s.handle));
  add(ui_rows(s.dialog));
  add(update_rows(s.update, s.restart));
  return rows;
}

tvrl_base::Result<Dispatcher, std::string> application_dispatcher(runtime::Runtime& runtime,
                                                                  const CommandServices& services) {
  return Dispatcher::create(runtime, application_commands(services), folder_check(services.state));
}

}  // namespace tavrel::commands
