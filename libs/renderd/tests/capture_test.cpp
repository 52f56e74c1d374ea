#include <sys/stat.h>
#include <turbojpeg.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <bit>
#include <condition_variable>
#include <filesystem>
#include <map>
#include <mutex>
#include <set>
#include <sstream>
#include <thread>

#include "tvrl_base/fs.hpp"
#include "tvrl_renderd/capture.hpp"

#include "../src/capture_admission.hpp"
#include "../src/capture_state.hpp"
#include "support/media.hpp"

namespace tvrl_renderd::pipeline {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// What the scripted browsers did, across all workers.
struct Script {
  // Render key of the instant; by default every frame differs.
  std::function<std::string(std::uint32_t ms)> key = [](std::uint32_t ms) { return "k" + std::to_string(ms); };
  // The key a paint returns, when it is not the one the keys gave.
  std::function<std::string(std::uint32_t ms)> painted_key;
  // Time a browser spends painting a frame, by browser launch order.
  std::function<std::chrono::microseconds(unsigned browser, std::uint32_t ms)> cost =
      [](unsigned, std::uint32_t) { return std::chrono::microseconds(0); };
  std::function<Result<void, RenderError>(unsigned browser)> open = [](unsigned) {
    return Result<void, RenderError>();
  };
  std::function<std::optional<RenderError>(unsigned browser, std::uint32_t ms)> fail_at =
      [](unsigned, std::uint32_t) { return std::optional<RenderError>(); };
  std::function<std::optional<RenderError>(unsigned browser)> keys_fail = [](unsigned) {
    return std::optional<RenderError>();
  };

  std::mutex mu;
  unsigned launched = 0;
  std::multiset<std::uint32_t> rendered;       // instants painted
  std::map<unsigned, unsigned> screenshots;    // by browser
  std::map<unsigned, unsigned> keys_given;     // instants whose keys each browser gave
  std::map<unsigned, std::chrono::steady_clock::time_point> first_paint;  // by browser
};

class FakeBrowser final : public Browser {
 public:
  FakeBrowser(Script& script, unsigned browser) : script_(script), browser_(browser) {}
  Result<void, RenderError> open(const std::string& url) override {
    url_ = url;
    return script_.open(browser_);
  }
  Result<std::string, RenderError> render_at(std::uint32_t ms) override {
    const auto cost = script_.cost(browser_, ms);
    if (cost.count() > 0) std::this_thread::sleep_for(cost);
    if (auto e = script_.fail_at(browser_, ms)) return tvrl_base::err(*e);
    std::lock_guard<std::mutex> lock(script_.mu);
    script_.rendered.insert(ms);
    script_.first_paint.emplace(browser_, std::chrono::steady_clock::now());
    last_ = ms;
    return script_.painted_key ? script_.painted_key(ms) : script_.key(ms);
  }
  Result<std::vector<std::string>, RenderError> render_keys(const std::vector<std::uint32_t>& ms) override {
    if (auto e = script_.keys_fail(browser_)) return tvrl_base::err(*e);
    std::vector<std::string> out;
    for (std::uint32_t t : ms) out.push_back(script_.key(t));
    std::lock_guard<std::mutex> lock(script_.mu);
    script_.keys_given[browser_] += static_cast<unsigned>(ms.size());
    return out;
  }
  Result<std::string, RenderError> capture_jpeg(std::uint8_t quality) override {
    std::lock_guard<std::mutex> lock(script_.mu);
    ++script_.screenshots[browser_];
    return "JPEG q" + std::to_string(quality) + " at " + std::to_string(last_);
  }
  std::vector<std::string> requested_urls() const override { return {url_, "data:x"}; }
  std::string log_tail() const override { return "tail of worker " + std::to_string(browser_); }

 private:
  Script& script_;
  unsigned browser_;
  std::string url_;
  std::uint32_t last_ = 0;
};

struct Probe {
  std::atomic<std::uint64_t> memory{std::uint64_t{16} << 30};
  std::atomic<int> free{50};  // -1: unknown
  std::atomic<bool> memory_known{true};
};

// Frames 0 .. n-1.
std::vector<std::uint32_t> frames_below(std::uint32_t n) {
  std::vector<std::uint32_t> out;
  for (std::uint32_t f = 0; f < n; ++f) out.push_back(f);
  return out;
}

// The paces the admission reads: each screenshot takes 10 ms on a core of
// its own, or `each` times the workers at work when they share the cores
// (10 ms for one core, 5 ms for two). A worker is at work from its first
// screenshot on while it is allowed: the screenshot in flight as another
// page comes up still takes the time it did before.
using ShotTime = std::function<std::chrono::nanoseconds(unsigned, std::chrono::nanoseconds)>;
ShotTime core_each() {
  return [](unsigned, std::chrono::nanoseconds) { return std::chrono::nanoseconds(10ms); };
}
ShotTime shared_cores(CaptureState& state, std::chrono::microseconds each) {
  return [&state, each](unsigned worker, std::chrono::nanoseconds) {
    const unsigned allowed = state.allowed.load();
    unsigned at_work = 0;
    {
      std::lock_guard<std::mutex> lock(state.pace_gate);
      for (unsigned w = 0; w < state.shots.size(); ++w) {
        if ((allowed >> w & 1u) != 0 && (w == worker || state.shots[w].taken > 0)) ++at_work;
      }
    }
    return std::chrono::nanoseconds(at_work <= 1 ? 10ms : each * at_work);
  };
}

struct CaptureFixture : ::testing::Test {
  tvrl_base::TempDir dir = std::move(*tvrl_base::TempDir::create("renderd-capture-"));
  FrameStore store = std::move(*FrameStore::open(dir.path()));
  Script script;
  Probe probe;
  CaptureState state;

