#include "commands/first_run.hpp"

#include <chrono>
#include <condition_variable>
#include <mutex>

namespace tavrel::models_ui {
using tvrl_base::json::Json;

namespace {
using Clock = std::chrono::steady_clock;

// The process's one first run; its mutex is taken alone and never held across a
// status, a download or a broadcast.
struct Run {
  std::mutex mutex;
  std::condition_variable ended;
  bool running = false;
  bool stopping = false;  // the application is ending: no further pack is started
  std::string phase = "idle";
  std::uint64_t run = 0;
  std::uint64_t revision = 0;
  bool went_on = false;
  Clock::time_point started{};
  Clock::time_point finished{};
  std::uint64_t since = 0;  // progress events before the run began are not its own
  std::optional<std::string> current;
  std::optional<AppError> error;
  std::optional<std::string> error_pack;
  std::vector<SetAsideView> set_aside;
  std::vector<ModelStatusView> models;  // the last list had, for when none can be had now
};

Run& the_run() {
  static Run r;
  return r;
}

std::uint64_t millis(Clock::duration d) {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
  return ms > 0 ? static_cast<std::uint64_t>(ms) : 0;
}

// Under the run's lock: everything but the packs' lists.
FirstRunView held(const Run& r) {
  FirstRunView v;
  v.phase = r.phase;
  v.run = r.run;
  v.revision = r.revision;
  v.went_on = r.went_on;
  if (r.run != 0) v.elapsed_ms = millis((r.running ? Clock::now() : r.finished) - r.started);
  v.current = r.current;
  v.error = r.error;
  v.error_pack = r.error_pack;
  v.set_aside = r.set_aside;
  v.models = r.models;
  v.progress_since = r.since;
  return v;
}

// Outside the lock: the packs as they are now (`listed` when the caller has just read
// them, else the last list had when they cannot be read) and the last event of each.
FirstRunView completed(FirstRunView v, const std::vector<ModelStatusView>* listed = nullptr) {
  if (listed != nullptr) {
    v.models = *listed;
  } else if (auto views = status()) {
    v.models = std::move(views).value();
  }
  v.progress = last_progress(v.progress_since);
  return v;
}

void publish(const Emit& emit, const FirstRunView& v) {
  if (emit) emit(kFirstRunEvent, to_json(v));
}

// Applies `step` to the run under its lock and broadcasts the state after it (with
// `listed` as the packs when the caller has just read them).
template <class Step>
void change(const Emit& emit, Step&& step, const std::vector<ModelStatusView>* listed = nullptr) {
  Run& r = the_run();
  FirstRunView v;
  {
    std::lock_guard lock(r.mutex);
    step(r);
    ++r.revision;
    v = held(r);
  }
  publish(emit, completed(std::move(v), listed));
}

// Ends the run: "ready" without an error, else "error" with it; `models` is the packs'
// list when it has just been read.
FirstRunView finish(const Emit& emit, std::optional<AppError> error, std::optional<std::string> pack,
                    std::optional<std::vector<ModelStatusView>> models) {
  Run& r = the_run();
  FirstRunView v;
  {
    std::lock_guard lock(r.mutex);
    r.running = false;
    r.phase = error ? "error" : "ready";
    r.error = std::move(error);
    r.error_pack = std::move(pack);
    r.current.reset();
    r.finished = Clock::now();
    if (models && !models->empty()) r.models = *models;
    ++r.revision;
    v = held(r);
  }
  r.ended.notify_all();
  v = completed(std::move(v), models ? &*models : nullptr);
  publish(emit, v);
  return v;
}

// What the pack's last download moved aside, as its final event tells (also when this
// run only waited for a download another caller had started).
std::vector<SetAsideView> moved_aside(const std::string& id) {
  for (const ModelProgress& p : last_progress()) {
    if (p.id == id) return p.set_aside;
  }
  return {};
}

// Under the run's lock: forgets the last run's outcome; progress events from now on are
// the next run's own.
void clear_outcome(Run& r) {
  r.went_on = false;
  r.current.reset();
  r.error.reset();
  r.error_pack.reset();
  r.set_aside.clear();
  r.since = progress_seq();
}

bool stopping() {
  Run& r = the_run();
  std::lock_guard lock(r.mutex);
  return r.stopping;
}

FirstRunView run_packs(const Emit& emit) {
  auto listed = status();
  if (!listed) return finish(emit, std::move(listed).error(), std::nullopt, std::nullopt);
  change(emit, [&](Run& r) { r.models = *listed; }, &*listed);
  for (const ModelStatusView& pack : *listed) {
    if (pack.state == "ready") continue;
    if (stopping()) {
      return finish(emit, model_error(tvrl_models::Error(tvrl_models::Cancelled{})), pack.id, std::nullopt);
    }
    change(emit, [&](Run& r) {
      r.phase = "downloading";
      r.current = pack.id;
    });
    auto got = download(emit, pack.id);
    const std::vector<SetAsideView> aside = moved_aside(pack.id);
    change(emit, [&](Run& r) { r.set_aside.insert(r.set_aside.end(), aside.begin(), aside.end()); });
    if (!got) return finish(emit, std::move(got).error(), pack.id, std::nullopt);
    // Only a stop at the application's exit cancels a download here.
    if (got->state != "ready") {
      return finish(emit, model_error(tvrl_models::Error(tvrl_models::Cancelled{})), pack.id, std::nullopt);
    }
  }
  auto after = status();
  if (!after) return finish(emit, std::move(after).error(), std::nullopt, std::nullopt);
  return finish(emit, std::nullopt, std::nullopt, std::move(after).value());
}

Json optional_text(const std::optional<std::string>& s) { return s ? Json(*s) : Json(nullptr); }

}  // namespace

Json to_json(const FirstRunView& v) {
  Json j = Json::object();
  j["phase"] = v.phase;
  j["run"] = v.run;
  j["revision"] = v.revision;
  j["went_on"] = v.went_on;
  j["elapsed_ms"] = v.elapsed_ms;
  j["current"] = optional_text(v.current);
  j["error"] = v.error ? tavrel::error::to_json(*v.error) : Json(nullptr);
  j["error_pack"] = optional_text(v.error_pack);
  Json models = Json::array();
  for (const ModelStatusView& m : v.models) models.push_back(to_json(m));
  j["models"] = std::move(models);
  Json progress = Json::array();
  for (const ModelProgress& p : v.progress) progress.push_back(to_json(p));
  j["progress"] = std::move(progress);
  Json aside = Json::array();
  for (const SetAsideView& e : v.set_aside) aside.push_back(to_json(e));
  j["set_aside"] = std::move(aside);
  return j;
}

FirstRunView first_run_state() {
  Run& r = the_run();
  FirstRunView v;
  {
    std::lock_guard lock(r.mutex);
    v = held(r);
  }
  return completed(std::move(v));
}

FirstRunView first_run(const Emit& emit, bool retry) {
  Run& r = the_run();
  FirstRunView v;
  {
    std::unique_lock lock(r.mutex);
    if (r.running || !(r.run == 0 || (retry && r.phase == "error"))) {
      r.ended.wait(lock, [&] { return !r.running; });
      v = held(r);
      lock.unlock();
      return completed(std::move(v));
    }
    r.running = true;
    ++r.run;
    r.phase = "checking";
    clear_outcome(r);
    r.started = Clock::now();
    ++r.revision;
    v = held(r);
  }
  publish(emit, completed(std::move(v)));
  return run_packs(emit);
}

FirstRunView first_run_proceed(const Emit& emit) {
  Run& r = the_run();
  FirstRunView v;
  bool changed = false;
  {
    std::lock_guard lock(r.mutex);
    if (!r.running && r.phase == "error" && !r.went_on) {
      r.went_on = true;
      ++r.revision;
      changed = true;
    }
    v = held(r);
  }
  v = completed(std::move(v));
  if (changed) publish(emit, v);
  return v;
}

void stop_first_run() {
  Run& r = the_run();
  std::lock_guard lock(r.mutex);
  r.stopping = true;
}

void reset_first_run_for_testing() {
  Run& r = the_run();
  std::lock_guard lock(r.mutex);
  r.running = false;
  r.stopping = false;
  r.phase = "idle";
  r.run = 0;
  clear_outcome(r);
  r.models.clear();
  ++r.revision;
}

}  // namespace tavrel::models_ui
