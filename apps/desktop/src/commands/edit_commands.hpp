// The document commands: show, check and change an open project's narration
// (active language, or every language where an edit says so), save after a
// change, and the slide preview with the neighbours it plays across.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "tvrl_base/result.hpp"
#include "tvrl_ir/args.hpp"
#include "tvrl_ir/error.hpp"
#include "tvrl_ir/paste.hpp"
#include "tvrl_ir/preview.hpp"
#include "tvrl_ir/records.hpp"
#include "tvrl_ir/storyboard.hpp"
#include "tvrl_ir/workspace.hpp"

#include "commands/dispatch.hpp"
#include "state/app_state.hpp"

namespace tavrel::commands {

template <class T>
using AppResult = tvrl_base::Result<T, AppError>;

enum class Saves { No, Yes };

// The common steps of every document command. Without a save (and for the
// demo): the operation on the project's workspace under the workspace map
// alone (none: "E402" "error.project.not_found"). With a save: the operation
// under the project lock and the workspace map, and the files written from
// the workspace under the project lock (Shared::write_locked), so no other
// writer comes in between; a write error is answered instead (the change
// stays in the workspace).
template <class T>
AppResult<T> on_workspace(const AppState& state, std::string_view project_id, Saves saves,
                          const std::function<AppResult<T>(workspace::Workspace&)>& op) {
  AppResult<T> out = tvrl_base::err(project_not_found(project_id));
  if (saves == Saves::No || project_id == "demo") {
    state->with_workspace(project_id, [&](workspace::Workspace& ws) { out = op(ws); });
    return out;
  }
  auto written = state->write_locked(
      project_id, [&](workspace::Workspace& ws, tvrl_project::store::ProjectStore&) -> AppResult<bool> {
        out = op(ws);
        return out.ok();
      });
  if (!written) return tvrl_base::err(std::move(written).error());
  return out;
}

// The active document's snapshot (one slide, possibly none, or all), decorated.
AppResult<ir::IrSnapshot> ir_get(const AppState& state, std::string_view project_id,
                                 std::optional<std::uint32_t> slide);
// Checks the given texts (or the document's own); not decorated, changes nothing.
AppResult<ir::ValidateResult> ir_validate(const AppState& state, std::string_view project_id,
                                          std::optional<std::uint32_t> slide,
                                          std::optional<std::string> story_md,
                                          std::optional<std::string> storyboard_yaml);
// E702 conflict, E402 slide not found, E401 invalid script; then the save's error.
AppResult<ir::UpdateStoryResult> ir_update_story(const AppState& state, std::string_view project_id,
                                                 std::uint32_t slide, const std::string& text,
                                                 std::optional<std::string> base_hash);
// Never fails on the text itself (applied false); saves either way.
AppResult<ir::PasteResult> ir_paste_story(const AppState& state, std::string_view project_id,
                                          const std::string& text, ir::PasteMode mode,
                                          std::optional<std::uint32_t> slide);
// E402 for a "set_motion" slide the storyboard lacks.
AppResult<ir::UpdateStoryboardResult> ir_update_storyboard(const AppState& state, std::string_view project_id,
                                                           const ir::StoryboardPatch& patch);
// One slide's or every slide's transition, in every language; E401 keeps the
// languages changed before the failing one, unsaved.
AppResult<ir::IrSnapshot> ir_set_transition(const AppState& state, std::string_view project_id,
                                            std::optional<std::uint32_t> slide,
                                            std::optional<std::string> transition);

// The preview of one slide (slide_preview of the export commands).
using SlidePreview = std::function<AppResult<ir::Preview>(const AppState&, std::string_view, std::uint32_t)>;

// The slide's preview with "previous" (only when the slide's timeline has a
// transition) and "next" (only when the next slide's has one), neighbours
// taken in the active storyboard's order; neighbours carry no neighbours.
// Any preview's error is the answer.
AppResult<ir::Preview> preview(const AppState& state, std::string_view project_id, std::uint32_t slide,
                               const SlidePreview& slide_preview);

// The rows of ir_get and ir_validate (inline), ir_update_story,
// ir_paste_story, ir_update_storyboard and ir_set_transition (tasks) and
// ir_preview (blocking).
CommandRows edit_rows(const AppState& state, SlidePreview slide_preview);

// Argument readers of "patch" and "mode"; the reason ends up in "invalid
// args `patch` for command `...`: <reason>".
template <>
struct ArgRead<ir::StoryboardPatch> {
  static tvrl_base::Result<ir::StoryboardPatch, std::string> read(const Json& value);
};
template <>
struct ArgRead<ir::PasteMode> {
  static tvrl_base::Result<ir::PasteMode, std::string> read(const Json& value);
};

}  // namespace tavrel::commands
