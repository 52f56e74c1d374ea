// One render's capture: the state its workers and controller share, what
// each worker is given, and the entry that runs them (capture_frames).
#pragma once

#include <atomic>
#include <bit>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "tvrl_renderd/capture.hpp"

#include "capture_monitor.hpp"
#include "frame_store.hpp"
#include "shot_list.hpp"

namespace tvrl_renderd::pipeline {

// The most browsers one capture runs.
inline constexpr unsigned kMaxWorkers = 3;

// Shared by reference with every worker.
struct CaptureState {
  std::atomic<std::uint32_t> done{0};  // frames stored
  std::atomic<bool> abort{false};
  // The workers that may claim runs, a bit each (worker w: 1 << w), set as
  // its browser starts: each claims from its page's start on. One whose bit
  // is cleared (withdrawn by the admission, or shed) finishes the run it
  // holds and ends.
  std::atomic<unsigned> allowed{1};
  std::mutex admit_gate;
  std::condition_variable admit_changed;  // launches changed, or abort
  // Workers that have asked for their first browser: each asks after those
  // before it, so that a browser started early is worker 0's.
  unsigned launches = 0;  // guarded by admit_gate
  std::atomic<std::uint32_t> captured{0};  // screenshots stored
  std::atomic<std::uint32_t> reused{0};    // copies stored
  // The list of screenshots, made by the first browser whose page is ready
  // from the keys it gives; set once.
  std::mutex keys_gate;
  std::condition_variable keys_changed;  // the list is set, or the browser giving the keys failed
  bool keying = false;                   // a browser is giving the keys; guarded by keys_gate
  std::unique_ptr<ShotList> owned_list;  // guarded by keys_gate
  std::atomic<ShotList*> list{nullptr};
  std::mutex progress_gate;
  std::uint32_t progress_reported = 0;  // guarded by progress_gate
  // The capture's pace: the screenshots taken with the time each took from
  // its paint on (a browser's first, which pays for the first paint, not
  // counted).
  std::mutex pace_gate;
  struct Shots {
    std::uint32_t frames = 0;  // the frames the worker made after its first screenshot
    std::uint32_t count = 0;   // the screenshots counted in the pace
    std::chrono::nanoseconds time{0};
    std::uint32_t taken = 0;  // every screenshot
  };
  std::vector<Shots> shots;  // by worker; guarded by pace_gate, sized before the capture
  // Every worker's screenshots as a worker's first page came up, noted by
  // that worker; empty until it did.
  std::vector<std::vector<Shots>> shots_at_ready;  // by worker; guarded by pace_gate, sized with shots
  std::shared_ptr<EventChannel> events = std::make_shared<EventChannel>();
  // Called by a worker once frame f is stored; may be empty.
  std::function<void(std::uint32_t frame)> on_frame_present;
  // The workers' browsers, interrupted at once when the capture is cancelled;
  // once `interrupted`, a browser launched later is refused.
  std::mutex browsers_gate;
  std::set<Browser*> browsers;  // guarded by browsers_gate
  bool interrupted = false;     // guarded by browsers_gate

  // The screenshots and copies to make, 0 each until the keys are known.
  std::uint32_t shot_total() const {
    const ShotList* l = list.load(std::memory_order_acquire);
    return l == nullptr ? 0 : l->shots();
  }
  std::uint32_t copy_total() const {
    const ShotList* l = list.load(std::memory_order_acquire);
    return l == nullptr ? 0 : l->copies();
  }
  // The workers that may claim runs.
  unsigned allowed_count() const { return static_cast<unsigned>(std::popcount(allowed.load())); }
};

struct WorkerContext {
  std::uint32_t fps = 30;
  const FrameStore* store = nullptr;
  std::string page_url;
  std::filesystem::path executable;
  const std::vector<std::uint32_t>* frames = nullptr;  // to capture, ascending
  CaptureState* state = nullptr;
  Progress progress;
  CancelCheck cancel;
  LaunchBrowser launch;
  unsigned replacements = 0;
  std::function<bool()> may_write;  // as CaptureOptions::may_write
  std::function<std::chrono::nanoseconds(unsigned, std::chrono::nanoseconds)> shot_time;  // may be empty
  std::uint32_t total() const { return static_cast<std::uint32_t>(frames->size()); }
};

// Captures each of the frames (ascending), whatever the work folder holds of
// them: every worker's browser loads page_url, the first ready gives the
// keys, and the workers make the screenshots and copies of the list.
// progress counts the frames stored (at most every 60 and the last). The
// first error of any worker ends the capture; returns only after every
// worker has ended.
Result<CaptureOutcome, RenderError> capture_frames(std::uint32_t fps, const FrameStore& store,
                                                   const std::string& page_url,
                                                   const std::filesystem::path& executable,
                                                   const std::vector<std::uint32_t>& frames, CaptureState& state,
                                                   const Progress& progress, const CancelCheck& cancel,
                                                   const CaptureOptions& options = {});

}  // namespace tvrl_renderd::pipeline
