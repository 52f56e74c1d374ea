// The application's 50 commands with the thread class each runs on, as the
// web UI and the shell rely on them.
#pragma once

#include <array>
#include <string_view>

#include "commands/dispatch.hpp"

namespace tavrel::testing {

// One row of the table, filled by position as {name, class}, so the order of the two members is
// fixed by the rows below. Both are plain values, which lets the whole table be a compile-time
// constant.
struct ExpectedCommand {
  // Views a string literal, which lives as long as the program; a row built from a temporary
  // string would be left dangling.
  std::string_view name;
  // Cannot be told from the name: ir_set_language is Blocking, while ir_translate_language is a
  // Task.
  commands::ThreadClass thread_class;
};

// The size is written out and must change together with the rows. A 51st row does not compile
// until the number is raised, but taking a row away still compiles and leaves a last entry with an
// empty name and a zero thread class. The outer braces belong to std::array and the inner ones to
// the array it holds. Nothing indexes the rows by name, so a lookup has to scan them.
inline constexpr std::array<ExpectedCommand, 50> kExpectedCommands = {{
    {"app_info", commands::ThreadClass::Inline},
    {"about_view", commands::ThreadClass::Inline},
    {"demo_thumbnails", commands::ThreadClass::Inline},
    {"ui_pick_path", commands::ThreadClass::Inline},
    {"ui_file_exists", commands::ThreadClass::Inline},
    {"ui_grant_access", commands::ThreadClass::Inline},
    {"ui_environment", commands::ThreadClass::Inline},
    {"ui_open_url", commands::ThreadClass::Task},
    {"ui_open_path", commands::ThreadClass::Task},
    {"models_status", commands::ThreadClass::Inline},
    {"models_cancel", commands::ThreadClass::Inline},
    {"models_download", commands::ThreadClass::Blocking},
    {"models_first_status", commands::ThreadClass::Inline},
    {"models_first_run", commands::ThreadClass::Blocking},
    {"project_create", commands::ThreadClass::Task},
    {"project_open", commands::ThreadClass::Task},
    {"project_close", commands::ThreadClass::Task},
    {"project_import", commands::ThreadClass::Task},
    {"project_thumbnails", commands::ThreadClass::Task},
    {"project_set_template", commands::ThreadClass::Task},
    {"project_set_subtitles", commands::ThreadClass::Task},
    {"project_save", commands::ThreadClass::Task},
    {"project_generate", commands::ThreadClass::Blocking},
    {"project_draft", commands::ThreadClass::Task},
    {"project_work", commands::ThreadClass::Inline},
    {"ir_get", commands::ThreadClass::Inline},
    {"ir_validate", commands::ThreadClass::Inline},
    {"ir_update_story", commands::ThreadClass::Task},
    {"ir_paste_story", commands::ThreadClass::Task},
    {"ir_update_storyboard", commands::ThreadClass::Task},
    {"ir_set_transition", commands::ThreadClass::Task},
    {"ir_preview", commands::ThreadClass::Blocking},
    {"ir_translation_plan", commands::ThreadClass::Inline},
    {"ir_add_language", commands::ThreadClass::Task},
    {"ir_remove_language", commands::ThreadClass::Task},
    {"ir_set_language", commands::ThreadClass::Blocking},
    {"ir_translate_language", commands::ThreadClass::Task},
    {"ir_cancel_translation", commands::ThreadClass::Task},
    {"voice_catalog", commands::ThreadClass::Task},
    {"voice_set", commands::ThreadClass::Task},
    {"voice_set_all", commands::ThreadClass::Task},
    {"voice_audition", commands::ThreadClass::Task},
    {"project_synthesize", commands::ThreadClass::Task},
    {"project_audio_state", commands::ThreadClass::Task},
    {"export_render", commands::ThreadClass::Task},
    {"export_cancel", commands::ThreadClass::Task},
    {"llm_backend_set", commands::ThreadClass::Task},
    {"llm_backend_status", commands::ThreadClass::Task},
    {"update_check", commands::ThreadClass::Task},
    {"update_install", commands::ThreadClass::Task},
}};

}  // namespace tavrel::testing
