/*
 * Runs one capture from start to end: worker threads take screenshots and report through an event
 * channel, while the calling thread admits workers and waits for their ends. A side thread polls
 * the cancel check and interrupts the browsers. These threads share CaptureState, whose per-worker
 * tables must be sized before the first worker starts. The outcome is built from the monitor's
 * record and the shot counts, and the threads are joined before the call returns.
 */
#include "tvrl_renderd/capture.hpp"

#include <cstdio>
#include <thread>

#include "tvrl_renderd/resources.hpp"

#include "capture_admission.hpp"
#include "capture_state.hpp"
#include "capture_worker.hpp"

namespace tvrl_renderd::pipeline {

namespace fs = std::filesystem;
using tvrl_base::err;

namespace {

// Interrupts every browser at once when the cancel check turns true while it runs.
class CancelWatch {
 public:
  // `cancel` is held by reference, so it must outlive this object; `interrupt` is moved into the
  // thread. With an empty check no thread is started.
  CancelWatch(const CancelCheck& cancel, std::function<void()> interrupt) {
    if (!cancel) return;
    thread_ = std::thread([this, &cancel, interrupt = std::move(interrupt)] {
      while (!over_.load()) {
        if (cancel()) {
          interrupt();
          return;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
      }
    });
  }
  // The thread holds `this`, so the object has to stay where it was built.
  CancelWatch(const CancelWatch&) = delete;
  CancelWatch& operator=(const CancelWatch&) = delete;
  // May block for the rest of a 50 ms sleep, or for a cancel check or interrupt under way.
  ~CancelWatch() {
    over_ = true;
    if (thread_.joinable()) thread_.join();
  }

 private:
  std::atomic<bool> over_{false};
  std::thread thread_;
};

}  // namespace

fs::path frame_path(const fs::path& work, std::uint32_t frame, const char* ext) {
  char name[32];
  // Zero padding keeps names in frame order up to 999999: frame 42 with ".png" gives
  // frame_000042.png. The prefix and the longest number take 16 characters, which leaves 15 for
  // `ext`; a longer one would be cut.
  std::snprintf(name, sizeof name, "frame_%06u%s", frame, ext);
  return work / name;
}

bool frame_present(const fs::path& work, std::uint32_t frame) {
  const auto store = FrameStore::open(work);
  return store && store->present(frame);
}

Machine Machine::real() {
  return Machine{resources::available_memory_bytes, resources::memory_pressure_free_percent,
                 resources::available_cores};
}

Result<CaptureOutcome, RenderError> capture_frames(std::uint32_t fps, const FrameStore& store,
                                                   const std::string& page_url, const fs::path& executable,
                                                   const std::vector<std::uint32_t>& frames, CaptureState& state,
                                                   const Progress& progress, const CancelCheck& cancel,
                                                   const CaptureOptions& options) {
  if (fps == 0) return err(RenderError::invalid(store.work(), "fps must be 30 or 60"));
  const WorkerContext ctx{fps,     &store,         page_url,       executable,
                          &frames, &state,         progress,       cancel,
                          options.launch, options.replacements, options.may_write, options.shot_time};
  CaptureWorkerMonitor monitor(state.events, options.timing);
  {
    std::lock_guard<std::mutex> lock(state.pace_gate);
    state.shots.assign(kMaxWorkers, CaptureState::Shots{});
    state.shots_at_ready.assign(kMaxWorkers, {});
  }

  std::vector<std::thread> threads;
  struct Joiner {
    std::vector<std::thread>& threads;
    ~Joiner() {
      for (auto& t : threads) t.join();
    }
  } joiner{threads};
  // Declaration order matters at the end: the watch is destroyed first, then this sender, then the
  // joiner waits for the workers, and only after that go the monitor and the context they refer
  // to.
  std::optional<EventChannel::Sender> sender(std::in_place, state.events);
  const auto start_worker = [&](unsigned index) {
    threads.emplace_back(run_capture_worker, std::cref(ctx), index, *sender);
  };
  // Every browser is interrupted at once, whatever it is waiting for, and
  // none is launched afterwards.
  const auto interrupt_all = [&state] {
    // The gate covers both the flag and the walk over the set, so a browser is either in the set
    // and interrupted here, or comes later and finds the flag set.
    std::lock_guard<std::mutex> lock(state.browsers_gate);
    state.interrupted = true;
    state.abort.store(true, std::memory_order_release);
    for (Browser* b : state.browsers) b->interrupt();
    state.admit_changed.notify_all();
    state.keys_changed.notify_all();
  };
  const CancelWatch watch(cancel, interrupt_all);

  start_worker(0);
  const Admitted admitted =
      admit_workers(state, monitor, options, static_cast<std::uint32_t>(frames.size()), start_worker);
  // Each worker thread holds its own copy. With this one gone the channel disconnects once the
  // last worker is gone, so the wait below cannot hang on workers that ended without a report. No
  // worker can be started after this.
  sender.reset();
  monitor.wait_until_finished(admitted.started, state.abort, state.allowed, options.machine);
  // The first error (a cancel another worker saw first included) ends the
  // wait at once: the browsers still launching or loading are interrupted
  // too, or their workers would hold the capture until their own limits.
  if (state.abort.load(std::memory_order_acquire)) interrupt_all();
  std::vector<std::uint32_t> shots;
  {
    std::lock_guard<std::mutex> lock(state.pace_gate);
    // Workers are started in index order, so the first `peak` entries are those that ran.
    for (unsigned i = 0; i < admitted.peak && i < state.shots.size(); ++i) shots.push_back(state.shots[i].taken);
  }
  return monitor.into_result(admitted.peak, std::move(shots));
}

}  // namespace tvrl_renderd::pipeline
