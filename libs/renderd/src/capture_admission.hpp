// The browsers of a capture, their admission and their pace: once worker 0's
// page is up, the browsers the frames and the machine allow start at once,
// and each added worker is let in after a pace window and kept only while
// it raises the screenshots per busy second by a tenth; otherwise it
// finishes the run it holds and ends.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <vector>

#include "capture_monitor.hpp"
#include "capture_state.hpp"

namespace tvrl_renderd::pipeline {

// A point of the capture's pace (CaptureState's counters); `at` is when the
// last frame was stored, or the point's own time before the first one.
struct Pace {
  std::uint32_t frames = 0;
  std::chrono::steady_clock::time_point at;
  std::vector<CaptureState::Shots> shots;
};
Pace pace_now(CaptureState& state);

// The pace from one point to a later one with that many workers running:
// frames per second, and the screenshots per second the workers would make
// if each were busy with screenshots alone (the mean over the workers that
// took one or made no frame at all, times the workers), on which the frames'
// contents, which make a copy of a still frame far cheaper than a
// screenshot, do not weigh.
struct Rate {
  double frames = 0;
  double shots = 0;
  std::uint32_t counted_shots = 0;
};
Rate pace_rate(const Pace& from, const Pace& to, unsigned workers);

// At least 10 % faster: by the screenshots when both windows counted
// `shots` of them, else by the frames.
bool faster(const Rate& before, const Rate& after, std::uint32_t shots);

// Receives events until the pace window from `since` is over (timing's
// sample, sample_shots and one screenshot of each of the workers, or
// sample_limit), every frame is stored, no screenshot is left to claim, or
// abort is set.
void sample(CaptureWorkerMonitor& monitor, const Pace& since, CaptureState& state, std::uint32_t total,
            unsigned workers, const CaptureTiming& timing);

struct Admitted {
  unsigned started = 1;
  unsigned peak = 1;
};
// Runs the admission once worker 0 has started (start_worker starts the
// worker of an index): waits for its page (a time-out is recorded as
// "worker 0 startup timed out"), starts the others' browsers and lets each in
// after the pace; on return no worker waits for its turn any longer.
Admitted admit_workers(CaptureState& state, CaptureWorkerMonitor& monitor, const CaptureOptions& options,
                       std::uint32_t total, const std::function<void(unsigned)>& start_worker);

}  // namespace tvrl_renderd::pipeline
