#include "capture_admission.hpp"

#include <algorithm>

namespace tvrl_renderd::pipeline {

namespace {

using Clock = std::chrono::steady_clock;

// A worker may be added for every 120 frames to capture.
constexpr std::uint32_t kWorkerFrames = 120;
constexpr std::uint64_t kAddMemory = std::uint64_t{4} << 30;
// What a browser on the renderer page may take, before its page is loaded.
constexpr std::uint64_t kBrowserMemory = std::uint64_t{1} << 30;
constexpr std::uint8_t kAddFreePercent = 20;

// Screenshots not claimed yet; none while the keys are not known.
std::optional<std::uint32_t> shots_left(const CaptureState& state) {
  const ShotList* list = state.list.load(std::memory_order_acquire);
  if (list == nullptr) return std::nullopt;
  return list->unclaimed_shots();
}

}  // namespace

Pace pace_now(CaptureState& state) {
  std::lock_guard<std::mutex> lock(state.pace_gate);
  const auto at = state.paced_at == Clock::time_point{} ? Clock::now() : state.paced_at;
  return Pace{state.paced, at, state.shots};
}

Rate pace_rate(const Pace& from, const Pace& to, unsigned workers) {
  Rate out;
  if (to.frames > from.frames && to.at > from.at) {
    out.frames = static_cast<double>(to.frames - from.frames) / std::chrono::duration<double>(to.at - from.at).count();
  }
  double sum = 0;
  unsigned shooting = 0;
  for (std::size_t i = 0; i < to.shots.size() && i < workers; ++i) {
    const CaptureState::Shots before = i < from.shots.size() ? from.shots[i] : CaptureState::Shots{};
    const std::uint32_t n = to.shots[i].count - before.count;
    const auto busy = to.shots[i].time - before.time;
    // A worker that only copied frames tells nothing; one that made none is stuck.
    if (n == 0 || busy.count() <= 0) {
      if (to.shots[i].frames == before.frames) ++shooting;
      continue;
    }
    out.counted_shots += n;
    sum += static_cast<double>(n) / std::chrono::duration<double>(busy).count();
    ++shooting;
  }
  if (shooting > 0) out.shots = sum / shooting * workers;
  return out;
}

bool faster(const Rate& before, const Rate& after, std::uint32_t shots) {
  if (before.counted_shots >= shots && after.counted_shots >= shots) return after.shots >= 1.1 * before.shots;
  return before.frames > 0 && after.frames >= 1.1 * before.frames;
}

void sample(CaptureWorkerMonitor& monitor, const Pace& since, CaptureState& state, std::uint32_t total,
            unsigned workers, const CaptureTiming& timing) {
  // The screenshots counted since `since`, and whether each worker counted one.
  const auto counted = [&](bool& each) {
    std::lock_guard<std::mutex> lock(state.pace_gate);
    std::uint32_t n = 0;
    each = true;
    for (std::size_t i = 0; i < state.shots.size(); ++i) {
      const std::uint32_t mine = state.shots[i].count - (i < since.shots.size() ? since.shots[i].count : 0);
      n += mine;
      if (i < workers && mine == 0) each = false;
    }
    return n;
  };
  const auto start = Clock::now();
  for (;;) {
    if (state.done.load() >= total || state.abort.load(std::memory_order_acquire)) return;
    if (const auto left = shots_left(state); left && *left == 0) return;
    const auto elapsed = Clock::now() - start;
    if (elapsed >= timing.sample_limit) return;
    bool each = false;
    if (elapsed >= timing.sample && counted(each) >= timing.sample_shots && each) return;
    // Past the window, the screenshots are counted often, so that the sample ends near its last.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        elapsed < timing.sample ? timing.sample - elapsed : std::chrono::milliseconds(10));
    monitor.receive(std::max(std::chrono::milliseconds(1), std::min(left, timing.poll_receive)), state.abort);
  }
}

Admitted admit_workers(CaptureState& state, CaptureWorkerMonitor& monitor, const CaptureOptions& options,
                       std::uint32_t total, const std::function<void(unsigned)>& start_worker) {
  const CaptureTiming& timing = options.timing;
  // Workers below allowed claim runs; those from allowed to prepared wait for their turn.
  const auto admit = [&state](unsigned allowed, unsigned prepared) {
    {
      std::lock_guard<std::mutex> lock(state.admit_gate);
      state.allowed_workers.store(allowed, std::memory_order_release);
      state.prepared_workers.store(prepared, std::memory_order_release);
    }
    state.admit_changed.notify_all();
  };
  // Work an added worker could take: screenshots not claimed (all of them
  // while the keys are not known).
  const auto work_left = [&] {
    const auto left = shots_left(state);
    return !state.abort.load(std::memory_order_acquire) && state.done.load() < total && (!left || *left > 0);
  };
  // Whether another worker may start beside `started` ones: a pace window's
  // screenshots are left, the cap, the memory and the free memory allow it.
  // The memory is asked to hold the browsers started whose workers are not
  // running yet too.
  const auto may_add = [&](unsigned started, unsigned running) {
    const auto left = shots_left(state);
    if (!work_left() || (left && *left < timing.sample_shots)) return false;
    const unsigned cores = std::max(1u, options.machine.cores());
    const auto memory = options.machine.available_memory();
    if (!memory) return false;
    const std::uint64_t units = (std::uint64_t{total} + kWorkerFrames - 1) / kWorkerFrames;
    const auto cap = static_cast<unsigned>(std::min<std::uint64_t>({units, cores, kMaxWorkers}));
    if (started >= cap || *memory < kAddMemory + (started - running) * kBrowserMemory) return false;
    const auto free = options.machine.free_percent();
    return free && *free >= kAddFreePercent;
  };

  Admitted out;
  std::vector<Clock::time_point> started_at(kMaxWorkers, Clock::now());
  // A worker's browser starts while the others load their pages and
  // capture, and its worker waits for its turn.
  const auto prepare = [&](unsigned index) {
    admit(state.allowed_workers.load(), index + 1);
    start_worker(index);
    started_at[index] = Clock::now();
    out.started = index + 1;
    out.peak = std::max(out.peak, out.started);
  };
  const auto first = monitor.wait_until_ready(0, timing.ready, state.abort);
  if (first == CaptureWorkerMonitor::Startup::TimedOut) {
    monitor.fail(RenderError::cdp("worker 0 startup timed out"), state.abort);
  }
  if (first == CaptureWorkerMonitor::Startup::Ready) {
    // Once the first page is up (the pages' loads would slow its own), every
    // worker the frames and the machine allow starts at once, each let in
    // after the pace with the ones before it.
    while (may_add(out.started, 1)) prepare(out.started);
    auto mark = pace_now(state);
    sample(monitor, mark, state, total, 1, timing);
    unsigned running = 1;
    for (;;) {
      if (out.started == running) {
        if (!may_add(running, running)) break;
        prepare(running);
      }
      // An added worker that does not get going is withdrawn: the others
      // still claim every run.
      const auto waited = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - started_at[running]);
      const auto limit = std::max(std::chrono::milliseconds(0), timing.ready - waited);
      if (monitor.wait_until_ready(running, limit, state.abort, [&] { return !work_left(); }) !=
              CaptureWorkerMonitor::Startup::Ready ||
          !work_left()) {
        break;
      }
      auto now = pace_now(state);
      const Rate baseline = pace_rate(mark, now, running);
      admit(running + 1, out.started);
      mark = now;
      sample(monitor, mark, state, total, running + 1, timing);
      now = pace_now(state);
      const Rate with = pace_rate(mark, now, running + 1);
      if (faster(baseline, with, timing.sample_shots)) {
        ++running;
        continue;
      }
      // The new worker finishes the run it holds and ends.
      admit(running, 0);
      break;
    }
  }
  // A worker still waiting for its turn ends.
  admit(state.allowed_workers.load(), 0);
  return out;
}

}  // namespace tvrl_renderd::pipeline
