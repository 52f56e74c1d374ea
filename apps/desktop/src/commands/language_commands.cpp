/*
 * Carries each language command from its arguments to one workspace operation and its answer.
 * Adding and translating go through save_then_queue, which notes the job id while the workspace is
 * held and hands the task to the queue only once on_workspace has returned without error. Removing
 * outside the demo project takes write_locked instead, because it needs the project store beside
 * the workspace. The plan copies its figures out of the workspace first and asks the queue
 * afterwards. language_rows binds these functions to their command names and thread classes.
 */
#include "commands/language_commands.hpp"

#include <optional>
#include <string>

#include "tvrl_ir/narration_edits.hpp"
#include "tvrl_llm/llm_server.hpp"

#include "jobs/translation_worker.hpp"

namespace tavrel::commands {

using tvrl_base::err;
using workspace::Workspace;

namespace {

// A snapshot and the job id noted with it under the workspace map.
struct Queued {
  ir::IrSnapshot snapshot;
  // Empty when the operation left the language without a job, as after adding it with translate
  // false; save_then_queue then enqueues nothing.
  std::optional<std::uint64_t> job;
};

// Must run inside the workspace operation: it reads the variants map, and the id has to be the one
// that operation left there.
std::optional<std::uint64_t> job_of(const Workspace& ws, Lang lang) {
  auto it = ws.variants.find(lang);
  if (it == ws.variants.end() || !it->second.job) return std::nullopt;
  return it->second.job->id;
}

// Saves (through the common steps), then queues the noted job's task.
AppResult<ir::IrSnapshot> save_then_queue(const AppState& state, std::string_view project_id, Lang lang,
                                          const std::function<AppResult<Queued>(Workspace&)>& op) {
  auto done = on_workspace<Queued>(state, project_id, Saves::Yes, op);
  if (!done) return err(std::move(done).error());
  if (done->job) {
    translate::Task task{std::string(project_id), *done->job, lang};
    // The workspace operation is already complete here and is not undone when the enqueue fails;
    // the caller gets E000 with the queue's text.
    auto queued = translate::enqueue(state.host(), std::move(task));
    if (!queued) return err(AppError::make("E000", "error.unknown", queued.error()));
  }
  return std::move(done->snapshot);
}

}  // namespace

AppResult<ir::IrSnapshot> ir_add_language(const AppState& state, std::string_view project_id, Lang lang,
                                          bool translate) {
  return save_then_queue(state, project_id, lang, [&](Workspace& ws) -> AppResult<Queued> {
    auto snapshot = ws.add_language(lang, translate);
    if (!snapshot) return err(std::move(snapshot).error());
    return Queued{std::move(snapshot).value(), job_of(ws, lang)};
  });
}

// The language leaves the project: its journal marks are voided, then its
// files removed, then its document; a failure on the way changes nothing in
// memory, and the next save writes the language back.
AppResult<ir::IrSnapshot> ir_remove_language(const AppState& state, std::string_view project_id, Lang lang) {
  // The demo project takes the memory-only route: no save, no journal marks and no language files
  // to remove.
  if (project_id == "demo") {
    return on_workspace<ir::IrSnapshot>(state, project_id, Saves::No,
                                        [&](Workspace& ws) { return ws.remove_language(lang); });
  }
  // Preset for the case where write_locked reports no error but never ran the callback; every path
  // through the callback that returns a bool replaces it.
  AppResult<ir::IrSnapshot> out = err(project_not_found(project_id));
  auto written = state->write_locked(
      project_id, [&](Workspace& ws, tvrl_project::store::ProjectStore& store) -> AppResult<bool> {
        // Refusals travel in out and return false, so written itself is fine and the E402 reaches
        // the caller through the last return.
        if (lang == ws.primary) {
          out = err(AppError::make("E402", "error.lang.primary", workspace::lang_name(lang)));
          return false;
        }
        if (ws.variants.count(lang) == 0) {
          out = err(AppError::make("E402", "error.lang.missing", workspace::lang_name(lang)));
          return false;
        }
        // Failures of these two steps leave as the error of written, while out still holds the
        // preset not-found error; written therefore has to be tested before out is returned.
        if (auto cleared = narration_edits::clear(store, lang); !cleared)
          return err(std::move(cleared).error());
        if (auto removed = store.remove_language_files(lang); !removed)
          return err(app_error(removed.error()));
        out = ws.remove_language(lang);
        return out.ok();
      });
  if (!written) return err(std::move(written).error());
  return out;
}

AppResult<ir::IrSnapshot> switch_language(const AppState& state, std::string_view project_id, Lang lang) {
  return on_workspace<ir::IrSnapshot>(state, project_id, Saves::No,
                                      [&](Workspace& ws) { return ws.set_language(lang); });
}

AppResult<ir::IrSnapshot> ir_translate_language(const AppState& state, std::string_view project_id,
                                                Lang lang) {
  return save_then_queue(state, project_id, lang, [&](Workspace& ws) -> AppResult<Queued> {
    auto queued = ws.queue_translation(lang);
    if (!queued) return err(std::move(queued).error());
    // The answer is the snapshot of the active variant, which need not be lang: translating ja
    // while zh is active answers zh, decorated by the workspace.
    return Queued{ws.decorate(ws.active_variant().project.snapshot()), job_of(ws, lang)};
  });
}

AppResult<ir::IrSnapshot> ir_cancel_translation(const AppState& state, std::string_view project_id,
                                                Lang lang) {
  return on_workspace<ir::IrSnapshot>(state, project_id, Saves::Yes,
                                      [&](Workspace& ws) { return ws.cancel_translation(lang); });
}

AppResult<translate::TranslationPlan> ir_translation_plan(const AppState& state, std::string_view project_id,
                                                          Lang lang) {
  auto sizes = on_workspace<std::vector<std::size_t>>(
      state, project_id, Saves::No,
      [&](Workspace& ws) -> AppResult<std::vector<std::size_t>> { return ws.translation_size(lang); });
  if (!sizes) return err(std::move(sizes).error());
  translate::Queue& queue = state->queue();
  // C++ fixes no order for evaluating these arguments, so none of the calls may depend on another
  // having run first.
  return translate::plan(lang, *sizes, translate::measured_speed(queue), translate::queued_before(queue),
                         tavrel::translate::locate());
}

// ---------------------------------------------------------------- rows

namespace {

using LangBody = AppResult<ir::IrSnapshot> (*)(const AppState&, std::string_view, Lang);

// A command of "project_id" and "lang" answering the body's snapshot.
CommandRow lang_row(std::string name, ThreadClass thread_class, const AppState& state, LangBody body) {
  // The state is captured by copy, so the row does not depend on the reference passed to lang_row.
  return {std::move(name), thread_class, [state, body](const ArgReader& a) -> Outcome {
            auto args = a.read<std::string, Lang>("project_id", "lang");
            if (!args) return err(args.error());
            const auto& [id, lang] = *args;
            return answer(body(state, id, lang));
          }};
}

}  // namespace

CommandRows language_rows(const AppState& state) {
  using TC = ThreadClass;
  // The plan and the add have handlers of their own because the first answers no snapshot and the
  // second reads a third argument; the others fit lang_row.
  return {
      {"ir_translation_plan", TC::Inline,
       [state](const ArgReader& a) -> Outcome {
         auto args = a.read<std::string, Lang>("project_id", "lang");
         if (!args) return err(args.error());
         const auto& [id, lang] = *args;
         return answer(ir_translation_plan(state, id, lang));
       }},
      {"ir_add_language", TC::Task,
       [state](const ArgReader& a) -> Outcome {
         auto args = a.read<std::string, Lang, std::optional<bool>>("project_id", "lang", "translate");
         if (!args) return err(args.error());
         const auto& [id, lang, translate] = *args;
         // A call that leaves out translate adds the language without queueing a job.
         return answer(ir_add_language(state, id, lang, translate.value_or(false)));
       }},
      lang_row("ir_remove_language", TC::Task, state, &ir_remove_language),
      lang_row("ir_set_language", TC::Blocking, state, &switch_language),
      lang_row("ir_translate_language", TC::Task, state, &ir_translate_language),
      lang_row("ir_cancel_translation", TC::Task, state, &ir_cancel_translation),
  };
}

}  // namespace tavrel::commands
