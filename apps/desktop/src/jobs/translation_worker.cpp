/*
 * Drains the translation queue on a detached thread, one task at a time under the model slot, and
 * keeps one translator across tasks so that its start is paid for once. Each task copies its to-do
 * list out of the workspace, translates slide by slide with the workspace released, then goes back
 * in to write the answer. Any visit may find the project closed or the job replaced, and the task
 * then ends silently. Otherwise it ends through finish, which closes the job, persists and
 * broadcasts the result.
 */
#include "jobs/translation_worker.hpp"

#include <algorithm>
#include <chrono>
#include <optional>
#include <system_error>
#include <thread>
#include <utility>

#include "tvrl_base/floatfmt.hpp"
#include "tvrl_host/model_slot.hpp"

namespace tavrel::translate {

namespace {

using tvrl_base::err;
using tvrl_base::json::Json;
using workspace::Workspace;

constexpr std::string_view kEvent = "translation:progress";

// Counts bodies and not titles, as the running total in run_task does, so the two can be
// subtracted to give the work left.
double estimate_of(const std::vector<workspace::PendingSlide>& slides) {
  double est = 0;
  for (const auto& [n, text] : slides) est += estimate(text.body);
  return est;
}

// The task's job when the language still has it.
Job* job_of(Workspace& ws, const Task& task) {
  auto it = ws.variants.find(task.lang);
  // The id comparison keeps an old task from touching a newer job of the same language. Use the
  // pointer within the same with_workspace call.
  if (it == ws.variants.end() || !it->second.job || it->second.job->id != task.job_id) return nullptr;
  return &*it->second.job;
}

// Updates the task's job; false when the project is closed or the job is gone.
bool update_job(Host& host, const Task& task, const std::function<void(Job&)>& change) {
  bool found = false;
  host.with_workspace(task.project_id, [&](Workspace& ws) {
    if (Job* job = job_of(ws, task)) {
      change(*job);
      found = true;
    }
  });
  return found;
}

// Builds the language list under a new revision and broadcasts it; dropped
// when the project is closed or there is no handle yet.
void emit(Host& host, const Task& task, std::optional<Finished> finished) {
  TranslationEvent event{task.project_id, task.lang, {}, 0, std::move(finished)};
  const bool open = host.with_workspace(task.project_id, [&](Workspace& ws) {
    event.languages = ws.languages();
    // Taken in the same workspace visit as the list, so the revision belongs to exactly this list.
    event.languages_rev = ws.next_languages_rev();
  });
  if (!open) return;
  const auto handle = host.app_handle();
  if (!handle) return;
  handle->emit(kEvent, to_json(event));
}

// The job is ended before emit builds the language list, so the final event shows the state after
// the job.
void finish(Host& host, const Task& task, Finished finished) {
  host.with_workspace(task.project_id, [&](Workspace& ws) { ws.end_translation(task.lang, task.job_id); });
  host.persist(task.project_id);
  emit(host, task, std::move(finished));
}

bool start_detached(std::function<void()> body) {
  try {
    std::thread(std::move(body)).detach();
    return true;
  } catch (const std::system_error&) {
    return false;
  }
}

double steady_seconds() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

}  // namespace

// Fills just the empty hooks, so applying it again in run_worker to hooks that enqueue already
// completed changes nothing.
WorkerHooks with_defaults(WorkerHooks hooks) {
  if (!hooks.start_translator) {
    hooks.start_translator = [](const std::function<bool()>& stopped) {
      return tavrel::translate::start_llama(stopped);
    };
  }
  if (!hooks.now) hooks.now = steady_seconds;
  if (!hooks.start_thread) hooks.start_thread = start_detached;
  return hooks;
}

tvrl_base::Result<void, std::string> enqueue(const std::shared_ptr<Host>& host, Task task,
                                             WorkerHooks hooks) {
  hooks = with_defaults(std::move(hooks));
  // The thread's body captures the host pointer and the hooks by value, because the detached
  // thread outlives this call.
  if (push(host->queue(), task,
           [&] { return hooks.start_thread([host, hooks] { run_worker(host, hooks); }); }))
    return {};
  host->with_workspace(task.project_id, [&](Workspace& ws) { ws.end_translation(task.lang, task.job_id); });
  return err(std::string("failed to spawn thread"));
}

void run_worker(const std::shared_ptr<Host>& host, WorkerHooks hooks) {
  hooks = with_defaults(std::move(hooks));
  std::unique_ptr<Translator> translator;
  while (true) {
    std::optional<Task> next = take_next(host->queue());
    if (!next) break;
    const Task task = std::move(*next);
    // A task of a project being closed is dropped; its documents go with it.
    commands::ProjectJobs* jobs = host->jobs();
    const auto ticket = jobs ? jobs->start(task.project_id) : std::optional<commands::ProjectJobs::Ticket>();
    // Without a job registry the task runs with no stop flag; with one, a refused ticket skips the
    // task with no final event.
    if (jobs && !ticket) continue;
    // Taken after the ticket, so a task still waiting for the slot is already a job of its
    // project. It is released after each task.
    std::lock_guard slot(tavrel::translate::MODEL_GATE);
    run_task(*host, task, translator, hooks, ticket ? ticket->flag().get() : nullptr);
  }
  translator.reset();
}

void run_task(Host& host, const Task& task, std::unique_ptr<Translator>& translator, const WorkerHooks& hooks,
              const std::atomic<bool>* stop) {
  std::optional<workspace::TranslationTodo> todo;
  host.with_workspace(task.project_id,
                      [&](Workspace& ws) { todo = ws.translation_todo(task.lang, task.job_id); });
  if (!todo) return;
  const auto& cancel = todo->cancel;
  // Two flags end a task: the job's own cancel and the project's stop. Either may be absent.
  const auto cancelled = [&] { return (cancel && cancel->load()) || (stop != nullptr && stop->load()); };
  // The fields are the translated count, the failed slides, the cancelled flag and the error.
  if (cancelled()) return finish(host, task, {0, {}, true, std::nullopt});

  if (!translator) {
    if (!update_job(host, task, [](Job& job) { job.state = JobState::Loading; })) return;
    emit(host, task, std::nullopt);
    auto started = hooks.start_translator(cancelled);
    // A cancelled start also comes back as an error, so this test goes first to report a cancel
    // and not a failure.
    if (!started && cancelled()) return finish(host, task, {0, {}, true, std::nullopt});
    if (!started) return finish(host, task, {0, {}, false, std::move(started).error()});
    // Stored before the next cancel test, so a translator that did start stays available to the
    // following task.
    translator = std::move(started).value();
    if (cancelled()) return finish(host, task, {0, {}, true, std::nullopt});
  }

  // Seconds per unit of estimate, as measured by an earlier task. With none yet, 1.0 takes the
  // estimate itself as seconds.
  const std::optional<double> speed = measured_speed(host.queue());
  const double est = estimate_of(todo->slides);
  const std::uint32_t first_eta = tvrl_base::round_u32(est * speed.value_or(1.0));
  if (!update_job(host, task, [&](Job& job) {
        job.state = JobState::Running;
        job.eta_s = first_eta;
      })) {
    return;
  }
  emit(host, task, std::nullopt);

  double elapsed = 0;
  double done_est = 0;
  Finished result;
  for (std::size_t i = 0; i < todo->slides.size(); ++i) {
    const auto& [slide, source] = todo->slides[i];
    if (cancelled()) {
      result.cancelled = true;
      return finish(host, task, std::move(result));
    }
    const double t0 = hooks.now();
    // Runs outside with_workspace, since a translation can take long; hence the job is looked up
    // again before the answer is written.
    auto answer = translator->translate(source, todo->source, task.lang);
    elapsed += hooks.now() - t0;

    bool open = false;
    std::optional<bool> written;  // none: an error
    host.with_workspace(task.project_id, [&](Workspace& ws) {
      if (job_of(ws, task) == nullptr) return;
      open = true;
      if (!answer) return;
      auto applied = ws.apply_translation(task.lang, slide, answer->title, answer->body);
      if (applied) written = *applied;
    });
    if (!open) return;
    // Three outcomes: no value means the translation or its writing failed, true means written,
    // and false means left unwritten without an error, which counts as neither translated nor
    // failed.
    if (!written) {
      result.failed.push_back(slide);
    } else if (*written) {
      host.persist(task.project_id);
      ++result.translated;
    }

    done_est += estimate(source.body);
    // Time so far per unit done, times the units left: 6 s for 20 of 50 units gives 6 / 20 * 30 =
    // 9 s. The tiny minimum avoids dividing by zero. Failed slides count as done, because their
    // time was spent too.
    const std::uint32_t eta = tvrl_base::round_u32(elapsed / std::max(done_est, 0.000001) * (est - done_est));
    const auto done = static_cast<std::uint32_t>(i + 1);
    if (!update_job(host, task, [&](Job& job) {
          job.done = done;
          job.failed = result.failed;
          job.eta_s = eta;
        })) {
      return;
    }
    emit(host, task, std::nullopt);
  }
  // Reached when the loop ran through every slide, so cancelled tasks leave the measured speed
  // alone. 12 s for 40 units records 0.3.
  if (done_est > 0) record_speed(host.queue(), elapsed / done_est);
  finish(host, task, std::move(result));
}

}  // namespace tavrel::translate
