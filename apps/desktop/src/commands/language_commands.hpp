// The narration-language commands: add, remove, switch, translate and cancel
// a project's languages (saving after a change, then queueing a translation
// task), and the translation plan.
#pragma once

#include <array>
#include <string_view>
#include <utility>

#include "tvrl_binder/story.hpp"
#include "tvrl_ir/records.hpp"

#include "commands/dispatch.hpp"
#include "commands/edit_commands.hpp"
#include "state/app_state.hpp"
#include "state/translation_queue.hpp"

namespace tavrel::commands {

using tvrl_binder::story::Lang;

template <>
struct EnumNames<Lang> {
  static constexpr std::array<std::pair<std::string_view, Lang>, 3> names = {{
      {"zh", Lang::Zh},
      {"ja", Lang::Ja},
      {"en", Lang::En},
  }};
};

// Copies the primary script into the language; without translate it becomes
// active, with it a job is queued and, after the save, its task. E402
// "error.lang.exists", E401 for a section that cannot take the language; a
// failed thread start answers E000 "error.unknown".
AppResult<ir::IrSnapshot> ir_add_language(const AppState& state, std::string_view project_id, Lang lang,
                                          bool translate);
// Removes the language: its journal marks (a person's sections), its script,
// storyboard and translation record, then its document, so a language added
// again starts clean. E402 "error.lang.primary", "error.lang.missing"; a
// journal or file error keeps the language.
AppResult<ir::IrSnapshot> ir_remove_language(const AppState& state, std::string_view project_id, Lang lang);
// Makes the language active; not saved. E402 "error.lang.missing", E702
// "error.lang.translating".
AppResult<ir::IrSnapshot> switch_language(const AppState& state, std::string_view project_id, Lang lang);
// Queues the language's pending sections, then (after the save) the task.
// E402 "error.lang.primary", "error.lang.missing"; E702 "error.lang.translating".
AppResult<ir::IrSnapshot> ir_translate_language(const AppState& state, std::string_view project_id,
                                                Lang lang);
// Removes a queued job, flags a running one. E402 "error.lang.missing",
// "error.lang.not_translating".
AppResult<ir::IrSnapshot> ir_cancel_translation(const AppState& state, std::string_view project_id,
                                                Lang lang);
// The sizes under the workspace map, then the queue's ratio and count under
// its own mutex (never both), then the model lookup. Fails only on the lookup
// of the project.
AppResult<translate::TranslationPlan> ir_translation_plan(const AppState& state, std::string_view project_id,
                                                          Lang lang);

// The rows of ir_translation_plan (inline), ir_add_language,
// ir_remove_language, ir_translate_language and ir_cancel_translation (tasks)
// and ir_set_language (blocking).
CommandRows language_rows(const AppState& state);

}  // namespace tavrel::commands