  CaptureOptions options(Script& s) {
    CaptureOptions o;
    o.launch = [&s](const fs::path&) -> Result<std::unique_ptr<Browser>, RenderError> {
      std::lock_guard<std::mutex> lock(s.mu);
      return std::unique_ptr<Browser>(std::make_unique<FakeBrowser>(s, s.launched++));
    };
    o.machine.available_memory = [this]() -> std::optional<std::uint64_t> {
      if (!probe.memory_known) return std::nullopt;
      return probe.memory.load();
    };
    o.machine.free_percent = [this]() -> std::optional<std::uint8_t> {
      const int f = probe.free.load();
      if (f < 0) return std::nullopt;
      return static_cast<std::uint8_t>(f);
    };
    o.machine.cores = [] { return 8u; };
    o.timing.ready = 2000ms;
    o.timing.sample = 200ms;
    o.timing.shed_step = 100ms;
    o.timing.finish_receive = 20ms;
    o.timing.poll_receive = 10ms;
    o.shot_time = core_each();
    return o;
  }
  CaptureOptions options() { return options(script); }

  Result<CaptureOutcome, RenderError> run(const std::vector<std::uint32_t>& frames, const Progress& progress = {},
                                          const CancelCheck& cancel = {}) {
    return capture_frames(30, store, "http://127.0.0.1:1/renderer.html?token=t", "/fake/chrome", frames, state,
                          progress, cancel, options());
  }

