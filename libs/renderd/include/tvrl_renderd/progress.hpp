// The progress of a whole export from the reports of its steps: the share
// done, which never falls and is 1 once the video is written, and the time
// the export still takes. Each step is weighed by what it costs on this
// machine: voicing by slides, the capture by its screenshots and copies (by
// frames until it knows them), encoding by frames, the soundtrack beside them
// by milliseconds, the join by bytes (by seconds of video until it tells
// them), the write by bytes. A step's cost is what it shows while it runs,
// weighed against the pace an earlier export measured on this machine (or a
// default cost) while it has shown little; the frames the encoders have not
// encoded when the capture ends are priced from the pace they show beside
// it. The time left is told once the capture (or a later step) has a pace, or
// its screenshots are known and an earlier export measured their pace.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tvrl_base/fs.hpp"
#include "tvrl_base/result.hpp"
#include "tvrl_renderd/render_request.hpp"

namespace tvrl_renderd::progress {

// What an export measured on this machine, for the estimate of the next
// one; none where it did not measure.
struct Paces {
  std::optional<double> shot_ms;     // a screenshot at the capture's steady pace (copies weighed in)
  std::optional<double> encode_ms;   // a frame the encoders encode once the capture is over
  std::optional<double> join_ms;     // a second of video joined
  std::optional<double> join_mb_ms;  // a megabyte (10^6 bytes) of pieces joined
  bool operator==(const Paces&) const = default;
};

// The paces kept in `file`, a JSON object with the keys shot_ms, encode_ms,
// join_ms and join_mb_ms, each optional. None at all when the file is missing,
// unreadable, a link, no regular file, larger than 4 KiB or no such object; a
// value that is no positive number within its bound (a minute a screenshot,
// 10 s a frame, a minute a second of video or a megabyte) is left out, as is
// an unknown key.
Paces read_paces(const std::filesystem::path& file);
// Replaces `file` atomically with the paces (its folder made where missing);
// the paces not known are left out.
tvrl_base::Result<void, tvrl_base::IoError> write_paces(const std::filesystem::path& file,
                                                        const Paces& paces);

struct Overall {
  double share = 0;                           // 0 to 1
  std::optional<std::uint64_t> remaining_ms;  // none until it can be told; never 0 while work remains
  bool operator==(const Overall&) const = default;
};

// One report an estimate takes, at its time since the export began: a slide
// voiced (step "voicing", done and total in slides, `frames` the frames of
// video the slides voiced so far last) or a report of the render's steps.
struct Report {
  std::uint64_t at_ms = 0;
  pipeline::StepReport step;  // left_ms and elapsed_ms are not kept
  std::uint64_t frames = 0;
  bool operator==(const Report&) const = default;
};

// A trace of an export: one report a line, as compact JSON with the keys
// at_ms, step, done, total and, when not 0, frames, encoded, encode_total,
// shots, shot_total, copies, copy_total, sound, sound_total, bytes (no line end).
std::string trace_line(const Report& r);
// The reports of a trace in order, blank lines skipped; none when a line is
// not a report.
std::optional<std::vector<Report>> read_trace(std::string_view text);

// Thread-safe; reports come in the order the export makes them.
class ExportEstimate {
 public:
  using Clock = std::chrono::steady_clock;

  // `known`: what an earlier export measured on this machine.
  explicit ExportEstimate(Clock::time_point started = Clock::now(), Paces known = {})
      : started_(started), known_(known) {}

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
  // Takes the report as voiced or step do at started + its time (a replayed trace).
  Overall take(const Report& r);
  // What this export measured of a step that ran to its end, else what it was given.
  Paces paces() const;
  // Hands every later report, with its time, to the listener (called under the
  // estimate's lock; it must not call back): how an export's trace is recorded.
  void listen_for_testing(std::function<void(const Report&)> listener);

 private:
  // A step's count at each report since the step began, for its pace.
  struct Track {
    std::vector<std::pair<Clock::time_point, double>> counts;  // one a report: its time and count
    std::size_t first = 0;                                     // the last report before the count first moved
    double total = 0;
    double done() const { return counts.empty() ? 0 : counts.back().second; }
    double left() const { return total > done() ? total - done() : 0; }
    bool began() const { return !counts.empty(); }
    bool ended() const { return began() && total > 0 && done() >= total; }
    void add(Clock::time_point now, double done, double total);
    // Units per millisecond over the last `window` of reports, reaching back
    // no further than the report before the count first moved; none until
    // half a second of reports has moved the count.
    std::optional<double> rate(Clock::duration window) const;
    // The first report whose count is `count` or more; counts.size() for none.
    std::size_t reached(double count) const;
    // Units per millisecond from the first report to the last; none over less
    // than half a second or while the count stood still.
    std::optional<double> average() const;
    // Milliseconds per unit from the report where half the total was done to
    // the last; none over less than half a second.
    std::optional<double> cost_since_half() const;
    // Units per millisecond from report i to the last; none over less than
    // half a second or while the count stood still.
    std::optional<double> pace_from(std::size_t i) const;
  };

  // Milliseconds a screenshot takes, as expected from the capture's recent pace and the one known.
  double shot_cost() const;
  // How much slower the machine is now than when the paces known were measured, as the capture shows.
  double load() const;
  // Milliseconds a frame the encoders encode once the capture is over, as expected.
  double alone_cost() const;
  // Milliseconds still to go and whether they rest on a measured pace.
  std::pair<double, bool> left(Clock::time_point now) const;
  Overall answer(Clock::time_point now);
  // The video's frames, as far as known.
  double video_frames() const;

  mutable std::mutex mu_;
  Clock::time_point started_;
  Paces known_;
  Track voice_;
  std::uint64_t voiced_frames_ = 0;
  std::optional<Clock::time_point> render_start_;
  Track capture_;             // screenshots and copies, weighed, once the capture counts them
  bool weighed_ = false;      // the capture counts its screenshots and copies
  Track captured_;            // the capture's frames
  std::uint64_t frames_ = 0;  // the frames the render makes, as far as known
  Track encode_;              // the encoders' frames beside the capture
  Track alone_;               // the encoders' frames from the capture's end
  Track sound_;               // the soundtrack's milliseconds encoded beside the pieces
  Track join_;
  std::uint64_t join_bytes_ = 0;  // the pieces the join copies, once it tells them
  Track write_;
  bool moved_ = false;  // a count moved since the last answer
  bool paced_ = false;  // a step had a pace: the time left is told
  std::optional<Clock::time_point> answered_;
  bool done_ = false;
  double share_ = 0;
  std::function<void(const Report&)> listener_;
};

}  // namespace tvrl_renderd::progress
