/*
 * Splits a capture's frames into runs once, in the constructor, then deals those runs out under
 * one mutex. A run taken with claim must end in exactly one call of give_back or finished, because
 * each of them lowers held_ and drained waits for it to reach zero.
 */
#include "shot_list.hpp"

namespace tvrl_renderd::pipeline {

ShotList::ShotList(std::vector<std::uint32_t> frames, std::vector<std::string> keys, const Kept& kept)
    : frames_(std::move(frames)), keys_(std::move(keys)) {
  for (std::size_t i = 0; i < frames_.size(); ++i) {
    const std::uint32_t f = frames_[i];
    const bool after_own = i > 0 && frames_[i - 1] + 1 == f;
    // With frames 4, 5, 6, 9 and keys a, a, b, b, frame 5 joins the run of 4, 6 opens a run for
    // its new key, and 9 opens another because 8 is not listed. A kept check is asked only for 4
    // and 9, about frames 3 and 8.
    if (after_own && keys_[i - 1] == keys_[i]) {
      ++runs_.back().count;
      continue;
    }
    const bool copies_kept = !after_own && f > 0 && kept && kept(f - 1, keys_[i]);
    runs_.push_back(Run{static_cast<std::uint32_t>(i), 1, !copies_kept});
    if (!copies_kept) ++shots_;
  }
  unclaimed_shots_ = shots_;
}

std::optional<ShotList::Run> ShotList::claim() {
  std::lock_guard<std::mutex> lock(mu_);
  std::optional<Run> out;
  if (!returned_.empty()) {
    out = returned_.back();
    returned_.pop_back();
  } else if (next_ < runs_.size()) {
    out = runs_[next_++];
  }
  if (!out) return out;
  ++held_;
  if (out->shot) --unclaimed_shots_;
  return out;
}

void ShotList::give_back(const Run& run) {
  std::lock_guard<std::mutex> lock(mu_);
  returned_.push_back(run);
  --held_;
  if (run.shot) ++unclaimed_shots_;
}

void ShotList::finished(const Run&) {
  std::lock_guard<std::mutex> lock(mu_);
  --held_;
}

bool ShotList::drained() const {
  std::lock_guard<std::mutex> lock(mu_);
  return next_ >= runs_.size() && returned_.empty() && held_ == 0;
}

std::uint32_t ShotList::unclaimed_shots() const {
  std::lock_guard<std::mutex> lock(mu_);
  return unclaimed_shots_;
}

}  // namespace tvrl_renderd::pipeline
