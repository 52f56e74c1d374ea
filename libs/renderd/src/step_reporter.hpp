// What every step of a render shares: the cancel check, the step reports a
// caller sees, a ticker that calls them on time, and a watch that interrupts
// an ffmpeg run on a cancel.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

#include "tvrl_renderd/capture.hpp"
#include "tvrl_renderd/ffmpeg.hpp"
#include "tvrl_renderd/render_request.hpp"

namespace tvrl_renderd::pipeline {

inline bool cancelled(const CancelCheck& cancel) { return cancel && cancel(); }

// While capturing: its screenshots and copies, made and to make.
struct CaptureCounts {
  std::uint64_t shots = 0;
  std::uint64_t shot_total = 0;
  std::uint64_t copies = 0;
  std::uint64_t copy_total = 0;
};

// Step reports for the caller: the step, its counts, the elapsed time and,
// once a second of the step has moved its count, the time left at its rate.
// Thread-safe.
class StepReporter {
 public:
  using Clock = std::chrono::steady_clock;
  explicit StepReporter(const StepProgress& steps) : steps_(steps), start_(Clock::now()) {}
  bool wanted() const { return static_cast<bool>(steps_); }
  // encoded / encode_total: the encoders' count beside a capture.
  void report(const char* step, std::uint64_t done, std::uint64_t total, std::uint64_t encoded = 0,
              std::uint64_t encode_total = 0, const CaptureCounts& capture = {});
  // A report of the join, which copies `bytes` of pieces.
  void report_join(std::uint64_t done, std::uint64_t total, std::uint64_t bytes);
  // The soundtrack encoded beside the capture and the encoders: the
  // milliseconds done (asked at each of their reports) and to do. Empty: none.
  void follow_sound(std::function<std::uint64_t()> encoded_ms, std::uint64_t total_ms);

 private:
  void send(const char* step, std::uint64_t done, std::uint64_t total, std::uint64_t encoded,
            std::uint64_t encode_total, const CaptureCounts& capture, std::uint64_t bytes);

  const StepProgress& steps_;
  Clock::time_point start_;
  std::mutex mu_;
  std::string step_;                      // guarded by mu_
  std::function<std::uint64_t()> sound_;  // guarded by mu_
  std::uint64_t sound_total_ = 0;         // guarded by mu_
  Clock::time_point step_start_;
  std::uint64_t step_done_ = 0;
};

// Calls tick at once, then every 250 ms on a thread of its own until it is destroyed.
class Ticker {
 public:
  explicit Ticker(std::function<void()> tick);
  Ticker(const Ticker&) = delete;
  Ticker& operator=(const Ticker&) = delete;
  ~Ticker();

 private:
  std::function<void()> tick_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool over_ = false;  // guarded by mu_
  std::thread thread_;
};

// Interrupts the encoder when the check turns true while it runs.
class CancelWatch {
 public:
  CancelWatch(const CancelCheck& cancel, ffmpeg::Ffmpeg& encoder);
  CancelWatch(const CancelWatch&) = delete;
  CancelWatch& operator=(const CancelWatch&) = delete;
  ~CancelWatch() { end(); }
  // Stops watching; true when the check fired.
  bool end();

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool over_ = false;   // guarded by mu_
  bool fired_ = false;  // written by the thread, read after join
  std::thread thread_;
};

}  // namespace tvrl_renderd::pipeline
