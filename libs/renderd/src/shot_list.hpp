// Which frames of a capture take a screenshot and which copy the frame before
// them, from the frames' render keys: frame f copies frame f-1 when their
// keys are equal and f-1 is a frame of this capture or a kept frame whose key
// reads equal (and whose JPEG can be used); every other frame is a
// screenshot. The work is dealt out in runs, each opening with a screenshot
// or a copy of a kept frame and going on with the frames that copy the one
// before them; browsers claim one run at a time, so every browser takes its
// share of the screenshots and one added during the capture takes work at
// once. Thread-safe.
#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace tvrl_renderd::pipeline {

class ShotList {
 public:
  struct Run {
    std::uint32_t first = 0;  // index in frames() of the run's first frame
    std::uint32_t count = 0;  // its frames, each copying the one before
    bool shot = true;         // the first is a screenshot; else a copy of the kept frame before it
    bool operator==(const Run&) const = default;
  };
  // Whether frame f is a kept frame with this key that a copy can take.
  using Kept = std::function<bool(std::uint32_t frame, const std::string& key)>;

  // frames: ascending; keys: one per frame.
  ShotList(std::vector<std::uint32_t> frames, std::vector<std::string> keys, const Kept& kept);
  ShotList(const ShotList&) = delete;
  ShotList& operator=(const ShotList&) = delete;

  const std::vector<std::uint32_t>& frames() const { return frames_; }
  const std::vector<std::string>& keys() const { return keys_; }
  const std::vector<Run>& runs() const { return runs_; }
  std::uint32_t shots() const { return shots_; }
  std::uint32_t copies() const { return static_cast<std::uint32_t>(frames_.size()) - shots_; }

  // The next run to make, a run given back first; none while every run is
  // claimed.
  std::optional<Run> claim();
  // A claimed run of which nothing was stored, to be claimed again.
  void give_back(const Run& run);
  // A claimed run is made.
  void finished(const Run& run);
  // Every run is made: none is left to claim and none is held.
  bool drained() const;
  // Screenshots of the runs not claimed.
  std::uint32_t unclaimed_shots() const;

 private:
  std::vector<std::uint32_t> frames_;
  std::vector<std::string> keys_;
  std::vector<Run> runs_;
  std::uint32_t shots_ = 0;
  mutable std::mutex mu_;
  std::size_t next_ = 0;             // guarded by mu_
  std::vector<Run> returned_;        // guarded by mu_
  std::uint32_t unclaimed_shots_ = 0;  // guarded by mu_
  std::size_t held_ = 0;             // claimed, not finished nor given back; guarded by mu_
};

}  // namespace tvrl_renderd::pipeline
