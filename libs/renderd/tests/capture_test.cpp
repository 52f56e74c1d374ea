#include "tvrl_renderd/capture.hpp"

#include <sys/stat.h>

#include <gtest/gtest.h>
#include <condition_variable>

#include <atomic>
#include <filesystem>
#include <map>
#include <mutex>
#include <set>
#include <sstream>
#include <thread>

#include "tvrl_base/fs.hpp"

namespace tvrl_renderd::pipeline {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// What the scripted browsers did, across all workers.
struct Script {
  // Render key of the instant; by default every frame differs.
  std::function<std::string(std::uint32_t ms)> key = [](std::uint32_t ms) { return "k" + std::to_string(ms); };
  // Time a worker spends per frame, by worker launch order.
  std::function<std::chrono::microseconds(unsigned worker, std::uint32_t ms)> cost =
      [](unsigned, std::uint32_t) { return std::chrono::microseconds(0); };
  std::function<Result<void, RenderError>(unsigned worker)> open = [](unsigned) {
    return Result<void, RenderError>();
  };
  std::function<std::optional<RenderError>(unsigned worker, std::uint32_t ms)> fail_at =
      [](unsigned, std::uint32_t) { return std::optional<RenderError>(); };

  // Every worker paints on one core: a frame's cost is spent holding it.
  bool one_core = false;
  std::mutex core;

  std::mutex mu;
  unsigned launched = 0;
  std::multiset<std::uint32_t> rendered;  // instants asked for
  unsigned screenshots = 0;
  std::map<unsigned, std::chrono::steady_clock::time_point> first_paint;  // by worker
};

class FakeBrowser final : public Browser {
 public:
  FakeBrowser(Script& script, unsigned worker) : script_(script), worker_(worker) {}
  Result<void, RenderError> open(const std::string& url) override {
    url_ = url;
    return script_.open(worker_);
  }
  Result<std::string, RenderError> render_at(std::uint32_t ms) override {
    // A frame takes its cost from its paint on, as the capture's pace measures it.
    const auto cost = script_.cost(worker_, ms);
    if (script_.one_core) {
      std::lock_guard<std::mutex> lock(script_.core);
      std::this_thread::sleep_for(cost);
    } else if (cost.count() > 0) {
      std::this_thread::sleep_for(cost);
    }
    if (auto e = script_.fail_at(worker_, ms)) return tvrl_base::err(*e);
    std::lock_guard<std::mutex> lock(script_.mu);
    script_.rendered.insert(ms);
    script_.first_paint.emplace(worker_, std::chrono::steady_clock::now());
    last_ = ms;
    return script_.key(ms);
  }
  Result<std::string, RenderError> capture_jpeg(std::uint8_t quality) override {
    std::lock_guard<std::mutex> lock(script_.mu);
    ++script_.screenshots;
    return "JPEG q" + std::to_string(quality) + " at " + std::to_string(last_);
  }
  std::vector<std::string> requested_urls() const override { return {url_, "data:x"}; }
  std::string log_tail() const override { return "tail of worker " + std::to_string(worker_); }

 private:
  Script& script_;
  unsigned worker_;
  std::string url_;
  std::uint32_t last_ = 0;
};

struct Probe {
  std::atomic<std::uint64_t> memory{std::uint64_t{16} << 30};
  std::atomic<int> free{50};  // -1: unknown
  std::atomic<bool> memory_known{true};
};

struct CaptureFixture : ::testing::Test {
  tvrl_base::TempDir dir = std::move(*tvrl_base::TempDir::create("renderd-capture-"));
  Script script;
  Probe probe;
  CaptureState state;

