/*
 * Drives a progress Tracker with a hand-moved clock and checks the reports it hands to its
 * callback. Each test advances the clock, emits a file's byte count, then reads the newest
 * collected report, so timing is exact and nothing sleeps. Covered are the throttling of reports,
 * the smoothed speed with the remaining time derived from it, and a byte count above the total.
 */
#include <gtest/gtest.h>

#include <cmath>

#include "tvrl_models/progress.hpp"

namespace {
using namespace std::chrono_literals;
using tvrl_models::Phase;
using tvrl_models::Progress;
using tvrl_models::store::Tracker;
using Time = std::chrono::steady_clock::time_point;

class TrackerTest : public ::testing::Test {
 protected:
  Time now_{};
  std::vector<Progress> got_;
  // Both callbacks capture this, so now_ and got_ are declared first: they exist before the
  // tracker and outlive it.
  Tracker tracker_{"kokoro", 10000, [this](const Progress& p) { got_.push_back(p); },
                   [this] { return now_; }};
};

TEST_F(TrackerTest, ThrottlesUnlessForced) {
  tracker_.emit("a", 5000, Phase::Downloading, 100, false);  // first: never throttled
  now_ += 100ms;
  tracker_.emit("a", 5000, Phase::Downloading, 200, false);  // 100 ms later: dropped
  ASSERT_EQ(got_.size(), 1u);
  now_ += 10ms;
  tracker_.emit("a", 5000, Phase::Downloading, 300, true);  // forced
  ASSERT_EQ(got_.size(), 2u);
  // The interval runs from the forced report, not the first one: 199 ms after it is still dropped,
  // 200 ms passes.
  now_ += 199ms;
  tracker_.emit("a", 5000, Phase::Downloading, 400, false);
  EXPECT_EQ(got_.size(), 2u);
  now_ += 1ms;
  tracker_.emit("a", 5000, Phase::Downloading, 500, false);
  EXPECT_EQ(got_.size(), 3u);
}

TEST_F(TrackerTest, SmoothsSpeedAndEta) {
  struct Step {
    std::chrono::milliseconds after;
    Phase phase;
    std::uint64_t file_done;
    double speed;
    std::optional<double> eta;
  };
  // total 10000; base 0 for file a, then 4000 for file b.
  const Step steps[] = {
      {0ms, Phase::Downloading, 0, 0, std::nullopt},             // first report: no measurement
      {500ms, Phase::Downloading, 1000, 2000, 4.5},               // first rate taken as is
      {500ms, Phase::Downloading, 2000, 0.3 * 2000 + 0.7 * 2000, 4.0},
      {1000ms, Phase::Downloading, 4000, 0.3 * 2000 + 0.7 * 2000, 3.0},
      {250ms, Phase::Downloading, 4000, 0.7 * 2000, 6000 / 1400.0},  // rate 0 smooths down
  };
  // Every later step waits at least 200 ms, so none is throttled although force is false.
  for (const Step& s : steps) {
    now_ += s.after;
    tracker_.emit("a", 4000, s.phase, s.file_done, false);
    ASSERT_FALSE(got_.empty());
    const Progress& p = got_.back();
    SCOPED_TRACE(p.done);
    EXPECT_EQ(p.pack_id, "kokoro");
    EXPECT_EQ(p.total, 10000u);
    EXPECT_EQ(p.file_total, 4000u);
    EXPECT_DOUBLE_EQ(p.speed, s.speed);
    ASSERT_EQ(p.eta.has_value(), s.eta.has_value());
    if (s.eta) {
      EXPECT_DOUBLE_EQ(*p.eta, *s.eta);
    }
  }
  // Checking reports carry no speed and move the last done without measuring.
  tracker_.base = 4000;
  // Were this check not to reset the measuring point, the next rate would be 4000 bytes over 11 s
  // instead of 1000 over 1 s.
  now_ += 10s;
  tracker_.emit("b", 6000, Phase::Checking, 3000, false);
  EXPECT_EQ(got_.back().done, 7000u);
  EXPECT_EQ(got_.back().speed, 0);
  EXPECT_EQ(got_.back().eta, std::nullopt);
  // The speed carried over: 1000 bytes in 1 s after the check.
  now_ += 1s;
  tracker_.emit("b", 6000, Phase::Downloading, 4000, false);
  EXPECT_DOUBLE_EQ(got_.back().speed, 0.3 * 1000 + 0.7 * 1400);
  // Done is base 4000 + 4000 = 8000, leaving 2000 of 10000 bytes at 1280 bytes per second.
  EXPECT_DOUBLE_EQ(*got_.back().eta, 2000 / (0.3 * 1000 + 0.7 * 1400));
  EXPECT_DOUBLE_EQ(tracker_.speed(), got_.back().speed);
}

TEST_F(TrackerTest, DoneBeyondTotalGivesZeroEta) {
  tracker_.emit("a", 20000, Phase::Downloading, 0, false);
  now_ += 1s;
  tracker_.emit("a", 20000, Phase::Downloading, 12000, true);
  // 12000 of 10000 bytes leaves a remainder below zero; the estimate must be present and zero, not
  // negative or wrapped.
  EXPECT_EQ(got_.back().eta, 0.0);
  EXPECT_EQ(tvrl_models::phase_name(Phase::Installing), "installing");
}

}  // namespace