  std::string read(const fs::path& p) {
    auto r = tvrl_base::read_file(p);
    return r ? *r : "<missing>";
  }
};

TEST_F(CaptureFixture, EveryFrameOnceWithItsKeyAndTheCountsAddUp) {
  // Frames 5 and 6 are kept and not asked for; 7 has a key but no JPEG.
  for (std::uint32_t f : {5u, 6u}) {
    ASSERT_TRUE(tvrl_base::write_file_atomic(frame_path(dir.path(), f, ".jpg"), "old").ok());
    ASSERT_TRUE(tvrl_base::write_file_atomic(frame_path(dir.path(), f, ".key"), "old key").ok());
  }
  ASSERT_TRUE(tvrl_base::write_file_atomic(frame_path(dir.path(), 7, ".key"), "k233").ok());
  std::vector<std::uint32_t> frames = frames_below(500);
  frames.erase(frames.begin() + 5, frames.begin() + 7);
  script.cost = [](unsigned, std::uint32_t) { return std::chrono::microseconds(300); };
  auto out = run(frames);
  ASSERT_TRUE(out.ok()) << out.error().display();
  EXPECT_EQ(state.captured + state.reused, 498u);
  EXPECT_EQ(state.done.load(), 498u);
  EXPECT_EQ(script.rendered.size(), 498u);
  EXPECT_EQ(std::set<std::uint32_t>(script.rendered.begin(), script.rendered.end()).size(), 498u);
  EXPECT_EQ(read(frame_path(dir.path(), 5, ".jpg")), "old");
  EXPECT_EQ(read(frame_path(dir.path(), 7, ".jpg")), "JPEG q95 at 233");
  for (std::uint32_t f = 0; f < 500; ++f) {
    ASSERT_TRUE(frame_present(dir.path(), f)) << f;
    if (f == 5 || f == 6) continue;
    ASSERT_EQ(read(frame_path(dir.path(), f, ".key")), "k" + std::to_string(std::uint64_t{f} * 1000 / 30)) << f;
  }
  // One browser gave every key; every worker's requested URLs arrive.
  unsigned keys = 0;
  for (const auto& [browser, n] : script.keys_given) keys += n;
  EXPECT_EQ(keys, 498u);
  EXPECT_EQ(script.keys_given.size(), 1u);
  EXPECT_EQ(out->urls.size(), 2 * out->workers);
  EXPECT_EQ(out->urls[0], "http://127.0.0.1:1/renderer.html?token=t");
  ASSERT_EQ(out->shots.size(), out->workers);
  unsigned shots = 0;
  for (unsigned n : out->shots) shots += n;
  EXPECT_EQ(shots, 498u);
}

TEST_F(CaptureFixture, EqualKeysGiveOneScreenshotAndAByteIdenticalCopy) {
  script.key = [](std::uint32_t ms) { return ms < 100 ? std::string("still") : "k" + std::to_string(ms); };
  auto out = run(frames_below(5));
  ASSERT_TRUE(out.ok()) << out.error().display();
  // Frames 0..2 (0, 33 and 66 ms) share one key.
  EXPECT_EQ(script.screenshots[0], 3u);
  EXPECT_EQ(state.captured.load(), 3u);
  EXPECT_EQ(state.reused.load(), 2u);
  EXPECT_EQ(state.shot_total(), 3u);
  EXPECT_EQ(state.copy_total(), 2u);
  EXPECT_EQ(script.rendered.count(33), 0u) << "a copy is not painted";
  const std::string first = read(frame_path(dir.path(), 0, ".jpg"));
  EXPECT_EQ(read(frame_path(dir.path(), 1, ".jpg")), first);
  EXPECT_EQ(read(frame_path(dir.path(), 2, ".jpg")), first);
  EXPECT_EQ(read(frame_path(dir.path(), 2, ".key")), "still");
  // The key is written after its JPEG.
  for (std::uint32_t f = 0; f < 5; ++f) {
    struct stat jpg {}, key {};
    ASSERT_EQ(::stat(frame_path(dir.path(), f, ".jpg").c_str(), &jpg), 0);
    ASSERT_EQ(::stat(frame_path(dir.path(), f, ".key").c_str(), &key), 0);
    const auto ns = [](const struct stat& s) { return s.st_mtim.tv_sec * 1'000'000'000LL + s.st_mtim.tv_nsec; };
    EXPECT_LE(ns(jpg), ns(key)) << f;
  }
  EXPECT_EQ(out->workers, 1u);
}

// A frame whose predecessor is kept copies it only when its key reads equal
// and its JPEG can be used; every other first frame is a screenshot.
TEST_F(CaptureFixture, AKeptFrameBeforeTheFramesToCaptureIsCopiedOnlyWhenItCanBe) {
  const std::string photo = testing::rgb_jpeg(std::string(std::size_t{1920} * 1080 * 3, '\x60'), 1920, 1080,
                                              TJSAMP_420);
  ASSERT_FALSE(photo.empty());
  const struct {
    const char* name;
    std::string jpeg;
    std::string key;
    bool copied;
  } cases[] = {
      {"equal key, a usable JPEG", photo, "still", true},
      {"another key", photo, "moving", false},
      {"a truncated JPEG", photo.substr(0, photo.size() / 2), "still", false},
      {"another size", testing::rgb_jpeg(std::string(640 * 360 * 3, '\x60'), 640, 360, TJSAMP_420), "still", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    tvrl_base::TempDir work = std::move(*tvrl_base::TempDir::create("renderd-capture-"));
    FrameStore frames = std::move(*FrameStore::open(work.path()));
    ASSERT_TRUE(tvrl_base::write_file_atomic(frame_path(work.path(), 9, ".jpg"), c.jpeg).ok());
    ASSERT_TRUE(tvrl_base::write_file_atomic(frame_path(work.path(), 9, ".key"), c.key).ok());
    Script s;
    s.key = [](std::uint32_t ms) { return ms < 400 ? std::string("still") : "k" + std::to_string(ms); };
    CaptureState st;
    auto out = capture_frames(30, frames, "u", "c", {10, 11, 12, 13}, st, {}, {}, options(s));
    ASSERT_TRUE(out.ok()) << out.error().display();
    // Frames 10 and 11 (333 and 366 ms) show the still; 12 and 13 do not.
    EXPECT_EQ(st.captured.load(), c.copied ? 2u : 3u);
    EXPECT_EQ(st.reused.load(), c.copied ? 2u : 1u);
    EXPECT_EQ(read(frame_path(work.path(), 11, ".jpg")), read(frame_path(work.path(), 10, ".jpg")));
    if (c.copied) {
      EXPECT_EQ(read(frame_path(work.path(), 10, ".jpg")), photo);
    } else {
      EXPECT_EQ(read(frame_path(work.path(), 10, ".jpg")), "JPEG q95 at 333");
    }
  }
}

TEST_F(CaptureFixture, APaintWhoseKeyIsNotTheOneGivenFailsTheCapture) {
  script.painted_key = [](std::uint32_t ms) { return ms == 100 ? std::string("other") : "k" + std::to_string(ms); };
  auto out = run(frames_below(5));
  ASSERT_FALSE(out.ok());
  EXPECT_EQ(out.error().display(), "invalid render job at " + frame_path(dir.path(), 3, ".jpg").string() +
                                       ": painted with another render key than the page gave for it");
}

// The screenshots are dealt out one at a time: three browsers share those of
// a run of changing frames between two stills, each from its page's start on
// (the admission's pace window holds none of them back), and each copy
// follows the frame it copies.
TEST_F(CaptureFixture, EveryBrowserTakesItsShareOfTheScreenshots) {
  // Frames 0-9 and 100-399 are stills; each frame between differs.
  script.key = [](std::uint32_t ms) {
    const std::uint32_t f = (ms * 30 + 999) / 1000;
    if (f < 10) return std::string("first");
    if (f >= 100) return std::string("second");
    return "k" + std::to_string(ms);
  };
  script.cost = [](unsigned, std::uint32_t) { return std::chrono::microseconds(3000); };
  CaptureOptions o = options();
  o.timing.sample = CaptureTiming{}.sample;
  o.timing.sample_shots = CaptureTiming{}.sample_shots;
  o.timing.sample_limit = CaptureTiming{}.sample_limit;
  auto out = capture_frames(30, store, "u", "c", frames_below(400), state, {}, {}, o);
  ASSERT_TRUE(out.ok()) << out.error().display();
  EXPECT_EQ(state.shot_total(), 92u);
  EXPECT_EQ(state.captured.load(), 92u);
  EXPECT_EQ(state.reused.load(), 308u);
  ASSERT_EQ(out->workers, 3u);
  ASSERT_EQ(out->shots.size(), 3u);
  for (unsigned w = 0; w < 3; ++w) {
    SCOPED_TRACE(w);
    EXPECT_EQ(out->shots[w], script.screenshots[w]);
    EXPECT_GE(out->shots[w], 92u / 5) << "a third would be about 31";
    EXPECT_LE(out->shots[w], 92u / 2);
  }
  const std::string first = read(frame_path(dir.path(), 0, ".jpg"));
  const std::string second = read(frame_path(dir.path(), 100, ".jpg"));
  for (std::uint32_t f = 0; f < 400; ++f) {
    if (f >= 10 && f < 100) continue;
    ASSERT_EQ(read(frame_path(dir.path(), f, ".jpg")), f < 10 ? first : second) << f;
  }
}

TEST_F(CaptureFixture, ProgressIsStrictlyIncreasingAndEndsWithTheTotal) {
  script.cost = [](unsigned browser, std::uint32_t) {
    return std::chrono::microseconds(browser == 0 ? 3000 : 500);
  };
  std::mutex mu;
  std::vector<std::uint32_t> calls;
  auto out = run(frames_below(130), [&](std::uint32_t done, std::uint32_t total) {
    std::lock_guard<std::mutex> lock(mu);
    EXPECT_EQ(total, 130u);
    calls.push_back(done);
  });
  ASSERT_TRUE(out.ok()) << out.error().display();
  ASSERT_FALSE(calls.empty());
  EXPECT_EQ(calls.back(), 130u);
  for (std::size_t i = 0; i < calls.size(); ++i) {
    EXPECT_TRUE(calls[i] == 60 || calls[i] == 120 || calls[i] == 130) << calls[i];
    if (i > 0) {
      EXPECT_LT(calls[i - 1], calls[i]);
    }
  }
}

TEST_F(CaptureFixture, WorkerCountFollowsTheFrameCountAndTheMemoryProbes) {
  const struct {
    const char* name;
    std::uint32_t total;
    std::uint64_t memory;
    bool memory_known;
    int free;
    unsigned max_launched;
  } cases[] = {
      {"120 frames", 120, std::uint64_t{16} << 30, true, 50, 1},
      {"240 frames", 240, std::uint64_t{16} << 30, true, 50, 2},
      {"memory unknown", 600, 0, false, 50, 1},
      {"below 4 GiB", 600, (std::uint64_t{4} << 30) - 1, true, 50, 1},
      {"free below 20", 600, std::uint64_t{16} << 30, true, 19, 1},
      {"free unknown", 600, std::uint64_t{16} << 30, true, -1, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    tvrl_base::TempDir work = std::move(*tvrl_base::TempDir::create("renderd-capture-"));
    FrameStore frames = std::move(*FrameStore::open(work.path()));
    Script s;
    s.cost = [](unsigned, std::uint32_t) { return std::chrono::microseconds(1000); };
    CaptureState st;
    probe.memory = c.memory;
    probe.memory_known = c.memory_known;
    probe.free = c.free;
    auto out = capture_frames(30, frames, "u", "c", frames_below(c.total), st, {}, {}, options(s));
    ASSERT_TRUE(out.ok()) << out.error().display();
    EXPECT_LE(s.launched, c.max_launched);
    EXPECT_EQ(out->workers, s.launched);
    EXPECT_EQ(st.captured + st.reused, c.total);
  }
}

// The admission decides on the pace it is given, after the fact: every added
// worker takes screenshots from its page's start on, and once all are at
// work a pace window with the default timing compares their pace with the
// first worker's alone while the others started; those that add no pace
// (all sharing one core) or too little are withdrawn and finish the run they
// hold.
TEST_F(CaptureFixture, AddedWorkersCaptureFromTheStartAndThoseThatAddNothingAreWithdrawn) {
  const struct {
    const char* name;
    std::function<ShotTime(CaptureState&)> pace;
    unsigned allowed_after;
  } cases[] = {
      {"a core each", [](CaptureState&) { return core_each(); }, 3},
      {"one core for all", [](CaptureState& st) { return shared_cores(st, 10000us); }, 1},
      // The third adds nothing to the second.
      {"two cores", [](CaptureState& st) { return shared_cores(st, 5000us); }, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    tvrl_base::TempDir work = std::move(*tvrl_base::TempDir::create("renderd-capture-"));
    FrameStore frames = std::move(*FrameStore::open(work.path()));
    Script s;
    s.cost = [](unsigned, std::uint32_t) { return std::chrono::microseconds(10000); };
    // The added browsers take a while to start, while the first one captures alone.
    s.open = [](unsigned b) {
      if (b > 0) std::this_thread::sleep_for(100ms);
      return Result<void, RenderError>();
    };
    CaptureState st;
    CaptureOptions o = options(s);
    o.timing = CaptureTiming{};
    o.shot_time = c.pace(st);
    auto out = capture_frames(30, frames, "u", "c", frames_below(600), st, {}, {}, o);
    ASSERT_TRUE(out.ok()) << out.error().display();
    EXPECT_EQ(out->workers, 3u);
    EXPECT_EQ(s.launched, 3u);
    EXPECT_EQ(st.allowed_count(), c.allowed_after);
    ASSERT_EQ(out->shots.size(), 3u);
    for (unsigned w = 1; w < 3; ++w) {
      EXPECT_EQ(s.first_paint.count(w), 1u) << "worker " << w << " captured nothing";
      // A withdrawn worker stops: the first makes most of the rest.
      if (w >= c.allowed_after) {
        EXPECT_LT(out->shots[w], out->shots[0] / 2) << "worker " << w;
      }
    }
    EXPECT_EQ(st.captured + st.reused, 600u);
    for (std::uint32_t f = 0; f < 600; ++f) ASSERT_TRUE(frame_present(work.path(), f)) << f;
  }
}

// The rule itself, on paces as a capture records them: of the workers at
// work, as many stay as the screenshots per busy second show room for at a
// tenth more each against the first worker's alone.
TEST(CapturePace, WorkersStayForATenthMoreScreenshotsPerBusySecondEach) {
  using Shots = CaptureState::Shots;
  // A worker's screenshots: n of them taking `each` apiece, and its frames.
  const auto shots = [](std::uint32_t n, std::chrono::microseconds each, std::uint32_t frames) {
    return Shots{frames, n, std::chrono::nanoseconds(each) * n, n};
  };
  // Worker 0 alone: 8 screenshots of 10 ms.
  const Shots first = shots(8, 10ms, 8);
  // Worker 0's counts once it made that many more.
  const auto then = [&](std::uint32_t n, std::chrono::microseconds each, std::uint32_t frames) {
    const Shots more = shots(n, each, frames);
    return Shots{first.frames + more.frames, first.count + more.count, first.time + more.time,
                 first.taken + more.taken};
  };
  const Pace start{{}};
  const Pace alone{{first}};
  const struct {
    const char* name;
    Pace from, mid, to;  // worker 0 alone from `from` to `mid`; then every worker at work
    unsigned workers;    // the mask of the workers at work
    unsigned kept;
  } cases[] = {
      {"a core each", start, alone, {{then(8, 10ms, 8), shots(8, 10ms, 8), shots(8, 10ms, 8)}}, 0b111, 3},
      {"one core for all", start, alone,
       {{then(4, 30ms, 4), shots(4, 30ms, 4), shots(4, 30ms, 4)}}, 0b111, 1},
      {"two cores", start, alone, {{then(4, 15ms, 4), shots(4, 15ms, 4), shots(4, 15ms, 4)}}, 0b111, 2},
      {"twice the pace and a tenth", start, alone,
       {{then(4, 13600us, 4), shots(4, 13600us, 4), shots(4, 13600us, 4)}}, 0b111, 3},
      {"two, a tenth more", start, alone, {{then(4, 18ms, 4), shots(4, 18ms, 4)}}, 0b11, 2},
      {"two, nine per cent", start, alone, {{then(4, 18400us, 4), shots(4, 18400us, 4)}}, 0b11, 1},
      // Copies are cheap: many frames, the same screenshots per busy second.
      {"copies do not count", start, alone,
       {{then(4, 30ms, 300), shots(4, 30ms, 100), shots(4, 30ms, 100)}}, 0b111, 1},
      // A worker that made no frame at all is stuck: its rate is 0.
      {"one is stuck", start, alone, {{then(8, 10ms, 8), shots(8, 10ms, 8), Shots{}}}, 0b111, 2},
      // Only the workers of the mask count: the second was withdrawn before.
      {"the second withdrawn", start, alone,
       {{then(8, 10ms, 8), shots(1, 500ms, 1), shots(8, 10ms, 8)}}, 0b101, 2},
      // Nothing tells against them: every worker stays.
      {"no screenshot alone", start, start,
       {{shots(4, 30ms, 4), shots(4, 30ms, 4), shots(4, 30ms, 4)}}, 0b111, 3},
      {"no screenshot at work", start, alone, alone, 0b111, 3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Rate before = pace_rate(c.from, c.mid, 0b1);
    const Rate after = pace_rate(c.mid, c.to, c.workers);
    EXPECT_EQ(workers_to_keep(before, after, static_cast<unsigned>(std::popcount(c.workers))), c.kept);
  }
}

TEST_F(CaptureFixture, MemoryPressureShedsOneWorkerPerStep) {
  script.cost = [](unsigned, std::uint32_t) { return std::chrono::microseconds(2000); };
  std::atomic<bool> drop{false};
  std::thread pressure([&] {
    // Once the third worker is in, memory runs low.
    while (state.allowed_count() < 3 && state.done.load() < 1700) std::this_thread::sleep_for(5ms);
    std::this_thread::sleep_for(50ms);
    probe.memory = (std::uint64_t{3} << 30) - 1;
    drop = true;
  });
  auto out = run(frames_below(3000));
  pressure.join();
  ASSERT_TRUE(out.ok()) << out.error().display();
  ASSERT_TRUE(drop.load());
  EXPECT_EQ(out->workers, 3u);
  EXPECT_EQ(state.allowed_count(), 1u);
  EXPECT_EQ(state.captured + state.reused, 3000u);
}

TEST_F(CaptureFixture, AFirstPageThatIsNeverReadyTimesOut) {
  script.open = [](unsigned) {
    std::this_thread::sleep_for(500ms);
    return Result<void, RenderError>(tvrl_base::err(RenderError::cdp("renderer did not become ready")));
  };
  CaptureOptions o = options();
  o.timing.ready = 100ms;
  const auto start = std::chrono::steady_clock::now();
  auto out = capture_frames(30, store, "u", "c", frames_below(100), state, {}, {}, o);
  ASSERT_FALSE(out.ok());
  EXPECT_EQ(out.error().display(), "CDP protocol error: worker 0 startup timed out");
  EXPECT_GE(std::chrono::steady_clock::now() - start, 500ms);  // joined after navigate gave up
}

// An added worker whose page is not up within the limit, or whose browser
// fails, is withdrawn; the other added one captures on.
TEST_F(CaptureFixture, AnAddedWorkerThatDoesNotGetGoingIsWithdrawn) {
  const struct {
    const char* name;
    // How the second browser opens; its capture state is given.
    std::function<Result<void, RenderError>(CaptureState&)> open;
  } cases[] = {
      // Its page comes up only once the admission has withdrawn it.
      {"slower than the limit", [](CaptureState& st) {
         const auto deadline = std::chrono::steady_clock::now() + 30s;
         while ((st.allowed.load() & 0b10) != 0 && std::chrono::steady_clock::now() < deadline) {
           std::this_thread::sleep_for(1ms);
         }
         return Result<void, RenderError>();
       }},
      {"its browser fails", [](CaptureState&) {
         return Result<void, RenderError>(
             tvrl_base::err(RenderError::chromium("DevToolsActivePort timeout")));
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Script s;
    s.cost = [](unsigned, std::uint32_t) { return std::chrono::microseconds(2000); };
    CaptureState st;
    s.open = [&](unsigned b) { return b == 1 ? c.open(st) : Result<void, RenderError>(); };
    CaptureOptions o = options(s);
    o.timing.ready = 100ms;
    tvrl_base::TempDir work = std::move(*tvrl_base::TempDir::create("renderd-capture-"));
    FrameStore frames = std::move(*FrameStore::open(work.path()));
    auto out = capture_frames(30, frames, "u", "c", frames_below(1800), st, {}, {}, o);
    ASSERT_TRUE(out.ok()) << out.error().display();
    // Both added workers start at once; the second ends without a frame.
    EXPECT_EQ(out->workers, 3u);
    EXPECT_EQ(s.launched, 3u);  // the added one is not replaced
    EXPECT_EQ(st.allowed.load(), 0b101u);
    EXPECT_EQ(s.first_paint.count(1), 0u);
    EXPECT_EQ(s.first_paint.count(2), 1u);
    EXPECT_EQ(st.captured + st.reused, 1800u);
  }
}

TEST_F(CaptureFixture, ABrowserThatGivesOutIsReplacedAndTheMissingFramesCaptured) {
  const auto gone = [] { return RenderError::cdp("websocket closed"); };
  const struct {
    const char* name;
    std::function<Result<void, RenderError>(unsigned browser)> open;
    // The browser gives out when asked for this frame.
    std::function<bool(unsigned browser, std::uint32_t frame)> fails;
    bool keys_fail;  // the first browser gives out giving the keys
    unsigned launched;
    std::string error;  // empty: the render succeeds
  } cases[] = {
      {"dies mid-way", nullptr, [](unsigned b, std::uint32_t f) { return b == 0 && f == 50; }, false, 2, ""},
      {"dies twice, each time after some frames", nullptr,
       [](unsigned b, std::uint32_t f) { return (b == 0 && f == 20) || (b == 1 && f == 70); }, false, 3, ""},
      {"fails to start once", [](unsigned b) {
         if (b == 0) return Result<void, RenderError>(tvrl_base::err(RenderError::chromium("DevToolsActivePort timeout")));
         return Result<void, RenderError>();
       }, nullptr, false, 2, ""},
      {"gives out giving the keys", nullptr, nullptr, true, 2, ""},
      {"the new browser gives out before a frame", nullptr, [](unsigned, std::uint32_t f) { return f == 50; },
       false, 2, "CDP protocol error: websocket closed\nChrome log:\ntail of worker 1"},
      {"every browser gives out after ten frames", nullptr,
       [](unsigned b, std::uint32_t f) { return f == 10 * (b + 1); }, false, 4,
       "CDP protocol error: websocket closed\nChrome log:\ntail of worker 3"},
      {"the page reports its own errors", [](unsigned) {
         return Result<void, RenderError>(tvrl_base::err(
             RenderError::cdp("renderer did not become ready\nPage errors:\nContractError: job.slides: empty")));
       }, nullptr, false, 1,
       "CDP protocol error: renderer did not become ready\nPage errors:\nContractError: job.slides: empty"
       "\nChrome log:\ntail of worker 0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    tvrl_base::TempDir work = std::move(*tvrl_base::TempDir::create("renderd-capture-"));
    FrameStore frames = std::move(*FrameStore::open(work.path()));
    Script s;
    if (c.open) s.open = c.open;
    if (c.fails) {
      s.fail_at = [&](unsigned b, std::uint32_t ms) {
        const std::uint32_t f = static_cast<std::uint32_t>((std::uint64_t{ms} * 30 + 999) / 1000);
        return c.fails(b, f) ? std::optional<RenderError>(gone()) : std::nullopt;
      };
    }
    if (c.keys_fail) {
      s.keys_fail = [&](unsigned b) { return b == 0 ? std::optional<RenderError>(gone()) : std::nullopt; };
    }
    CaptureState st;
    // 100 frames: a single worker, so the browsers are its replacements.
    auto out = capture_frames(30, frames, "u", "c", frames_below(100), st, {}, {}, options(s));
    EXPECT_EQ(s.launched, c.launched);
    if (!c.error.empty()) {
      ASSERT_FALSE(out.ok());
      EXPECT_EQ(out.error().display(), c.error);
      continue;
    }
    ASSERT_TRUE(out.ok()) << out.error().display();
    EXPECT_EQ(out->workers, 1u);
    // Each frame was made once.
    EXPECT_EQ(st.captured + st.reused, 100u);
    EXPECT_EQ(st.done.load(), 100u);
    for (std::uint32_t f = 0; f < 100; ++f) {
      ASSERT_TRUE(frame_present(work.path(), f)) << f;
      ASSERT_EQ(read(frame_path(work.path(), f, ".jpg")), "JPEG q95 at " + std::to_string(f * 1000 / 30)) << f;
    }
    // The URLs of every browser's page count, those of the failed ones included.
    EXPECT_EQ(out->urls.size(), 2u * c.launched);
  }
}

// An added worker whose browser gives out ends; the screenshot it was
// taking goes back to the list and another worker takes it.
TEST_F(CaptureFixture, TheScreenshotOfAnAddedWorkerWhoseBrowserGivesOutIsTakenByAnother) {
  std::atomic<unsigned> failed{0};
  script.cost = [](unsigned, std::uint32_t) { return std::chrono::microseconds(2000); };
  script.fail_at = [&](unsigned b, std::uint32_t) {
    if (b != 1 || failed.exchange(1) != 0) return std::optional<RenderError>();
    return std::optional<RenderError>(RenderError::cdp("websocket closed"));
  };
  auto out = capture_frames(30, store, "u", "c", frames_below(600), state, {}, {}, options());
  ASSERT_TRUE(out.ok()) << out.error().display();
  EXPECT_EQ(failed.load(), 1u);
  EXPECT_EQ(script.launched, 3u) << "the added worker is not replaced";
  EXPECT_EQ(state.captured + state.reused, 600u);
  for (std::uint32_t f = 0; f < 600; ++f) {
    ASSERT_EQ(read(frame_path(dir.path(), f, ".jpg")), "JPEG q95 at " + std::to_string(f * 1000 / 30)) << f;
  }
}

TEST_F(CaptureFixture, WorkerErrorsCancellationAndLongTimelines) {
  const struct {
    const char* name;
    std::vector<std::uint32_t> frames;
    std::function<std::optional<RenderError>(unsigned, std::uint32_t)> fail_at;
    bool cancel;
    std::string error;
  } cases[] = {
      {"render fails in every browser", frames_below(120), [](unsigned, std::uint32_t ms) {
         return ms == 1000 ? std::optional<RenderError>(RenderError::cdp("boom")) : std::nullopt; },
       false, "CDP protocol error: boom\nChrome log:\ntail of worker 1"},
      {"cancelled", frames_below(300), [](unsigned, std::uint32_t) { return std::optional<RenderError>(); }, true,
       "render cancelled"},
      {"timeline too long", {128849019}, [](unsigned, std::uint32_t) { return std::optional<RenderError>(); },
       false, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    tvrl_base::TempDir work = std::move(*tvrl_base::TempDir::create("renderd-capture-"));
    FrameStore frames = std::move(*FrameStore::open(work.path()));
    Script s;
    s.fail_at = c.fail_at;
    CaptureState st;
    // Cancelled once forty frames are there, whichever thread asks.
    CancelCheck cancel;
    if (c.cancel) cancel = [&] { return frame_present(work.path(), 39); };
    auto out = capture_frames(30, frames, "u", "c", c.frames, st, {}, cancel, options(s));
    ASSERT_FALSE(out.ok());
    const std::string expected =
        c.error.empty() ? "invalid render job at " + frame_path(work.path(), 128849019, ".jpg").string() +
                              ": timeline too long"
                        : c.error;
    EXPECT_EQ(out.error().display(), expected);
    if (c.cancel) {
      EXPECT_TRUE(frame_present(work.path(), 39));  // frames so far stay
    }
  }
}

// A browser waiting for its page (or a launch, or a reply) does not look at
// the cancel; the cancel interrupts it, and the capture ends at once.
TEST_F(CaptureFixture, ACancelInterruptsABrowserWaitingForItsPage) {
  class Waiting final : public Browser {
   public:
    explicit Waiting(std::atomic<bool>& opening) : opening_(opening) {}
    Result<void, RenderError> open(const std::string&) override {
      std::unique_lock<std::mutex> lock(mu_);
      opening_ = true;
      if (!woken_.wait_for(lock, 60s, [&] { return interrupted_; })) return {};
      return tvrl_base::err(RenderError::chromium("DevTools pipe closed"));
    }
    Result<std::string, RenderError> render_at(std::uint32_t) override { return std::string("k"); }
    Result<std::vector<std::string>, RenderError> render_keys(const std::vector<std::uint32_t>& ms) override {
      return std::vector<std::string>(ms.size(), "k");
    }
    Result<std::string, RenderError> capture_jpeg(std::uint8_t) override { return std::string("J"); }
    std::vector<std::string> requested_urls() const override { return {}; }
    std::string log_tail() const override { return ""; }
    void interrupt() override {
      std::lock_guard<std::mutex> lock(mu_);
      interrupted_ = true;
      woken_.notify_all();
    }

   private:
    std::atomic<bool>& opening_;
    std::mutex mu_;
    std::condition_variable woken_;
    bool interrupted_ = false;
  };
  std::atomic<bool> opening{false};
  CaptureOptions o = options();
  o.replacements = 2;
  o.timing.ready = 60000ms;
  o.launch = [&](const fs::path&) -> Result<std::unique_ptr<Browser>, RenderError> {
    return std::unique_ptr<Browser>(std::make_unique<Waiting>(opening));
  };
  std::atomic<bool> cancelled{false};
  std::thread canceller([&] {
    while (!opening) std::this_thread::sleep_for(1ms);
    cancelled = true;
  });
  const auto started = std::chrono::steady_clock::now();
  auto out = capture_frames(30, store, "u", "c", frames_below(100), state, {}, [&] { return cancelled.load(); }, o);
  canceller.join();
  ASSERT_FALSE(out.ok());
  EXPECT_EQ(out.error().display(), "render cancelled") << "no replacement browser after a cancel";
  EXPECT_LT(std::chrono::steady_clock::now() - started, 10s);
}

// The added workers' browsers start while the first one captures; a cancel
// then interrupts those still waiting for their pages as well.
TEST_F(CaptureFixture, ACancelInterruptsTheAddedBrowsersStillStarting) {
  class Starting final : public Browser {
   public:
    Starting(bool first, std::atomic<unsigned>& opening) : first_(first), opening_(opening) {}
    Result<void, RenderError> open(const std::string&) override {
      if (first_) return {};
      std::unique_lock<std::mutex> lock(mu_);
      ++opening_;
      if (!woken_.wait_for(lock, 60s, [&] { return interrupted_; })) return {};
      return tvrl_base::err(RenderError::chromium("DevTools pipe closed"));
    }
    Result<std::string, RenderError> render_at(std::uint32_t ms) override {
      std::this_thread::sleep_for(5ms);
      return "k" + std::to_string(ms);
    }
    Result<std::vector<std::string>, RenderError> render_keys(const std::vector<std::uint32_t>& ms) override {
      std::vector<std::string> out;
      for (std::uint32_t t : ms) out.push_back("k" + std::to_string(t));
      return out;
    }
    Result<std::string, RenderError> capture_jpeg(std::uint8_t) override { return std::string("J"); }
    std::vector<std::string> requested_urls() const override { return {}; }
    std::string log_tail() const override { return ""; }
    void interrupt() override {
      std::lock_guard<std::mutex> lock(mu_);
      interrupted_ = true;
      woken_.notify_all();
    }

   private:
    bool first_;
    std::atomic<unsigned>& opening_;
    std::mutex mu_;
    std::condition_variable woken_;
    bool interrupted_ = false;
  };
  std::atomic<unsigned> opening{0};
  std::atomic<unsigned> launched{0};
  CaptureOptions o = options();
  o.timing.ready = 60000ms;
  o.launch = [&](const fs::path&) -> Result<std::unique_ptr<Browser>, RenderError> {
    return std::unique_ptr<Browser>(std::make_unique<Starting>(launched++ == 0, opening));
  };
  std::atomic<bool> cancelled{false};
  // Cancelled once both added browsers wait for their pages (within 5 s).
  std::thread canceller([&] {
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    while (opening < 2 && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(1ms);
    cancelled = true;
  });
  const auto started = std::chrono::steady_clock::now();
  auto out = capture_frames(30, store, "u", "c", frames_below(3000), state, {}, [&] { return cancelled.load(); }, o);
  canceller.join();
  EXPECT_EQ(opening.load(), 2u);
  ASSERT_FALSE(out.ok());
  EXPECT_EQ(out.error().display(), "render cancelled");
  EXPECT_EQ(launched.load(), 3u) << "no replacement browser after a cancel";
  EXPECT_LT(std::chrono::steady_clock::now() - started, 10s);
  EXPECT_LT(state.done.load(), 3000u);
}

// Browsers of the real launchers: a script that notes its pid, reads the
// DevTools probe on descriptor 3 and answers on descriptor 4 after `delay`
// seconds (never, for "never"), then stays.
struct LauncherFixture : ::testing::Test {
  tvrl_base::TempDir dir = std::move(*tvrl_base::TempDir::create("renderd-launchers-"));
  fs::path work = dir.path() / "profiles";

  void SetUp() override { ::setenv("TVRL_RENDER_WORK", work.c_str(), 1); }
  void TearDown() override { ::unsetenv("TVRL_RENDER_WORK"); }

  fs::path fake(const std::string& name, const std::string& delay) {
    const fs::path script = dir.path() / name;
    std::string text = "#!/bin/sh\necho $$ >> '" + (dir.path() / (name + ".pids")).string() + "'\n";
    text += "head -c 52 <&3 > /dev/null\n";
    if (delay != "never") {
      text += "sleep " + delay + "\nprintf '%s\\000' '{\"id\":0,\"result\":{}}' >&4\n";
    }
    text += "exec sleep 60\n";
    EXPECT_TRUE(tvrl_base::write_file_atomic(script, text));
    fs::permissions(script, fs::perms::owner_all);
    return script;
  }
  // The pids the script noted, once `n` are there (within 30 s).
  std::vector<pid_t> started(const std::string& name, std::size_t n) {
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    std::vector<pid_t> pids;
    while (std::chrono::steady_clock::now() < deadline) {
      pids.clear();
      auto text = tvrl_base::read_file(dir.path() / (name + ".pids"));
      std::istringstream lines(text ? *text : std::string());
      for (pid_t p; lines >> p;) pids.push_back(p);
      if (pids.size() >= n) break;
      std::this_thread::sleep_for(5ms);
    }
    return pids;
  }
  bool profiles_gone() {
    std::error_code ec;
    return !fs::exists(work, ec) || fs::is_empty(work, ec);
  }
};

bool group_gone(pid_t pgid) {
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  while (::kill(-pgid, 0) == 0) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

TEST_F(LauncherFixture, ACancelEndsTheWaitForABrowserThatHasNotAnsweredYet) {
  const fs::path never = fake("never", "never");
  const struct {
    const char* name;
    std::function<LaunchBrowser()> launcher;
  } cases[] = {
      {"started by the capture", [] { return chrome_browser(); }},
      {"started before the capture", [&] { return early_chrome_browser(never); }},
  };
  std::size_t launched = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    CaptureState state;
    CaptureOptions o;
    o.launch = c.launcher();
    o.machine.cores = [] { return 1u; };
    std::atomic<bool> cancelled{false};
    std::thread canceller([&] {
      (void)started("never", launched + 1);
      std::this_thread::sleep_for(100ms);
      cancelled = true;
    });
    const auto start = std::chrono::steady_clock::now();
    FrameStore frames = std::move(*FrameStore::open(dir.path()));
    auto out =
        capture_frames(30, frames, "u", never, frames_below(30), state, {}, [&] { return cancelled.load(); }, o);
    const auto took = std::chrono::steady_clock::now() - start;
    canceller.join();
    ASSERT_FALSE(out.ok());
    EXPECT_EQ(out.error().display(), "render cancelled");
    // The browser's own limit is 60 s.
    EXPECT_LT(took, 5s) << "the capture ended "
                        << std::chrono::duration_cast<std::chrono::milliseconds>(took).count()
                        << " ms after it began";
    const auto pids = started("never", ++launched);
    ASSERT_EQ(pids.size(), launched) << "one browser, not replaced after the cancel";
    o.launch = nullptr;
    EXPECT_TRUE(group_gone(pids.back()));
    EXPECT_TRUE(profiles_gone());
  }
}

TEST_F(LauncherFixture, TheEarlyBrowserIsTheFirstOneHandedOutAndStopsWhenUnused) {
  const fs::path slow = fake("slow", "0.3");
  BrowserTiming timing;
  timing.reply = 300ms;
  {
    LaunchBrowser launch = early_chrome_browser(slow, timing);
    // Started before the first call.
    const auto early = started("slow", 1);
    ASSERT_EQ(early.size(), 1u);
    auto first = launch(slow);
    ASSERT_TRUE(first.ok()) << first.error().display();
    EXPECT_EQ(started("slow", 1).size(), 1u) << "the first call started no browser of its own";
    auto second = launch(slow);
    ASSERT_TRUE(second.ok()) << second.error().display();
    EXPECT_EQ(started("slow", 2).size(), 2u);
    // The wait for the first answer is the open's.
    const auto opened = (*first)->open("about:blank");
    ASSERT_FALSE(opened.ok()) << "the script speaks no DevTools beyond its first answer";
    EXPECT_NE(opened.error().display().find("DevTools"), std::string::npos) << opened.error().display();
    first->reset();
    second->reset();
    EXPECT_TRUE(group_gone(early[0]));
  }
  // A browser of another executable, and an early one never handed out.
  const fs::path other = fake("other", "0");
  pid_t unused = -1;
  {
    LaunchBrowser launch = early_chrome_browser(slow);
    const auto pids = started("slow", 3);
    ASSERT_EQ(pids.size(), 3u);
    unused = pids.back();
    auto another = launch(other);
    ASSERT_TRUE(another.ok()) << another.error().display();
    EXPECT_EQ(started("other", 1).size(), 1u);
    EXPECT_EQ(::kill(-unused, 0), 0) << "the early browser waits for a call of its executable";
  }
  EXPECT_TRUE(group_gone(unused));
  EXPECT_TRUE(profiles_gone());
}

TEST(CaptureWorkerMonitor, AllSendersGoneWithoutAFinalEvent) {
  auto channel = std::make_shared<EventChannel>();
  CaptureWorkerMonitor monitor(channel);
  std::atomic<bool> abort{false};
  { EventChannel::Sender sender(channel); }
  monitor.wait_until_finished(1, abort, *std::make_unique<std::atomic<unsigned>>(1), Machine{});
  EXPECT_TRUE(abort.load());
  auto out = monitor.into_result(1, {});
  ASSERT_FALSE(out.ok());
  EXPECT_EQ(out.error().display(), "CDP protocol error: capture workers disconnected");
}

}  // namespace
}  // namespace tvrl_renderd::pipeline
