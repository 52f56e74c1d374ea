/*
 * Keeps the queue of translation tasks, estimates how long a translation will take and turns plans
 * and events into JSON. A push starts a worker if none is marked running; the worker then draws
 * tasks until the queue is empty, which clears the mark. The speed recorded after a job narrows
 * the time range of later plans. Queue state is touched only under the queue's mutex.
 */
#include "state/translation_queue.hpp"

#include <algorithm>
#include <utility>

#include "tvrl_base/floatfmt.hpp"
#include "tvrl_base/utf8.hpp"
#include "tvrl_binder/model_enums.hpp"

namespace tavrel::translate {

namespace {

using tvrl_base::json::Json;

Json slide_numbers(const std::vector<std::uint32_t>& v) {
  Json a = Json::array();
  for (std::uint32_t n : v) a.push_back(n);
  return a;
}

}  // namespace

// Counts code points, not bytes, so a Chinese character weighs as much as a Latin letter: 100
// characters give 2.1 seconds.
double estimate(std::string_view body) {
  return 0.9 + 0.012 * static_cast<double>(tvrl_base::count_code_points(body));
}

Json to_json(const Finished& f) {
  Json j = Json::object();
  j["translated"] = f.translated;
  j["failed"] = slide_numbers(f.failed);
  j["cancelled"] = f.cancelled;
  j["error"] = f.error ? Json(*f.error) : Json(nullptr);
  return j;
}

Json to_json(const TranslationEvent& e) {
  Json j = Json::object();
  j["project_id"] = e.project_id;
  j["lang"] = tvrl_binder::wire_name(e.lang);
  j["languages"] = ir::to_json(e.languages);
  j["languages_rev"] = e.languages_rev;
  j["finished"] = e.finished ? to_json(*e.finished) : Json(nullptr);
  return j;
}

Json to_json(const TranslationPlan& p) {
  Json j = Json::object();
  j["lang"] = tvrl_binder::wire_name(p.lang);
  j["slides"] = p.slides;
  j["chars"] = p.chars;
  j["available"] = p.available;
  j["reason"] = p.reason ? Json(*p.reason) : Json(nullptr);
  j["estimate_s"] = Json::array({p.estimate_s[0], p.estimate_s[1]});
  j["queued_before"] = p.queued_before;
  return j;
}

// Sums the per-slide estimate over the sizes, then widens it to a range. Sizes of 100 and 200 give
// 5.4 seconds: without a speed the range is 10 to 53, with a speed of 2 it is 14 to 28. The range
// is filled in even when the model lookup failed.
TranslationPlan plan(Lang lang, const std::vector<std::size_t>& sizes, std::optional<double> speed,
                     std::uint32_t queued,
                     const tvrl_base::Result<tavrel::translate::LlmPaths, std::string>& located) {
  TranslationPlan p;
  p.lang = lang;
  p.slides = static_cast<std::uint32_t>(std::min<std::size_t>(sizes.size(), UINT32_MAX));
  double g = 0;
  for (std::size_t c : sizes) {
    p.chars += c;
    g += 0.9 + 0.012 * static_cast<double>(c);
  }
  p.available = located.ok();
  if (!located) p.reason = located.error();
  std::uint32_t low = 0;
  std::uint32_t high = 0;
  if (speed) {
    low = tvrl_base::round_u32(*speed * g * 0.85 + 5);
    high = std::max(tvrl_base::round_u32(*speed * g * 1.2 + 15), low);
  } else {
    low = tvrl_base::round_u32(g + 5);
    high = std::max(tvrl_base::round_u32(g * 2.4 + 40), low);
  }
  p.estimate_s = {low, high};
  p.queued_before = queued;
  return p;
}

std::uint32_t queued_before(Queue& queue) {
  std::lock_guard lock(queue.mutex);
  const std::size_t n = queue.pending.size() + (queue.running ? 1 : 0);
  return static_cast<std::uint32_t>(std::min<std::size_t>(n, UINT32_MAX));
}

std::optional<double> measured_speed(Queue& queue) {
  std::lock_guard lock(queue.mutex);
  return queue.speed;
}

void record_speed(Queue& queue, double speed) {
  std::lock_guard lock(queue.mutex);
  queue.speed = speed;
}

// The callback must not lock the queue's mutex itself, since it is held here. Holding it also
// makes a new worker's first take_next wait until this call is done, and ensures that pop_back
// removes this very task.
bool push(Queue& queue, Task task, const std::function<bool()>& start_worker) {
  std::lock_guard lock(queue.mutex);
  queue.pending.push_back(std::move(task));
  if (queue.running) return true;
  queue.running = true;
  if (start_worker()) return true;
  // No worker: take the task back so the queue does not wait for a thread that never runs.
  queue.running = false;
  queue.pending.pop_back();
  return false;
}

std::optional<Task> take_next(Queue& queue) {
  std::lock_guard lock(queue.mutex);
  if (queue.pending.empty()) {
    // Cleared under the same lock that saw the queue empty, so a concurrent push either has its
    // task taken or starts a new worker.
    queue.running = false;
    return std::nullopt;
  }
  Task task = std::move(queue.pending.front());
  queue.pending.pop_front();
  return task;
}

}  // namespace tavrel::translate
