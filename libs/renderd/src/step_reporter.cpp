/*
 * Turns raw counts into the step reports a caller sees, and runs two kinds of helper thread beside
 * a render. Calls of report and report_join meet in send, which holds mu_ from the step change
 * through the caller's callback. Ticker repeats a function at intervals, and CancelWatch polls a
 * cancel check to interrupt an encoder; both join their thread before they are gone.
 */
#include "step_reporter.hpp"

#include <algorithm>

namespace tvrl_renderd::pipeline {

namespace {

constexpr auto kTick = std::chrono::milliseconds(250);

std::uint64_t ms_since(StepReporter::Clock::time_point t) {
  const auto d =
      std::chrono::duration_cast<std::chrono::milliseconds>(StepReporter::Clock::now() - t).count();
  return d < 0 ? 0 : static_cast<std::uint64_t>(d);
}

}  // namespace

void StepReporter::report(const char* step, std::uint64_t done, std::uint64_t total, std::uint64_t encoded,
                          std::uint64_t encode_total, const CaptureCounts& capture) {
  send(step, done, total, encoded, encode_total, capture, 0);
}

void StepReporter::report_join(std::uint64_t done, std::uint64_t total, std::uint64_t bytes) {
  send("joining", done, total, 0, 0, {}, bytes);
}

void StepReporter::follow_sound(std::function<std::uint64_t()> encoded_ms, std::uint64_t total_ms) {
  std::lock_guard<std::mutex> lock(mu_);
  sound_ = std::move(encoded_ms);
  sound_total_ = sound_ ? total_ms : 0;
}

void StepReporter::send(const char* step, std::uint64_t done, std::uint64_t total, std::uint64_t encoded,
                        std::uint64_t encode_total, const CaptureCounts& capture, std::uint64_t bytes) {
  if (!steps_) return;
  std::lock_guard<std::mutex> lock(mu_);
  // A new step name restarts the step's clock and takes its opening count as the baseline, so work
  // done before that report does not inflate the rate.
  if (step_ != step) {
    step_ = step;
    step_start_ = Clock::now();
    step_done_ = done;
  }
  StepReport r;
  r.step = step;
  r.done = std::min(done, total);
  r.total = total;
  r.elapsed_ms = ms_since(start_);
  r.encoded = std::min(encoded, encode_total);
  r.encode_total = encode_total;
  r.shots = std::min(capture.shots, capture.shot_total);
  r.shot_total = capture.shot_total;
  r.copies = std::min(capture.copies, capture.copy_total);
  r.copy_total = capture.copy_total;
  r.bytes = bytes;
  if (sound_ && (r.step == "capturing" || r.step == "encoding")) {
    r.sound_total = sound_total_;
    r.sound = std::min(sound_(), sound_total_);
  }
  const std::uint64_t in_step = ms_since(step_start_);
  // A step that opened at 10 and stands at 30 of 100 after 2000 ms runs at 0.01 per ms, so the 70
  // left take about 7000 ms. Requiring progress also keeps the rate above zero for the division.
  if (r.done > step_done_ && in_step >= 1000) {
    const double rate = static_cast<double>(r.done - step_done_) / static_cast<double>(in_step);
    r.left_ms = static_cast<std::uint64_t>(static_cast<double>(total - r.done) / rate);
  }
  // Called with mu_ held, so reports go out one at a time; a callback that reported to the same
  // object would deadlock.
  steps_(r);
}

Ticker::Ticker(std::function<void()> tick) : tick_(std::move(tick)) {
  // The first tick is the caller's, so a step is told as it starts however soon it ends.
  tick_();
  thread_ = std::thread([this] {
    std::unique_lock<std::mutex> lock(mu_);
    while (!cv_.wait_for(lock, kTick, [this] { return over_; })) {
      // Unlocked while the tick runs, so the destructor can set over_ meanwhile; its join then
      // waits for that tick to end.
      lock.unlock();
      tick_();
      lock.lock();
    }
  });
}

Ticker::~Ticker() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    over_ = true;
  }
  cv_.notify_all();
  thread_.join();
}

CancelWatch::CancelWatch(const CancelCheck& cancel, ffmpeg::Ffmpeg& encoder) {
  if (!cancel) return;
  // The thread keeps both references, so the check and the encoder must outlive the watch.
  thread_ = std::thread([this, &cancel, &encoder] {
    std::unique_lock<std::mutex> lock(mu_);
    while (!over_) {
      if (cancel()) {
        fired_ = true;
        encoder.interrupt();
        return;
      }
      cv_.wait_for(lock, std::chrono::milliseconds(50), [this] { return over_; });
    }
  });
}

bool CancelWatch::end() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    over_ = true;
  }
  cv_.notify_all();
  // Not joinable if the check was empty or end already ran, which lets the destructor call end
  // again. The join also makes fired_ readable without the lock.
  if (thread_.joinable()) thread_.join();
  return fired_;
}

}  // namespace tvrl_renderd::pipeline
