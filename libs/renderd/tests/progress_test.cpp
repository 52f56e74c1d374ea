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

// An export of 760 frames as three browsers capture it on many cores: frames in bursts, the
// encoders waiting for each piece's frames in order and then catching up at their own pace.
std::vector<Event> bursty_export() {
  std::vector<Event> out;
  out.push_back({638ms, true, report("voicing", 1, 2), 380});
  out.push_back({700ms, true, report("voicing", 2, 2), 760});
  // Time, frames captured, frames encoded.
  const std::uint64_t capture[][3] = {
      {1164, 0, 0},     {1915, 0, 0},     {2670, 6, 0},      {3421, 95, 0},     {4171, 348, 30},
      {4922, 372, 70},  {5674, 378, 110}, {6427, 385, 160},  {7187, 392, 200},  {8110, 579, 350},
      {8863, 743, 420}, {9634, 748, 450}, {10391, 753, 470}, {11144, 759, 490},
  };
  for (const auto& c : capture) {
    out.push_back({std::chrono::milliseconds(c[0]), false, report("capturing", c[1], 760, c[2], 760)});
  }
  const std::uint64_t encode[][2] = {{11400, 760}, {11646, 506}, {12415, 606}, {13166, 657}, {13922, 751}};
  for (const auto& e : encode) {
    if (e[1] == 760) {
      out.push_back({std::chrono::milliseconds(e[0]), false, report("capturing", 760, 760, 500, 760)});
    } else {
      out.push_back({std::chrono::milliseconds(e[0]), false, report("encoding", e[1], 760)});
    }
  }
  out.push_back({14000ms, false, report("encoding", 760, 760)});
  out.push_back({14100ms, false, report("joining", 0, 50666)});
  out.push_back({14288ms, false, report("joining", 50666, 50666)});
  out.push_back({14300ms, false, report("writing", 0, 3000000)});
  out.push_back({14330ms, false, report("writing", 3000000, 3000000)});
  return out;
}

// An export of 760 frames on a busy machine: the browsers hold the encoders to a third of the pace
// they reach once the capture is over, when they encode half the video in five seconds.
std::vector<Event> starved_export() {
  std::vector<Event> out;
  out.push_back({848ms, true, report("voicing", 1, 2), 380});
  out.push_back({1089ms, true, report("voicing", 2, 2), 760});
  for (int ms = 1436; ms < 12700; ms += 250) {
    const std::uint64_t captured = ms < 1900 ? 0 : std::min<std::uint64_t>(759, (ms - 1900) * 70 / 1000);
    std::uint64_t encoded = 0;
    if (ms >= 10400) {
      encoded = 165 + static_cast<std::uint64_t>(ms - 10400) * 100 / 1000;
    } else if (ms >= 3500) {
      encoded = static_cast<std::uint64_t>(ms - 3500) * 24 / 1000;
    }
    out.push_back({std::chrono::milliseconds(ms), false, report("capturing", captured, 760, encoded, 760)});
  }
  out.push_back({12768ms, false, report("capturing", 760, 760, 394, 760)});
  for (int ms = 12913; ms < 17833; ms += 250) {
    out.push_back({std::chrono::milliseconds(ms), false,
                   report("encoding", 394 + static_cast<std::uint64_t>(ms - 12913) * 75 / 1000, 760)});
  }
  out.push_back({17833ms, false, report("encoding", 760, 760)});
  out.push_back({17878ms, false, report("joining", 25333, 50666)});
  out.push_back({18195ms, false, report("joining", 50666, 50666)});
  out.push_back({18197ms, false, report("writing", 0, 840353)});
  out.push_back({18201ms, false, report("writing", 840353, 840353)});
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
  const struct {
    const char* name;
    std::vector<Event> events;
  } exports[] = {{"encoders falling behind", full_export()},
                 {"bursts of frames", bursty_export()},
                 {"encoders held back by the browsers", starved_export()}};
  for (const auto& x : exports) {
    SCOPED_TRACE(x.name);
    const auto start = Clock::now();
    ExportEstimate estimate(start);
    const auto end = x.events.back().at;
    bool told = false;
    for (const Event& e : x.events) {
      SCOPED_TRACE(e.r.step + " " + std::to_string(e.r.done) + " at " + std::to_string(e.at.count()));
      const Overall o = e.voicing ? estimate.voiced(e.r.done, e.r.total, e.voiced_frames, start + e.at)
                                  : estimate.step(e.r, start + e.at);
      const double truly_left = static_cast<double>((end - e.at).count());
      // Voicing cannot tell the render's pace: no time then, rather than the voicing's alone.
      if (e.voicing) {
        EXPECT_FALSE(o.remaining_ms);
        continue;
      }
      if (e.r.step == "writing") continue;
      // Once told, never wildly off; from half of the export on, within half and twice the time
      // left (a second at least). From a quarter on it is told.
      const double slack = e.at >= end / 2 ? 2.0 : 4.0;
      if (o.remaining_ms) {
        told = true;
        EXPECT_GE(static_cast<double>(*o.remaining_ms), truly_left / slack);
        EXPECT_LE(static_cast<double>(*o.remaining_ms), slack * std::max(truly_left, 1000.0));
      }
      if (e.at >= end / 4) {
        EXPECT_TRUE(o.remaining_ms);
      }
    }
    EXPECT_TRUE(told);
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
