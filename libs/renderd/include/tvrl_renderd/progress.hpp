// The progress of a whole export from the reports of its steps: the share
// done, which never falls and is 1 once the video is written, and the time
// the export still takes. Each step is weighed by what it costs on this
// machine, measured while it runs: voicing by slides, capture and encoding by
// frames (the two run at once), the join by milliseconds of video, the write
// by bytes. A step not measured yet counts at a default cost for the share;
// the time left is told only once the capture (or a later step) has a rate.
#pragma once

#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>

#include "tvrl_renderd/pipeline.hpp"

namespace tvrl_renderd::progress {

struct Overall {
  double share = 0;                           // 0 to 1
  std::optional<std::uint64_t> remaining_ms;  // none until it can be told; never 0 while work remains
  bool operator==(const Overall&) const = default;
};

// Thread-safe; reports come in the order the export makes them.
class ExportEstimate {
 public:
  using Clock = std::chrono::steady_clock;

  explicit ExportEstimate(Clock::time_point started = Clock::now()) : started_(started) {}

  // Slide `done` of `total` voiced; the slides voiced so far last `frames`
  // frames of video (0 when not known).
  Overall voiced(std::uint64_t done, std::uint64_t total, std::uint64_t frames,
                 Clock::time_point now = Clock::now());
  // A report of the render's steps.
  Overall step(const pipeline::StepReport& r, Clock::time_point now = Clock::now());
  // Where the export stands between reports.
  Overall at(Clock::time_point now = Clock::now());
  // The video is written: share 1, nothing left.
  Overall finished();

 private:
  // Milliseconds still to go by the rates measured so far (default costs for
  // the rest), and whether that rests on a measured rate of the render.
  std::pair<double, bool> left(Clock::time_point now) const;
  Overall answer(Clock::time_point now);

  struct Count {
    std::uint64_t done = 0;
    std::uint64_t total = 0;
    std::optional<Clock::time_point> since;  // the step's start
    std::uint64_t done_at_start = 0;
    std::optional<Clock::time_point> updated;
    // The best pace over a second or more: a step held back by another (the
    // encoders by frames not yet captured) shows what it can do.
    std::optional<Clock::time_point> window;
    std::uint64_t window_done = 0;
    bool window_full = true;  // the window began with work waiting: it shows the pace
    double best_ms = 0;       // per unit; 0 until measured
  };
  // The measured cost of one unit of a step since it began, once a second of
  // it moved its count by a twentieth of its total (one unit at least).
  static std::optional<double> unit_ms(const Count& c, Clock::time_point now);
  // The cost of one unit at the step's best pace so far, else as unit_ms.
  static std::optional<double> best_unit_ms(const Count& c, Clock::time_point now);
  // `waiting`: whether work waits for the step now (the encoders: frames captured, not encoded).
  static void count(Count& c, std::uint64_t done, std::uint64_t total, Clock::time_point now,
                    bool waiting = true);

  mutable std::mutex mu_;
  Clock::time_point started_;
  std::string step_;  // the last step reported
  Count voice_;
  std::uint64_t voiced_frames_ = 0;
  std::optional<Clock::time_point> render_start_;
  Count capture_;
  Count encode_;  // beside the capture, then alone
  Count join_;
  Count write_;
  bool captured_ = false;  // the capture has ended (or was not needed)
  bool done_ = false;
  double share_ = 0;
};

}  // namespace tvrl_renderd::progress
