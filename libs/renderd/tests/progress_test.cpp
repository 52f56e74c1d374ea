#include "tvrl_renderd/progress.hpp"

#include <gtest/gtest.h>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <fstream>
#include <sstream>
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

// Real exports' reports with their times, recorded by bench_desktop_export_edit (see
// fixtures/README.md): a 10-slide deck's full export, then a one-slide edit's, on 4 idle cores and
// on 4 cores shared with 4 busy loops. The edit's estimate starts from the paces the full export
// measured, as the application's next export does.
const char* const kLoads[] = {"idle", "busy4"};

std::vector<Report> recorded(const std::string& name) {
  std::ifstream in("fixtures/" + name + ".jsonl");
  std::stringstream text;
  text << in.rdbuf();
  auto reports = read_trace(text.str());
  EXPECT_TRUE(in && reports && !reports->empty()) << "fixtures/" << name << ".jsonl";
  return reports.value_or(std::vector<Report>{});
}

struct Replayed {
  std::string name;
  std::vector<Report> reports;
  std::vector<Overall> told;  // one a report
};

// The full export and then the edit of each load, each through its own estimate.
std::vector<Replayed> replayed() {
  std::vector<Replayed> out;
  for (const char* load : kLoads) {
    Paces known;
    for (const char* kind : {"full10-", "edit10-"}) {
      Replayed r{kind + std::string(load), {}, {}};
      r.reports = recorded(r.name);
      ExportEstimate estimate(Clock::now(), known);
      for (const Report& report : r.reports) r.told.push_back(estimate.take(report));
      known = estimate.paces();
      out.push_back(std::move(r));
    }
  }
  return out;
}

TEST(ExportEstimate, RecordedExportsAreToldTheirTimeLeftFromAQuarterOn) {
  for (const Replayed& run : replayed()) {
    SCOPED_TRACE(run.name);
    ASSERT_FALSE(run.reports.empty());
    const double end = static_cast<double>(run.reports.back().at_ms);
    for (std::size_t i = 0; i < run.reports.size(); ++i) {
      const Report& r = run.reports[i];
      const Overall& o = run.told[i];
      if (i + 1 == run.reports.size()) {
        EXPECT_EQ(o, (Overall{1.0, 0}));
        continue;
      }
      // Voicing cannot tell the render's pace: no time then, rather than the voicing's alone.
      if (r.step.step == "voicing") {
        EXPECT_FALSE(o.remaining_ms) << trace_line(r);
        continue;
      }
      if (o.remaining_ms) {
        EXPECT_GT(*o.remaining_ms, 0u) << trace_line(r);
      }
      const double at = static_cast<double>(r.at_ms);
      if (at < end / 4) continue;
      SCOPED_TRACE(trace_line(r));
      // Within two thirds and one and a half times the time really left, or near the end
      // within a tenth of the export's time of it.
      ASSERT_TRUE(o.remaining_ms) << "no time told past a quarter of the export";
      const double left = end - at;
      const double told = static_cast<double>(*o.remaining_ms);
      const bool near = std::fabs(told - left) <= end / 10;
      EXPECT_TRUE(near || (told >= 0.67 * left && told <= 1.5 * left))
          << told << " ms told with " << left << " ms left of " << end;
    }
  }
}

