#include "tvrl_renderd/progress.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

namespace tvrl_renderd::progress {
namespace {

using namespace std::chrono_literals;
using Clock = ExportEstimate::Clock;
using pipeline::StepReport;

StepReport report(const char* step, std::uint64_t done, std::uint64_t total, std::uint64_t encoded = 0,
                  std::uint64_t encode_total = 0) {
  StepReport r;
  r.step = step;
  r.done = done;
  r.total = total;
  r.encoded = encoded;
  r.encode_total = encode_total;
  return r;
}

// One report of an export at a time since its start.
struct Event {
  std::chrono::milliseconds at;
  bool voicing;
  StepReport r;
  std::uint64_t voiced_frames = 0;
};

// A full export as a machine with few cores runs one: ten slides voiced in 10 s, a browser's
// start of 3 s, 900 frames captured at 12 a second while the encoders fall behind, 10 s of
// encoding after the capture, the join and the write.
std::vector<Event> full_export() {
  std::vector<Event> out;
  for (std::uint64_t i = 1; i <= 10; ++i) {
    out.push_back({std::chrono::milliseconds(1000 * i), true, report("voicing", i, 10), 90 * i});
  }
  const auto capture_start = 10250ms;
  for (int tick = 0; tick * 250 < 3000 + 75000; ++tick) {
    const auto at = capture_start + std::chrono::milliseconds(250 * tick);
    const int in_capture = tick * 250 - 3000;
    const std::uint64_t done = in_capture <= 0 ? 0 : static_cast<std::uint64_t>(in_capture) * 12 / 1000;
    const std::uint64_t captured = std::min<std::uint64_t>(done, 900);
    out.push_back({at, false, report("capturing", captured, 900, captured * 780 / 900, 900)});
  }
  const auto encode_start = capture_start + 78000ms;
  out.push_back({encode_start, false, report("capturing", 900, 900, 780, 900)});
  for (int tick = 0; tick <= 40; ++tick) {
    out.push_back({encode_start + std::chrono::milliseconds(250 * tick), false,
                   report("encoding", 780 + static_cast<std::uint64_t>(tick) * 3, 900)});
  }
  const auto join_start = encode_start + 10250ms;
  out.push_back({join_start, false, report("joining", 0, 60000)});
  out.push_back({join_start + 250ms, false, report("joining", 30000, 60000)});
  out.push_back({join_start + 500ms, false, report("joining", 60000, 60000)});
  out.push_back({join_start + 510ms, false, report("writing", 0, 4000000)});
  out.push_back({join_start + 550ms, false, report("writing", 4000000, 4000000)});
  return out;
}

TEST(ExportEstimate, TheShareNeverFallsAndIsOneOnceTheVideoIsWritten) {
  const auto start = Clock::now();
  ExportEstimate estimate(start);
  double last = 0;
  std::vector<Overall> seen;
  for (const Event& e : full_export()) {
    SCOPED_TRACE(e.r.step + " " + std::to_string(e.r.done) + " at " + std::to_string(e.at.count()));
    const Overall o = e.voicing ? estimate.voiced(e.r.done, e.r.total, e.voiced_frames, start + e.at)
                                : estimate.step(e.r, start + e.at);
    EXPECT_GE(o.share, last);
    EXPECT_LE(o.share, 1.0);
    last = o.share;
    seen.push_back(o);
  }
  EXPECT_EQ(seen.back(), (Overall{1.0, 0}));
  // Before the last report work remained: never "nothing left", and below 1.
  for (std::size_t i = 0; i + 1 < seen.size(); ++i) {
    EXPECT_LT(seen[i].share, 1.0);
    if (seen[i].remaining_ms) {
      EXPECT_GT(*seen[i].remaining_ms, 0u);
    }
  }
  EXPECT_EQ(estimate.finished(), (Overall{1.0, 0}));
}

TEST(ExportEstimate, TheTimeLeftIsTheWholeExportsOnceTheCaptureHasAPace) {
  const auto start = Clock::now();
  ExportEstimate estimate(start);
  const std::vector<Event> events = full_export();
  const auto end = events.back().at;
  for (const Event& e : events) {
    SCOPED_TRACE(e.r.step + " " + std::to_string(e.r.done) + " at " + std::to_string(e.at.count()));
    const Overall o = e.voicing ? estimate.voiced(e.r.done, e.r.total, e.voiced_frames, start + e.at)
                                : estimate.step(e.r, start + e.at);
    const double truly_left = static_cast<double>((end - e.at).count());
    // Voicing cannot tell the render's pace: no time then, rather than one of the voicing alone.
    if (e.voicing) {
      EXPECT_FALSE(o.remaining_ms);
      continue;
    }
    // From a quarter of the export on, the estimate is within half and twice the time left.
    if (e.at >= end / 4 && e.r.step != "writing") {
      ASSERT_TRUE(o.remaining_ms);
      EXPECT_GE(static_cast<double>(*o.remaining_ms), 0.5 * truly_left);
      EXPECT_LE(static_cast<double>(*o.remaining_ms), 2.0 * std::max(truly_left, 1000.0));
    }
  }
}

TEST(ExportEstimate, AnUnchangedExportThatOnlyWritesEndsAtOne) {
  const auto start = Clock::now();
  ExportEstimate estimate(start);
  const Overall voiced = estimate.voiced(2, 2, 180, start + 100ms);
  EXPECT_GT(voiced.share, 0.0);
  EXPECT_LT(voiced.share, 0.5) << "the render to come weighs more than a quick voicing";
  const Overall part = estimate.step(report("writing", 1 << 20, 4 << 20), start + 150ms);
  EXPECT_GE(part.share, voiced.share);
  EXPECT_LT(part.share, 1.0);
  EXPECT_EQ(estimate.step(report("writing", 4 << 20, 4 << 20), start + 160ms), (Overall{1.0, 0}));
}

}  // namespace
}  // namespace tvrl_renderd::progress
