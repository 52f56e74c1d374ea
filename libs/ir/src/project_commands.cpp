/*
 * Rebuilds a workspace in memory from a project store. The story in the configured language
 * becomes the primary project, and the remaining stories become variants forked from it. The order
 * matters: a variant must be in the map before its translation state can be restored, and text
 * drafts are attached once the map is complete. A failed read ends the load and its error is
 * returned in place of a partial workspace.
 */
#include "tvrl_ir/project_commands.hpp"

#include <optional>
#include <string_view>
#include <utility>

#include "tvrl_ir/narration_edits.hpp"

namespace tavrel::commands::project_commands {

tvrl_base::Result<workspace::Workspace, error::AppError> workspace_from(
    const tvrl_project::store::ProjectStore& store) {
  const tvrl_project::model::ProjectMeta meta = store.meta();
  auto geometry = store.binder_geometry();
  if (!geometry) return tvrl_base::err(app_error(geometry.error()));
  auto stories = store.stories();
  if (!stories) return tvrl_base::err(app_error(stories.error()));
  const auto lang = meta.settings.lang;
  auto primary = stories->find(lang);
  if (primary == stories->end()) {
    return tvrl_base::err(error::AppError::make("E402", "error.project.invalid",
                                                "missing " + workspace::lang_name(lang) + " story"));
  }
  ir::Project project(meta.project_id, meta.name, std::move(primary->second), std::move(*geometry), meta.aliases,
                      meta.settings.template_default);
  workspace::Workspace ws(std::move(project), lang);
  // The primary's text was moved out above, so its entry here holds a moved-from string and must
  // be skipped.
  for (auto& [other, text] : *stories) {
    if (other == lang) continue;
    auto by_person = narration_edits::edited_slides(store, other);
    if (!by_person) return tvrl_base::err(std::move(by_person).error());
    auto record = store.read_translation(other);
    if (!record) return tvrl_base::err(app_error(record.error()));
    ws.variants.emplace(other, ws.variant_from_story(std::move(text)));
    // Stays empty when the store has no record; otherwise it views the string inside record, which
    // outlives the call below.
    std::optional<std::string_view> recorded;
    if (*record) recorded = **record;
    ws.restore_translation(other, recorded, *by_person);
  }
  // Covers the primary as well, which the loop above skipped.
  for (auto& [each, variant] : ws.variants) {
    auto origins = narration_edits::text_drafts(store, each);
    if (!origins) return tvrl_base::err(std::move(origins).error());
    variant.text_drafts = std::move(origins).value();
  }
  return ws;
}

}  // namespace tavrel::commands::project_commands
