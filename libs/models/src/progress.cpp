/*
 * Turns byte counts into throttled progress callbacks with a smoothed speed and an estimate of the
 * time left. emit measures each call against the last one it let through, so dropped calls leave
 * the stored time, count and speed alone. The caller adds each finished file to base, which keeps
 * done cumulative over the pack.
 */
#include "tvrl_models/progress.hpp"

namespace tvrl_models {

std::string_view phase_name(Phase phase) {
  switch (phase) {
    case Phase::Checking: return "checking";
    case Phase::Downloading: return "downloading";
    case Phase::Installing: return "installing";
  }
  return "checking";
}

namespace store {

constexpr std::chrono::milliseconds kThrottle{200};

Tracker::Tracker(std::string pack_id, std::uint64_t total, Callback callback, Clock clock)
    : pack_id_(std::move(pack_id)), total_(total), callback_(std::move(callback)), clock_(std::move(clock)) {
  if (!clock_) clock_ = [] { return std::chrono::steady_clock::now(); };
}

void Tracker::emit(std::string_view file, std::uint64_t file_total, Phase phase,
                   std::uint64_t file_done, bool forced) {
  const auto now = clock_();
  const std::uint64_t done = base + file_done;
  if (last_time_) {
    if (!forced && now - *last_time_ < kThrottle) return;
    if (phase == Phase::Downloading) {
      const double dt = std::chrono::duration<double>(now - *last_time_).count();
      // A count that went backwards is skipped, as the unsigned difference would wrap. The first
      // rate is taken whole, later ones are blended: speed 100 and rate 200 give 0.3 * 200 + 0.7 *
      // 100 = 130.
      if (dt > 0 && done >= last_done_) {
        const double rate = static_cast<double>(done - last_done_) / dt;
        speed_ = speed_ == 0 ? rate : 0.3 * rate + 0.7 * speed_;
      }
    }
  }
  last_time_ = now;
  last_done_ = done;

  Progress p;
  p.pack_id = pack_id_;
  p.file = std::string(file);
  p.phase = phase;
  p.done = done;
  p.total = total_;
  p.file_done = file_done;
  p.file_total = file_total;
  if (phase == Phase::Downloading && speed_ > 0) {
    p.speed = speed_;
    const std::uint64_t left = total_ > done ? total_ - done : 0;
    p.eta = static_cast<double>(left) / speed_;
  }
  if (callback_) callback_(p);
}

}  // namespace store
}  // namespace tvrl_models
