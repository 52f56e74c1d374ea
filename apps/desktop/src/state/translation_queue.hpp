// The background translation of a project's narration languages: the task
// queue, what its worker needs of the shell, the progress events and the
// time plan.
#pragma once

#include <array>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tvrl_base/json.hpp"
#include "tvrl_base/result.hpp"
#include "tvrl_ir/records.hpp"
#include "tvrl_ir/workspace.hpp"
#include "tvrl_llm/llm_server.hpp"
#include "tvrl_llm/slide_translate.hpp"

#include "state/app_handle.hpp"
#include "state/project_jobs.hpp"

namespace tavrel::translate {

using tavrel::translate::Translator;
using tvrl_binder::story::Lang;

struct Task {
  std::string project_id;
  std::uint64_t job_id = 0;
  Lang lang = Lang::Zh;
};

// One per application. Every field is read and written under `mutex` only.
struct Queue {
  std::mutex mutex;
  std::deque<Task> pending;
  bool running = false;         // a worker thread exists
  std::optional<double> speed;  // measured seconds per estimated second of the last full job
};

// What the worker needs of the shell.
class Host {
 public:
  using Step = std::function<void(workspace::Workspace&)>;
  virtual ~Host() = default;
  // Runs the step on the project's workspace under the workspace-map lock;
  // false (step not run) when no workspace is open under that id.
  virtual bool with_workspace(std::string_view project_id, const Step& step) = 0;
  // Saves the project's scripts and storyboards; failures are reported on standard error only.
  virtual void persist(std::string_view project_id) = 0;
  virtual Queue& queue() = 0;
  // Null until the shell has stored it; events are then dropped.
  virtual std::shared_ptr<AppHandle> app_handle() = 0;
  // Where a task is registered as a job of its project; none: not registered.
  virtual commands::ProjectJobs* jobs() { return nullptr; }
};

// Estimated seconds of one slide body: 0.9 + 0.012 per character.
double estimate(std::string_view body);

struct Finished {
  std::uint32_t translated = 0;
  std::vector<std::uint32_t> failed;
  bool cancelled = false;
  std::optional<std::string> error;
  bool operator==(const Finished&) const = default;
};

struct TranslationEvent {
  std::string project_id;
  Lang lang = Lang::Zh;
  std::vector<ir::LanguageInfo> languages;
  std::uint64_t languages_rev = 0;
  std::optional<Finished> finished;  // none while the job runs
};

struct TranslationPlan {
  Lang lang = Lang::Zh;
  std::uint32_t slides = 0;
  std::uint64_t chars = 0;
  bool available = false;
  std::optional<std::string> reason;
  std::array<std::uint32_t, 2> estimate_s{0, 0};
  std::uint32_t queued_before = 0;
  bool operator==(const TranslationPlan&) const = default;
};

tvrl_base::json::Json to_json(const Finished& f);
tvrl_base::json::Json to_json(const TranslationEvent& e);
tvrl_base::json::Json to_json(const TranslationPlan& p);

// The plan from the pending body sizes (characters), the recorded speed, the
// jobs ahead and the model lookup's outcome.
TranslationPlan plan(Lang lang, const std::vector<std::size_t>& sizes, std::optional<double> speed,
                     std::uint32_t queued_before,
                     const tvrl_base::Result<tavrel::translate::LlmPaths, std::string>& located);

// Pending tasks plus one for a running worker, read under the queue lock.
std::uint32_t queued_before(Queue& queue);
// The speed of the last full job, read under the queue lock.
std::optional<double> measured_speed(Queue& queue);
// Records the speed of a full job.
void record_speed(Queue& queue, double speed);
// Appends the task and, when no worker runs, calls start_worker under the
// queue lock; when that answers false the task is taken back. False then.
bool push(Queue& queue, Task task, const std::function<bool()>& start_worker);
// The next task for the worker; none, the queue marked as without a worker,
// when nothing is pending.
std::optional<Task> take_next(Queue& queue);

}  // namespace tavrel::translate
