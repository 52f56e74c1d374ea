// The background translation's worker: the one thread that runs the queued
// tasks in order under the model slot, each registered as a job of its
// project, with its progress events.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <string>

#include "tvrl_base/result.hpp"
#include "tvrl_llm/slide_translate.hpp"

#include "state/translation_queue.hpp"

namespace tavrel::translate {

// Seams of the worker, replaced by tests.
struct WorkerHooks {
  // Starts a language-model server (by default start_llama); the start ends
  // when `stopped` answers true.
  std::function<tvrl_base::Result<std::unique_ptr<Translator>, std::string>(
      const std::function<bool()>& stopped)>
      start_translator;
  // Monotonic seconds (by default the steady clock).
  std::function<double()> now;
  // Starts `body` on a new detached thread; false when it cannot.
  std::function<bool(std::function<void()> body)> start_thread;
};

// The defaults filled into every empty hook.
WorkerHooks with_defaults(WorkerHooks hooks);

// Appends the task and starts the worker thread unless one runs. When the
// thread cannot start, the task is taken back, the language's job is ended
// and the answer is "failed to spawn thread".
tvrl_base::Result<void, std::string> enqueue(const std::shared_ptr<Host>& host, Task task,
                                             WorkerHooks hooks = {});

// The worker thread's body: tasks in queue order under the model slot, one
// server for the run, released when the queue is found empty.
void run_worker(const std::shared_ptr<Host>& host, WorkerHooks hooks = {});

// One task; `translator` is the run's server, started here when none. A
// raised `stop` (its project is closing) ends it as a cancel does.
void run_task(Host& host, const Task& task, std::unique_ptr<Translator>& translator, const WorkerHooks& hooks,
              const std::atomic<bool>* stop = nullptr);

}  // namespace tavrel::translate
