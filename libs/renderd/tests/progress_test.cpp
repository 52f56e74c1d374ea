#include "tvrl_renderd/progress.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "tvrl_base/fs.hpp"

namespace tvrl_renderd::progress {
namespace {

namespace fs = std::filesystem;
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
// fixtures/README.md), replayed in the order they ran on one machine: each export's estimate
// starts from the paces the export before it measured, the first from default costs. "restart"
// between two exports: the paces go through the file kept for the next run, as the first export
// after the application starts reads them.
const struct {
  const char* what;
  std::vector<std::string> exports;
} kRuns[] = {
    {"4 idle cores", {"full10-idle", "edit10-idle"}},
    {"4 cores beside 4 busy loops", {"full10-busy4", "edit10-busy4"}},
    {"3 cores beside 4 busy loops after an export on idle cores",
     {"full10-idle", "full10-busy4-cores3", "edit10-busy4-cores3"}},
    {"beside busy loops that outrank the application", {"full10-outranked4", "edit10-outranked4"}},
    {"the same after an export on idle cores", {"full10-idle", "full10-outranked4", "edit10-outranked4"}},
    {"the first edit after a start", {"full10-fresh", "restart", "edit10-fresh"}},
    {"30 slides on idle cores", {"full30-idle", "edit30-idle"}},
    {"30 slides beside 4 busy loops", {"full30-busy4", "edit30-busy4"}},
};

std::vector<Report> recorded(const std::string& name) {
  std::ifstream in("fixtures/" + name + ".jsonl");
  std::stringstream text;
  text << in.rdbuf();
  auto reports = read_trace(text.str());
  EXPECT_TRUE(in && reports && !reports->empty()) << "fixtures/" << name << ".jsonl";
  return reports.value_or(std::vector<Report>{});
}

struct Replayed {
  std::string name;  // the run and the export
  std::vector<Report> reports;
  std::vector<Overall> told;  // one a report
};

// Every export of every run, each through its own estimate.
std::vector<Replayed> replayed() {
  auto dir = tvrl_base::TempDir::create("tvrl-replay-");
  EXPECT_TRUE(dir);
  if (!dir) return {};
  const fs::path kept = dir->path() / "paces.json";
  std::vector<Replayed> out;
  for (const auto& run : kRuns) {
    Paces known;
    for (const std::string& name : run.exports) {
      if (name == "restart") {
        EXPECT_TRUE(write_paces(kept, known));
        known = read_paces(kept);
        continue;
      }
      Replayed r{std::string(run.what) + ": " + name, recorded(name), {}};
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

// The share never falls, is 1 only once the video is written, rises over every second in which
// a step's count moved, and stands at 99 % (as the bar shows it) only in the export's last second
// or its last fiftieth (99 % is a share's last hundredth, told a little short).
TEST(ExportEstimate, RecordedSharesMoveWhileWorkGoesOn) {
  for (const Replayed& run : replayed()) {
    SCOPED_TRACE(run.name);
    ASSERT_FALSE(run.reports.empty());
    const std::uint64_t end = run.reports.back().at_ms;
    double last = 0;
    for (std::size_t i = 0; i < run.reports.size(); ++i) {
      const Report& r = run.reports[i];
      const Overall& o = run.told[i];
      EXPECT_GE(o.share, last) << trace_line(r);
      EXPECT_EQ(o.share == 1.0, i + 1 == run.reports.size()) << trace_line(r);
      if (r.at_ms + std::max<std::uint64_t>(1000, end / 50) < end) {
        EXPECT_LT(o.share, 0.99) << trace_line(r) << ": at 99 % " << end - r.at_ms << " ms before the end";
      }
      last = o.share;
    }
    // From each render report below 99 %, the first one a second later or more: work done between
    // them moved the share.
    const auto counts = [](const Report& r) {
      const pipeline::StepReport& s = r.step;
      return std::vector<std::uint64_t>{s.done, s.encoded, s.shots, s.copies, s.sound};
    };
    std::size_t later = 0;
    for (std::size_t i = 0; i < run.reports.size(); ++i) {
      const Report& r = run.reports[i];
      if (r.step.step == "voicing" || run.told[i].share >= 0.99) continue;
      while (later < run.reports.size() && run.reports[later].at_ms < r.at_ms + 1000) ++later;
      if (later == run.reports.size()) break;
      const Report& next = run.reports[later];
      if (next.step.step == r.step.step && counts(next) == counts(r)) continue;
      EXPECT_GT(run.told[later].share, run.told[i].share)
          << "the share stood at " << run.told[i].share << " from " << trace_line(r) << " to "
          << trace_line(next);
    }
  }
}

// A step that ran to its end gives its own pace for the next export; one that did not run (an
// unchanged export only writes) keeps the pace it was given.
TEST(ExportEstimate, AFinishedExportHandsOnThePacesItMeasured) {
  const Paces given{40.0, 3.0, 2.0, 200.0};
  {
    ExportEstimate estimate(Clock::now(), given);
    for (const Report& r : recorded("full10-idle")) estimate.take(r);
    const Paces measured = estimate.paces();
    ASSERT_TRUE(measured.shot_ms && measured.encode_ms && measured.join_mb_ms);
    EXPECT_NE(*measured.shot_ms, *given.shot_ms);
    EXPECT_NE(*measured.encode_ms, *given.encode_ms);
    EXPECT_NE(*measured.join_mb_ms, *given.join_mb_ms);
    EXPECT_GT(*measured.shot_ms, 0.0);
    EXPECT_GT(*measured.encode_ms, 0.0);
    EXPECT_GT(*measured.join_mb_ms, 0.0);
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

// The paces kept for the next run: written and read back; a file that cannot be the one written
// reads as none, and a value no export could have measured is left out.
TEST(KeptPaces, ReadBackAndOnlyWhatAnExportCouldHaveMeasured) {
  auto dir = tvrl_base::TempDir::create("tvrl-paces-");
  ASSERT_TRUE(dir);
  const fs::path file = dir->path() / "data" / "renders" / "paces.json";
  for (const Paces& p :
       {Paces{44.5, 3.25, 4.0, 150.0}, Paces{std::nullopt, 6.0, std::nullopt, 90.5}, Paces{}}) {
    ASSERT_TRUE(write_paces(file, p));
    EXPECT_EQ(read_paces(file), p);
  }

  const auto written = [&](const std::string& text) {
    fs::remove(file);
    EXPECT_TRUE(tvrl_base::write_file_atomic(file, text));
    return read_paces(file);
  };
  const struct {
    const char* what;
    std::string text;
    Paces read;
  } values[] = {
      {"each kept",
       R"({"shot_ms":50,"encode_ms":4.5,"join_ms":3,"join_mb_ms":120})",
       {50.0, 4.5, 3.0, 120.0}},
      {"an unknown key beside them", R"({"shot_ms":50,"speed":2})", {50.0, {}, {}, {}}},
      {"negative", R"({"shot_ms":-50,"encode_ms":4})", {{}, 4.0, {}, {}}},
      {"zero", R"({"shot_ms":0,"encode_ms":4})", {{}, 4.0, {}, {}}},
      {"beyond its bound",
       R"({"shot_ms":60001,"encode_ms":10001,"join_ms":1e300,"join_mb_ms":4})",
       {{}, {}, {}, 4.0}},
      {"no number", R"({"shot_ms":"50","encode_ms":null,"join_ms":true,"join_mb_ms":[1]})", {}},
      {"a key given twice", R"({"shot_ms":50,"shot_ms":40})", {}},
      {"no object", R"([50, 4])", {}},
      {"no JSON", R"({"shot_ms":50,)", {}},
      {"larger than 4 KiB", R"({"shot_ms":50})" + std::string(4096, ' '), {}},
  };
  for (const auto& c : values) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(written(c.text), c.read);
  }

  // Only the file itself: none through a link, none for a folder or a FIFO, none when missing.
  const fs::path real = dir->path() / "real.json";
  ASSERT_TRUE(write_paces(real, Paces{50.0, 4.0, 3.0, 120.0}));
  fs::remove(file);
  fs::create_symlink(real, file);
  EXPECT_EQ(read_paces(file), Paces{});
  fs::remove(file);
  fs::create_directory(file);
  EXPECT_EQ(read_paces(file), Paces{});
  fs::remove(file);
  ASSERT_EQ(::mkfifo(file.c_str(), 0600), 0);
  EXPECT_EQ(read_paces(file), Paces{});
  fs::remove(file);
  EXPECT_EQ(read_paces(file), Paces{});
  EXPECT_EQ(read_paces({}), Paces{});
}

TEST(ExportTrace, ReportsReadBackAndOtherLinesAreRefused) {
  Report voicing{120, report("voicing", 3, 10), 270};
  Report capturing{2500, report("capturing", 40, 900, 12, 900), 0};
  capturing.step.shots = 9;
  capturing.step.shot_total = 200;
  capturing.step.copies = 31;
  capturing.step.copy_total = 700;
  capturing.step.sound = 4000;
  capturing.step.sound_total = 30000;
  Report joining{9000, report("joining", 30000, 60000), 0};
  joining.step.bytes = 4 << 20;
  EXPECT_EQ(trace_line(voicing), R"({"at_ms":120,"step":"voicing","done":3,"total":10,"frames":270})");
  EXPECT_EQ(trace_line(joining),
            R"({"at_ms":9000,"step":"joining","done":30000,"total":60000,"bytes":4194304})");
  const std::string text =
      trace_line(voicing) + "\n\n" + trace_line(capturing) + "\r\n" + trace_line(joining) + "\n";
  EXPECT_EQ(read_trace(text), (std::vector<Report>{voicing, capturing, joining}));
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
