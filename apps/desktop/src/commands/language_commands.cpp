#include "commands/language_commands.hpp"

#include <mutex>
#include <optional>
#include <string>

#include "tvrl_llm/llm_server.hpp"

namespace tavrel::commands {

using tvrl_base::err;
using workspace::Workspace;

namespace {

// A snapshot and the job id noted with it under the workspace map.
struct Queued {
  ir::IrSnapshot snapshot;
  std::optional<std::uint64_t> job;
};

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

AppResult<ir::IrSnapshot> ir_remove_language(const AppState& state, std::string_view project_id, Lang lang) {
  return on_workspace<ir::IrSnapshot>(state, project_id, Saves::Yes,
                                      [&](Workspace& ws) { return ws.remove_language(lang); });
}

AppResult<ir::IrSnapshot> switch_language(const AppState& state, std::string_view project_id, Lang lang) {
  return on_workspace<ir::IrSnapshot>(state, project_id, Saves::No,
                                      [&](Workspace& ws) { return ws.set_language(lang); });
}

AppResult<ir::IrSnapshot> ir_translate_language(const AppState& state, std::string_view project_id, Lang lang) {
  return save_then_queue(state, project_id, lang, [&](Workspace& ws) -> AppResult<Queued> {
    auto queued = ws.queue_translation(lang);
    if (!queued) return err(std::move(queued).error());
    return Queued{ws.decorate(ws.active_variant().project.snapshot()), job_of(ws, lang)};
  });
}

AppResult<ir::IrSnapshot> ir_cancel_translation(const AppState& state, std::string_view project_id, Lang lang) {
  return on_workspace<ir::IrSnapshot>(state, project_id, Saves::Yes,
                                      [&](Workspace& ws) { return ws.cancel_translation(lang); });
}

AppResult<translate::TranslationPlan> ir_translation_plan(const AppState& state, std::string_view project_id,
                                                          Lang lang) {
  auto sizes = on_workspace<std::vector<std::size_t>>(
      state, project_id, Saves::No,
      [&](Workspace& ws) -> AppResult<std::vector<std::size_t>> { return ws.translation_size(lang); });
  if (!sizes) return err(std::move(sizes).error());
  std::optional<double> speed;
  std::uint32_t ahead = 0;
  {
    translate::Queue& queue = state->queue();
    std::lock_guard<std::mutex> lock(queue.mutex);
    speed = queue.speed;
    ahead = static_cast<std::uint32_t>(queue.pending.size()) + (queue.running ? 1u : 0u);
  }
  return translate::plan(lang, *sizes, speed, ahead, tavrel::translate::locate());
}

// ---------------------------------------------------------------- binding

namespace {

// The "project_id" and "lang" every language command reads.
struct Target {
  std::string project_id;
  Lang lang = Lang::Zh;
};

tvrl_base::Result<Target, Rejection> target(const ArgReader& a) {
  auto id = a.required<std::string>("project_id");
  if (!id) return err(id.error());
  auto lang = a.required<Lang>("lang");
  if (!lang) return err(lang.error());
  return Target{std::move(*id), *lang};
}

using LangBody = AppResult<ir::IrSnapshot> (*)(const AppState&, std::string_view, Lang);

void bind_lang(Dispatcher& dispatcher, std::string_view name, const AppState& state, LangBody body) {
  dispatcher.bind(name, [state, body](const ArgReader& a) -> Outcome {
    auto t = target(a);
    if (!t) return err(t.error());
    return answer(body(state, t->project_id, t->lang));
  });
}

}  // namespace

void register_language_commands(Dispatcher& dispatcher, const AppState& state) {
  dispatcher.bind("ir_add_language", [state](const ArgReader& a) -> Outcome {
    auto t = target(a);
    if (!t) return err(t.error());
    auto translate = a.optional<bool>("translate");
    if (!translate) return err(translate.error());
    return answer(ir_add_language(state, t->project_id, t->lang, translate->value_or(false)));
  });
  bind_lang(dispatcher, "ir_remove_language", state, &ir_remove_language);
  bind_lang(dispatcher, "ir_set_language", state, &switch_language);
  bind_lang(dispatcher, "ir_translate_language", state, &ir_translate_language);
  bind_lang(dispatcher, "ir_cancel_translation", state, &ir_cancel_translation);
  dispatcher.bind("ir_translation_plan", [state](const ArgReader& a) -> Outcome {
    auto t = target(a);
    if (!t) return err(t.error());
    auto plan = ir_translation_plan(state, t->project_id, t->lang);
    if (!plan) return err(Rejection(std::move(plan).error()));
    return translate::to_json(*plan);
  });
}

}  // namespace tavrel::commands