TEST(ExportEstimate, RecordedSharesMoveOverEverySecondOfCapture) {
  for (const Replayed& run : replayed()) {
    SCOPED_TRACE(run.name);
    ASSERT_FALSE(run.reports.empty());
    struct Seen {
      std::uint64_t at_ms;
      std::uint64_t frames;
      double share;
    };
    std::vector<Seen> capture;
    double last = 0;
    for (std::size_t i = 0; i < run.reports.size(); ++i) {
      const Report& r = run.reports[i];
      const Overall& o = run.told[i];
      EXPECT_GE(o.share, last) << trace_line(r);
      EXPECT_EQ(o.share == 1.0, i + 1 == run.reports.size()) << trace_line(r);
      last = o.share;
      if (r.step.step == "capturing") capture.push_back({r.at_ms, r.step.done, o.share});
    }
    // From each report, the first one a second later or more: frames captured between them
    // moved the share.
    std::size_t later = 0;
    for (std::size_t i = 0; i < capture.size(); ++i) {
      while (later < capture.size() && capture[later].at_ms < capture[i].at_ms + 1000) ++later;
      if (later == capture.size()) break;
      if (capture[later].frames == capture[i].frames) continue;
      EXPECT_GT(capture[later].share, capture[i].share)
          << "the share stood at " << capture[i].share << " from " << capture[i].at_ms << " ms to "
          << capture[later].at_ms << " ms while frames " << capture[i].frames << " to "
          << capture[later].frames << " were captured";
    }
  }
}

// A step that ran to its end gives its own pace for the next export; one that did not run (an
// unchanged export only writes) keeps the pace it was given.
TEST(ExportEstimate, AFinishedExportHandsOnThePacesItMeasured) {
  const Paces given{40.0, 3.0, 2.0};
  {
    ExportEstimate estimate(Clock::now(), given);
    for (const Report& r : recorded("full10-idle")) estimate.take(r);
    const Paces measured = estimate.paces();
    ASSERT_TRUE(measured.shot_ms && measured.encode_ms && measured.join_ms);
    EXPECT_NE(*measured.shot_ms, *given.shot_ms);
    EXPECT_NE(*measured.encode_ms, *given.encode_ms);
    EXPECT_NE(*measured.join_ms, *given.join_ms);
    EXPECT_GT(*measured.shot_ms, 0.0);
    EXPECT_GT(*measured.encode_ms, 0.0);
    EXPECT_GT(*measured.join_ms, 0.0);
  }
  {
    const auto start = Clock::now();
    ExportEstimate estimate(start, given);
    estimate.voiced(2, 2, 180, start + 100ms);
    estimate.step(report("writing", 1 << 20, 4 << 20), start + 150ms);
    estimate.step(report("writing", 4 << 20, 4 << 20), start + 160ms);
    EXPECT_EQ(estimate.paces(), given);
  }
  EXPECT_EQ(ExportEstimate().paces(), Paces{});
}

TEST(ExportTrace, ReportsReadBackAndOtherLinesAreRefused) {
  Report voicing{120, report("voicing", 3, 10), 270};
  Report capturing{2500, report("capturing", 40, 900, 12, 900), 0};
  capturing.step.shots = 9;
  capturing.step.shot_total = 200;
  capturing.step.copies = 31;
  capturing.step.copy_total = 700;
  EXPECT_EQ(trace_line(voicing), R"({"at_ms":120,"step":"voicing","done":3,"total":10,"frames":270})");
  const std::string text = trace_line(voicing) + "\n\n" + trace_line(capturing) + "\r\n";
  EXPECT_EQ(read_trace(text), (std::vector<Report>{voicing, capturing}));
  EXPECT_EQ(read_trace(""), std::vector<Report>{});

  const struct {
    const char* what;
    const char* line;
  } refused[] = {
      {"no step", R"({"at_ms":1,"done":0,"total":1})"},
      {"an unknown key", R"({"at_ms":1,"step":"joining","done":0,"total":1,"speed":2})"},
      {"a negative count", R"({"at_ms":1,"step":"joining","done":-1,"total":1})"},
      {"a fraction", R"({"at_ms":1.5,"step":"joining","done":0,"total":1})"},
      {"a step that is no text", R"({"at_ms":1,"step":3,"done":0,"total":1})"},
      {"not an object", R"([1,2])"},
      {"not JSON", R"({"at_ms":1,)"},
  };
  for (const auto& c : refused) {
    SCOPED_TRACE(c.what);
    EXPECT_FALSE(read_trace(trace_line(voicing) + "\n" + c.line + "\n"));
  }
}

}  // namespace
}  // namespace tvrl_renderd::progress
