// Progress of a pack download: the report record and the throttling, smoothing tracker.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace tvrl_models {

enum class Phase { Checking, Downloading, Installing };

// "checking", "downloading", "installing".
std::string_view phase_name(Phase phase);

// One progress report; passed by reference to the callback and not kept.
struct Progress {
  std::string pack_id;
  std::string file;
  Phase phase = Phase::Checking;
  std::uint64_t done = 0;        // bytes of the pack handled so far
  std::uint64_t total = 0;       // the pack's total size
  std::uint64_t file_done = 0;   // bytes of this file hashed or held in its .part
  std::uint64_t file_total = 0;  // the file's manifest size
  double speed = 0;              // smoothed bytes per second (Downloading only; 0 when unknown)
  std::optional<double> eta;     // seconds left (Downloading with a speed only)
};

namespace store {

// Owned by one pack download and handed to each file download; one thread.
class Tracker {
 public:
  using Clock = std::function<std::chrono::steady_clock::time_point()>;
  using Callback = std::function<void(const Progress&)>;

  // The steady clock unless another is given.
  Tracker(std::string pack_id, std::uint64_t total, Callback callback, Clock clock = {});

  // Reports through the callback: at most one report per 200 ms unless forced
  // (the first is never throttled); Downloading reports measure and smooth the speed.
  void emit(std::string_view file, std::uint64_t file_total, Phase phase, std::uint64_t file_done,
            bool forced);

  // Sum of the sizes of the files finished in this pack download.
  std::uint64_t base = 0;
  const std::string& pack_id() const { return pack_id_; }
  std::uint64_t total() const { return total_; }
  double speed() const { return speed_; }

 private:
  std::string pack_id_;
  std::uint64_t total_;
  Callback callback_;
  Clock clock_;
  std::optional<std::chrono::steady_clock::time_point> last_time_;
  std::uint64_t last_done_ = 0;
  double speed_ = 0;
};

}  // namespace store
}  // namespace tvrl_models