  CaptureOptions options() {
    CaptureOptions o;
    o.launch = [this](const fs::path&) -> Result<std::unique_ptr<Browser>, RenderError> {
      std::lock_guard<std::mutex> lock(script.mu);
      return std::unique_ptr<Browser>(std::make_unique<FakeBrowser>(script, script.launched++));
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
    return o;
  }

  Result<CaptureWorkerMonitor::Outcome, RenderError> run(std::uint32_t total, const Progress& progress = {},
                                                         const CancelCheck& cancel = {}) {
    return capture_frames(30, dir.path(), "http://127.0.0.1:1/renderer.html?token=t", "/fake/chrome", total, state,
                          progress, cancel, options());
  }

  std::string read(const fs::path& p) {
    auto r = tvrl_base::read_file(p);
    return r ? *r : "<missing>";
  }
};

TEST_F(CaptureFixture, EveryFrameOnceAndTheCountsAddUp) {
  // Frames 5 and 6 are already complete; 7 has a key but no JPEG.
  for (std::uint32_t f : {5u, 6u}) {
    ASSERT_TRUE(tvrl_base::write_file_atomic(frame_path(dir.path(), f, ".jpg"), "old").ok());
    ASSERT_TRUE(tvrl_base::write_file_atomic(frame_path(dir.path(), f, ".key"), "old key").ok());
  }
  ASSERT_TRUE(tvrl_base::write_file_atomic(frame_path(dir.path(), 7, ".key"), "k233").ok());
  script.cost = [](unsigned, std::uint32_t) { return std::chrono::microseconds(300); };
  auto out = run(500);
  ASSERT_TRUE(out.ok()) << out.error().display();
  EXPECT_EQ(state.captured + state.reused + state.resumed, 500u);
  EXPECT_EQ(state.resumed.load(), 2u);
  EXPECT_EQ(script.rendered.size(), 498u);
  EXPECT_EQ(std::set<std::uint32_t>(script.rendered.begin(), script.rendered.end()).size(), 498u);
  EXPECT_EQ(read(frame_path(dir.path(), 5, ".jpg")), "old");
  EXPECT_EQ(read(frame_path(dir.path(), 7, ".jpg")), "JPEG q95 at 233");
  for (std::uint32_t f = 0; f < 500; ++f) {
    ASSERT_TRUE(frame_present(dir.path(), f)) << f;
    if (f == 5 || f == 6) continue;
    ASSERT_EQ(read(frame_path(dir.path(), f, ".key")), "k" + std::to_string(std::uint64_t{f} * 1000 / 30)) << f;
  }
  // Every worker's requested URLs arrive.
  EXPECT_EQ(out->urls.size(), 2 * out->workers);
  EXPECT_EQ(out->urls[0], "http://127.0.0.1:1/renderer.html?token=t");
}

TEST_F(CaptureFixture, EqualKeysGiveOneScreenshotAndAByteIdenticalCopy) {
  script.key = [](std::uint32_t ms) { return ms < 100 ? std::string("still") : "k" + std::to_string(ms); };
  auto out = run(5);
  ASSERT_TRUE(out.ok()) << out.error().display();
  // Frames 0..2 (0, 33 and 66 ms) share one key.
  EXPECT_EQ(script.screenshots, 3u);
  EXPECT_EQ(state.captured.load(), 3u);
  EXPECT_EQ(state.reused.load(), 2u);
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

TEST_F(CaptureFixture, ProgressIsStrictlyIncreasingAndEndsWithTheTotal) {
  script.cost = [](unsigned worker, std::uint32_t) {
    return std::chrono::microseconds(worker == 0 ? 3000 : 500);
  };
  std::mutex mu;
  std::vector<std::uint32_t> calls;
  auto out = run(130, [&](std::uint32_t done, std::uint32_t total) {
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
    Script s;
    s.cost = [](unsigned, std::uint32_t) { return std::chrono::microseconds(1000); };
    CaptureState st;
    probe.memory = c.memory;
    probe.memory_known = c.memory_known;
    probe.free = c.free;
    CaptureOptions o = options();
    o.launch = [&s](const fs::path&) -> Result<std::unique_ptr<Browser>, RenderError> {
      std::lock_guard<std::mutex> lock(s.mu);
      return std::unique_ptr<Browser>(std::make_unique<FakeBrowser>(s, s.launched++));
    };
    auto out = capture_frames(30, work.path(), "u", "c", c.total, st, {}, {}, o);
    ASSERT_TRUE(out.ok()) << out.error().display();
    EXPECT_LE(s.launched, c.max_launched);
    EXPECT_EQ(out->workers, s.launched);
    EXPECT_EQ(st.captured + st.reused + st.resumed, c.total);
  }
}

TEST_F(CaptureFixture, AWorkerStaysOnlyForAGainOfTenPercent) {
  const struct {
    const char* name;
    std::function<std::chrono::microseconds(unsigned, std::uint32_t)> cost;
    unsigned allowed_after;
    unsigned peak;
  } cases[] = {
      // Every worker as fast as the first: each one added stays.
      {"each doubles", [](unsigned, std::uint32_t) { return std::chrono::microseconds(5000); }, 3, 3},
      // The second worker adds a few per cent: withdrawn after its chunk, still
      // counted, as is the third, started with it and never let in.
      {"small gain", [](unsigned w, std::uint32_t) { return std::chrono::microseconds(w == 0 ? 5000 : 100000); },
       1, 3},
      // No frame in the longest first window: baseline 0 withdraws the second worker.
      {"baseline 0",
       [](unsigned w, std::uint32_t ms) { return std::chrono::microseconds(w == 0 && ms == 0 ? 400000 : 5000); }, 1,
       3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    tvrl_base::TempDir work = std::move(*tvrl_base::TempDir::create("renderd-capture-"));
    Script s;
    s.cost = c.cost;
    CaptureState st;
    CaptureOptions o = options();
    o.timing.sample_limit = o.timing.sample;
    o.launch = [&s](const fs::path&) -> Result<std::unique_ptr<Browser>, RenderError> {
      std::lock_guard<std::mutex> lock(s.mu);
      return std::unique_ptr<Browser>(std::make_unique<FakeBrowser>(s, s.launched++));
    };
    auto out = capture_frames(30, work.path(), "u", "c", 600, st, {}, {}, o);
    ASSERT_TRUE(out.ok()) << out.error().display();
    EXPECT_EQ(out->workers, c.peak);
    EXPECT_EQ(st.allowed_workers.load(), c.allowed_after);
    EXPECT_EQ(st.captured + st.reused + st.resumed, 600u);
  }
}

// With the default pace window, the added workers' browsers start with the
// first and each is let in within a second; one that adds no pace (every
// browser painting on one core) is withdrawn once it has finished its chunk.
TEST_F(CaptureFixture, AddedWorkersCaptureWithinASecondAndOneThatAddsNothingIsWithdrawn) {
  const struct {
    const char* name;
    bool one_core;
    unsigned allowed_after;
  } cases[] = {
      {"a core each", false, 3},
      {"one core for all", true, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    tvrl_base::TempDir work = std::move(*tvrl_base::TempDir::create("renderd-capture-"));
    Script s;
    s.one_core = c.one_core;
    s.cost = [](unsigned, std::uint32_t) { return std::chrono::microseconds(10000); };
    CaptureState st;
    CaptureOptions o = options();
    o.timing = CaptureTiming{};
    o.launch = [&s](const fs::path&) -> Result<std::unique_ptr<Browser>, RenderError> {
      std::lock_guard<std::mutex> lock(s.mu);
      return std::unique_ptr<Browser>(std::make_unique<FakeBrowser>(s, s.launched++));
    };
    const auto start = std::chrono::steady_clock::now();
    auto out = capture_frames(30, work.path(), "u", "c", 360, st, {}, {}, o);
    ASSERT_TRUE(out.ok()) << out.error().display();
    EXPECT_EQ(out->workers, 3u);
    EXPECT_EQ(s.launched, 3u);
    EXPECT_EQ(st.allowed_workers.load(), c.allowed_after);
    ASSERT_EQ(s.first_paint.count(1), 1u) << "the second worker captured nothing";
    // The first window ends at 0.5 s, long after its 8 frames of 10 ms.
    EXPECT_LT(s.first_paint[1] - start, 1500ms);
    if (c.one_core) {
      EXPECT_EQ(s.first_paint.count(2), 0u) << "the third worker was let in";
    } else {
      ASSERT_EQ(s.first_paint.count(2), 1u);
      EXPECT_LT(s.first_paint[2] - start, 2500ms);
    }
    EXPECT_EQ(st.captured + st.reused + st.resumed, 360u);
    for (std::uint32_t f = 0; f < 360; ++f) ASSERT_TRUE(frame_present(work.path(), f)) << f;
  }
}

TEST_F(CaptureFixture, MemoryPressureShedsOneWorkerPerStep) {
  script.cost = [](unsigned, std::uint32_t) { return std::chrono::microseconds(2000); };
  std::atomic<bool> drop{false};
  std::thread pressure([&] {
    // Once the third worker is in, memory runs low.
    while (state.allowed_workers.load() < 3 && state.done.load() < 1700) std::this_thread::sleep_for(5ms);
    std::this_thread::sleep_for(50ms);
    probe.memory = (std::uint64_t{3} << 30) - 1;
    drop = true;
  });
  auto out = run(3000);
  pressure.join();
  ASSERT_TRUE(out.ok()) << out.error().display();
  ASSERT_TRUE(drop.load());
  EXPECT_EQ(out->workers, 3u);
  EXPECT_EQ(state.allowed_workers.load(), 1u);
  EXPECT_EQ(state.captured + state.reused + state.resumed, 3000u);
}

TEST_F(CaptureFixture, FailuresEndTheCaptureWithTheFirstError) {
  {
    SCOPED_TRACE("never ready");
    script.open = [](unsigned) {
      std::this_thread::sleep_for(500ms);
      return Result<void, RenderError>(tvrl_base::err(RenderError::cdp("renderer did not become ready")));
    };
    CaptureOptions o = options();
    o.timing.ready = 100ms;
    const auto start = std::chrono::steady_clock::now();
    auto out = capture_frames(30, dir.path(), "u", "c", 100, state, {}, {}, o);
    ASSERT_FALSE(out.ok());
    EXPECT_EQ(out.error().display(), "CDP protocol error: worker 0 startup timed out");
    EXPECT_GE(std::chrono::steady_clock::now() - start, 500ms);  // joined after navigate gave up
  }
}

TEST_F(CaptureFixture, AnAddedWorkerThatDoesNotGetGoingIsWithdrawn) {
  const struct {
    const char* name;
    std::function<Result<void, RenderError>(unsigned)> open;
  } cases[] = {
      {"slower than the limit", [](unsigned w) {
         if (w == 1) std::this_thread::sleep_for(300ms);
         return Result<void, RenderError>();
       }},
      {"its browser fails", [](unsigned w) {
         if (w == 1) return Result<void, RenderError>(tvrl_base::err(RenderError::chromium("DevToolsActivePort timeout")));
         return Result<void, RenderError>();
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Script s;
    s.cost = [](unsigned, std::uint32_t) { return std::chrono::microseconds(2000); };
    s.open = c.open;
    CaptureState st;
    CaptureOptions o = options();
    o.timing.ready = 100ms;
    o.launch = [&s](const fs::path&) -> Result<std::unique_ptr<Browser>, RenderError> {
      std::lock_guard<std::mutex> lock(s.mu);
      return std::unique_ptr<Browser>(std::make_unique<FakeBrowser>(s, s.launched++));
    };
    tvrl_base::TempDir work = std::move(*tvrl_base::TempDir::create("renderd-capture-"));
    auto out = capture_frames(30, work.path(), "u", "c", 1800, st, {}, {}, o);
    ASSERT_TRUE(out.ok()) << out.error().display();
    // Both added workers start at once; the third ends unused.
    EXPECT_EQ(out->workers, 3u);
    EXPECT_EQ(s.launched, 3u);  // the added one is not replaced
    EXPECT_EQ(st.allowed_workers.load(), 1u);
    EXPECT_EQ(s.first_paint.count(2), 0u);
    EXPECT_EQ(st.captured + st.reused + st.resumed, 1800u);
  }
}

TEST_F(CaptureFixture, ABrowserThatGivesOutIsReplacedAndTheMissingFramesCaptured) {
  const auto gone = [] { return RenderError::cdp("websocket closed"); };
  const struct {
    const char* name;
    std::function<Result<void, RenderError>(unsigned browser)> open;
    // The browser gives out when asked for this frame.
    std::function<bool(unsigned browser, std::uint32_t frame)> fails;
    unsigned launched;
    std::string error;  // empty: the render succeeds
  } cases[] = {
      {"dies mid-chunk", nullptr, [](unsigned b, std::uint32_t f) { return b == 0 && f == 50; }, 2, ""},
      {"dies twice, each time after some frames", nullptr,
       [](unsigned b, std::uint32_t f) { return (b == 0 && f == 20) || (b == 1 && f == 70); }, 3, ""},
      {"fails to start once", [](unsigned b) {
         if (b == 0) return Result<void, RenderError>(tvrl_base::err(RenderError::chromium("DevToolsActivePort timeout")));
         return Result<void, RenderError>();
       }, nullptr, 2, ""},
      {"the new browser gives out before a frame", nullptr, [](unsigned, std::uint32_t f) { return f == 50; }, 2,
       "CDP protocol error: websocket closed\nChrome log:\ntail of worker 1"},
      {"every browser gives out after ten frames", nullptr,
       [](unsigned b, std::uint32_t f) { return f == 10 * (b + 1); }, 4,
       "CDP protocol error: websocket closed\nChrome log:\ntail of worker 3"},
      {"the page reports its own errors", [](unsigned) {
         return Result<void, RenderError>(tvrl_base::err(
             RenderError::cdp("renderer did not become ready\nPage errors:\nContractError: job.slides: empty")));
       }, nullptr, 1,
       "CDP protocol error: renderer did not become ready\nPage errors:\nContractError: job.slides: empty"
       "\nChrome log:\ntail of worker 0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    tvrl_base::TempDir work = std::move(*tvrl_base::TempDir::create("renderd-capture-"));
    // Frame 3 is left from an earlier render.
    ASSERT_TRUE(tvrl_base::write_file_atomic(frame_path(work.path(), 3, ".jpg"), "old").ok());
    ASSERT_TRUE(tvrl_base::write_file_atomic(frame_path(work.path(), 3, ".key"), "k100").ok());
    Script s;
    if (c.open) s.open = c.open;
    if (c.fails) {
      s.fail_at = [&](unsigned b, std::uint32_t ms) {
        const std::uint32_t f = static_cast<std::uint32_t>((std::uint64_t{ms} * 30 + 999) / 1000);
        return c.fails(b, f) ? std::optional<RenderError>(gone()) : std::nullopt;
      };
    }
    CaptureState st;
    CaptureOptions o = options();
    o.launch = [&s](const fs::path&) -> Result<std::unique_ptr<Browser>, RenderError> {
      std::lock_guard<std::mutex> lock(s.mu);
      return std::unique_ptr<Browser>(std::make_unique<FakeBrowser>(s, s.launched++));
    };
    // One chunk: a single worker, so the browsers are its replacements.
    auto out = capture_frames(30, work.path(), "u", "c", 100, st, {}, {}, o);
    EXPECT_EQ(s.launched, c.launched);
    if (!c.error.empty()) {
      ASSERT_FALSE(out.ok());
      EXPECT_EQ(out.error().display(), c.error);
      continue;
    }
    ASSERT_TRUE(out.ok()) << out.error().display();
    EXPECT_EQ(out->workers, 1u);
    // Each frame was handled once, the old one resumed.
    EXPECT_EQ(st.resumed.load(), 1u);
    EXPECT_EQ(st.captured + st.reused + st.resumed, 100u);
    EXPECT_EQ(st.done.load(), 100u);
    for (std::uint32_t f = 0; f < 100; ++f) {
      ASSERT_TRUE(frame_present(work.path(), f)) << f;
      if (f == 3) continue;
      ASSERT_EQ(read(frame_path(work.path(), f, ".jpg")), "JPEG q95 at " + std::to_string(f * 1000 / 30)) << f;
    }
    // The URLs of every browser's page count, those of the failed ones included.
    EXPECT_EQ(out->urls.size(), 2u * c.launched);
  }
}

TEST_F(CaptureFixture, WorkerErrorsCancellationAndLongTimelines) {
  const struct {
    const char* name;
    std::uint32_t first;  // next frame to claim
    std::uint32_t total;
    std::function<std::optional<RenderError>(unsigned, std::uint32_t)> fail_at;
    bool cancel;
    std::string error;
  } cases[] = {
      {"render fails in every browser", 0, 120, [](unsigned, std::uint32_t ms) {
         return ms == 1000 ? std::optional<RenderError>(RenderError::cdp("boom")) : std::nullopt; },
       false, "CDP protocol error: boom\nChrome log:\ntail of worker 1"},
      {"cancelled", 0, 300, [](unsigned, std::uint32_t) { return std::optional<RenderError>(); }, true,
       "render cancelled"},
      {"timeline too long", 128849019, 128849020, [](unsigned, std::uint32_t) { return std::optional<RenderError>(); },
       false, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    tvrl_base::TempDir work = std::move(*tvrl_base::TempDir::create("renderd-capture-"));
    Script s;
    s.fail_at = c.fail_at;
    CaptureState st;
    st.next_frame = c.first;
    CaptureOptions o = options();
    o.launch = [&s](const fs::path&) -> Result<std::unique_ptr<Browser>, RenderError> {
      std::lock_guard<std::mutex> lock(s.mu);
      return std::unique_ptr<Browser>(std::make_unique<FakeBrowser>(s, s.launched++));
    };
    // Cancelled once forty frames are there, whichever thread asks.
    CancelCheck cancel;
    if (c.cancel) cancel = [&] { return frame_present(work.path(), 39); };
    auto out = capture_frames(30, work.path(), "u", "c", c.total, st, {}, cancel, o);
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
  auto out = capture_frames(30, dir.path(), "u", "c", 100, state, {}, [&] { return cancelled.load(); }, o);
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
  auto out = capture_frames(30, dir.path(), "u", "c", 3000, state, {}, [&] { return cancelled.load(); }, o);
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
    auto out = capture_frames(30, dir.path(), "u", never, 30, state, {}, [&] { return cancelled.load(); }, o);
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
  auto out = monitor.into_result(1);
  ASSERT_FALSE(out.ok());
  EXPECT_EQ(out.error().display(), "CDP protocol error: capture workers disconnected");
}

}  // namespace
}  // namespace tvrl_renderd::pipeline
