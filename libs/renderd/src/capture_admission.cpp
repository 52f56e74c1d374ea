#include "capture_admission.hpp"

#include <algorithm>
#include <bit>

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
  return Pace{state.shots};
}

Pace pace_at_ready(CaptureState& state, unsigned worker) {
  std::lock_guard<std::mutex> lock(state.pace_gate);
  const auto& noted = state.shots_at_ready[worker];
  return Pace{noted.empty() ? state.shots : noted};
}

Rate pace_rate(const Pace& from, const Pace& to, unsigned workers) {
  Rate out;
  double sum = 0;
  unsigned shooting = 0;
  for (std::size_t i = 0; i < to.shots.size(); ++i) {
    if ((workers >> i & 1u) == 0) continue;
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
  if (shooting > 0) out.shots = sum / shooting * std::popcount(workers);
  return out;
}

unsigned workers_to_keep(const Rate& alone, const Rate& with, unsigned workers) {
  if (alone.counted_shots == 0 || with.counted_shots == 0 || alone.shots <= 0) return workers;
  unsigned keep = 1;
  while (keep < workers && with.shots >= 1.1 * keep * alone.shots) ++keep;
  return keep;
}

void sample(CaptureWorkerMonitor& monitor, const Pace& since, CaptureState& state, std::uint32_t total,
            unsigned workers, const CaptureTiming& timing) {
  // The screenshots counted since `since`, and whether each worker of the mask counted one.
  const auto counted = [&](bool& each) {
    std::lock_guard<std::mutex> lock(state.pace_gate);
    std::uint32_t n = 0;
    each = true;
    for (std::size_t i = 0; i < state.shots.size(); ++i) {
      const std::uint32_t mine = state.shots[i].count - (i < since.shots.size() ? since.shots[i].count : 0);
      n += mine;
      if ((workers >> i & 1u) != 0 && mine == 0) each = false;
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
  // Work an added worker could take: screenshots not claimed (all of them
  // while the keys are not known).
  const auto work_left = [&] {
    const auto left = shots_left(state);
    return !state.abort.load(std::memory_order_acquire) && state.done.load() < total && (!left || *left > 0);
  };
  const auto no_work_left = [&] { return !work_left(); };
  // Whether another worker may start beside `started` ones, of which only
  // worker 0 is at work: a pace window's screenshots are left, the cap, the
  // memory and the free memory allow it. The memory is asked to hold the
  // browsers started whose pages are not up yet too.
  const auto may_add = [&](unsigned started) {
    const auto left = shots_left(state);
    if (!work_left() || (left && *left < timing.sample_shots)) return false;
    const unsigned cores = std::max(1u, options.machine.cores());
    const auto memory = options.machine.available_memory();
    if (!memory) return false;
    const std::uint64_t units = (std::uint64_t{total} + kWorkerFrames - 1) / kWorkerFrames;
    const auto cap = static_cast<unsigned>(std::min<std::uint64_t>({units, cores, kMaxWorkers}));
    if (started >= cap || *memory < kAddMemory + (started - 1) * kBrowserMemory) return false;
    const auto free = options.machine.free_percent();
    return free && *free >= kAddFreePercent;
  };
  const auto withdraw = [&state](unsigned workers) {
    state.allowed.fetch_and(~workers, std::memory_order_acq_rel);
  };

  Admitted out;
  std::vector<Clock::time_point> started_at(kMaxWorkers, Clock::now());
  const auto first = monitor.wait_until_ready(0, timing.ready, state.abort);
  if (first == CaptureWorkerMonitor::Startup::TimedOut) {
    monitor.fail(RenderError::cdp("worker 0 startup timed out"), state.abort);
  }
  if (first != CaptureWorkerMonitor::Startup::Ready) return out;
  // Once the first page is up (the pages' loads would slow its own), every
  // worker the frames and the machine allow starts at once, each allowed to
  // claim as soon as its page is ready.
  while (may_add(out.started)) {
    const unsigned index = out.started;
    state.allowed.fetch_or(1u << index, std::memory_order_acq_rel);
    start_worker(index);
    started_at[index] = Clock::now();
    out.started = index + 1;
    out.peak = out.started;
  }
  if (out.started == 1) return out;
  const unsigned added = ((1u << out.started) - 1) & ~1u;

  // Worker 0's pace alone: from its page's start until the first added page
  // is up, as the workers noted them (the admission may hear of them late).
  const Pace alone_from = pace_at_ready(state, 0);
  const auto one = monitor.wait_until_one_ready(1, out.started, timing.ready, state.abort, no_work_left);
  if (one == CaptureWorkerMonitor::Startup::Failed) return out;
  if (one != CaptureWorkerMonitor::Startup::Ready) {
    // None got going: the ones still starting end once up.
    withdraw(added);
    return out;
  }
  Pace alone_to = pace_now(state);
  for (unsigned index = 1; index < out.started; ++index) {
    if (!monitor.at_work(index)) continue;
    Pace up = pace_at_ready(state, index);
    if (up.shots[0].taken < alone_to.shots[0].taken) alone_to = std::move(up);
  }
  const Rate alone = pace_rate(alone_from, alone_to, 1u);
  // The other pages, each within the backstop from its browser's start; one
  // that is not up by then is withdrawn.
  for (unsigned index = 1; index < out.started; ++index) {
    const auto waited =
        std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - started_at[index]);
    const auto limit = std::max(std::chrono::milliseconds(0), timing.ready - waited);
    const auto ready = monitor.wait_until_ready(index, limit, state.abort, no_work_left);
    if (ready == CaptureWorkerMonitor::Startup::Failed) return out;
    if (ready != CaptureWorkerMonitor::Startup::Ready && work_left()) withdraw(1u << index);
  }
  // The pace with every worker at work decides, after the fact, how many stay.
  unsigned working = 0;
  for (unsigned index = 0; index < out.started; ++index) {
    if ((state.allowed.load() >> index & 1u) != 0 && monitor.at_work(index)) working |= 1u << index;
  }
  if (std::popcount(working) < 2 || !work_left()) return out;
  const Pace mark = pace_now(state);
  sample(monitor, mark, state, total, working, timing);
  const Rate with = pace_rate(mark, pace_now(state), working);
  const unsigned keep = workers_to_keep(alone, with, static_cast<unsigned>(std::popcount(working)));
  // The first `keep` of them by index stay; the others finish the run they hold and end.
  unsigned kept = 0;
  for (unsigned index = 0; index < out.started; ++index) {
    if ((working >> index & 1u) == 0) continue;
    if (kept < keep) {
      ++kept;
    } else {
      withdraw(1u << index);
    }
  }
  return out;
}

}  // namespace tvrl_renderd::pipeline
