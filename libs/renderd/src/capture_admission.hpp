// The browsers of a capture, their admission and their pace: once worker 0's
// page is up, the browsers the frames and the machine allow start at once,
// and each takes screenshots as soon as its page is ready. The admission
// measures worker 0's pace while the others start, then the pace with every
// worker at work, and withdraws, after the fact, the workers that pace shows
// no room for (a tenth more screenshots per busy second each); a withdrawn
// worker finishes the run it holds and ends.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <vector>

#include "capture_monitor.hpp"
#include "capture_state.hpp"

namespace tvrl_renderd::pipeline {

// A point of the capture's pace: each worker's screenshots (CaptureState::shots).
struct Pace {
  std::vector<CaptureState::Shots> shots;
};
Pace pace_now(CaptureState& state);
// The pace as the worker's first page came up (its worker noted it); now
// when it has not.
Pace pace_at_ready(CaptureState& state, unsigned worker);

// The pace from one point to a later one of the workers in the mask (bit w
// for worker w): the screenshots per second the workers would make if each
// were busy with screenshots alone (the mean over the workers that took one
// or made no frame at all, times the workers), on which the frames'
// contents, which make a copy of a still frame far cheaper than a
// screenshot, do not weigh.
struct Rate {
  double shots = 0;
  std::uint32_t counted_shots = 0;
};
Rate pace_rate(const Pace& from, const Pace& to, unsigned workers);

// How many of `workers` workers at work (their pace `with`) to keep against
// worker 0's pace alone: as many as the screenshots per busy second show
// room for at a tenth more each, k when with.shots >= 1.1 * (k - 1) *
// alone.shots (two for 1.1 times the pace alone, three for 2.2). All of them
// when either pace counted no screenshot: nothing tells against them.
unsigned workers_to_keep(const Rate& alone, const Rate& with, unsigned workers);

// Receives events until the pace window from `since` is over (timing's
// sample, sample_shots and one screenshot of each worker in the mask, or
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
// "worker 0 startup timed out"), starts the others' browsers, each allowed to
// claim from its page's start on, and withdraws those the pace shows no room
// for; an added worker whose page is not ready within timing.ready is
// withdrawn too. On return the admission changes the mask no more.
Admitted admit_workers(CaptureState& state, CaptureWorkerMonitor& monitor, const CaptureOptions& options,
                       std::uint32_t total, const std::function<void(unsigned)>& start_worker);

}  // namespace tvrl_renderd::pipeline
