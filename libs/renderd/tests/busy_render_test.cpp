// Renders with real Chromium and ffmpeg where the machine does not help: two
// cores shared with busy loops, and a browser killed in the middle of the
// capture. Either way the video must come out whole.
#include <dirent.h>
#include <sched.h>
#include <signal.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/media.hpp"
#include "tvrl_base/fs.hpp"
#include "tvrl_base/process.hpp"
#include "tvrl_renderd/pipeline.hpp"

namespace tvrl_renderd::pipeline {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

const fs::path kChromium = "/usr/bin/chromium";
const fs::path kFfmpeg = "/usr/bin/ffmpeg";
constexpr std::uint32_t kFrames = 45;  // slides of 1 s and 0.5 s at 30 fps
// Far beyond what a loaded two-core machine needs; only a hang reaches it.
constexpr auto kDeadline = 10min;

std::string timeline(int slide, int ms, const std::string& extra) {
  const std::string hash(64, 'a');
  return R"({"schema_version":"1.1","slide_index":)" + std::to_string(slide) + R"(,"fps":30,"duration_ms":)" +
         std::to_string(ms) + R"(,"duration_frames":)" + std::to_string(ms * 30 / 1000) +
         R"(,"lead_in_ms":150,"tail_ms":200,"audio":{"file":"cache/audio/en/slide_00)" + std::to_string(slide) +
         R"(.wav","duration_ms":)" + std::to_string(ms) + R"(,"timing_confidence":"high"},"speech":[],)"
         R"("inputs":{"story_hash":")" + hash + R"(","storyboard_hash":")" + hash + R"(","audio_hash":")" + hash +
         R"(","tts_engine":"kokoro","engine_version":"1","timeline_revision":3})" + extra + "}";
}

// Frames and duration of each stream, as ffprobe counts them.
nlohmann::json probe(const fs::path& video) {
  tvrl_base::Command cmd;
  cmd.program = "/usr/bin/ffprobe";
  cmd.args = {"-v", "error", "-count_frames", "-show_entries", "stream=codec_type,nb_read_frames,duration",
              "-of", "json", video.native()};
  auto run = tvrl_base::run(cmd);
  EXPECT_TRUE(run.ok() && run->status.success()) << (run.ok() ? run->err : run.error().message);
  return run.ok() ? nlohmann::json::parse(run->out, nullptr, false) : nlohmann::json();
}

void expect_whole_video(const fs::path& video) {
  const nlohmann::json streams = probe(video)["streams"];
  ASSERT_TRUE(streams.is_array() && streams.size() == 2) << streams.dump();
  for (const auto& s : streams) {
    SCOPED_TRACE(s.dump());
    EXPECT_NEAR(std::stod(s["duration"].get<std::string>()), 1.5, 0.0005);
    if (s["codec_type"] == "video") {
      EXPECT_EQ(s["nb_read_frames"], std::to_string(kFrames));
    }
  }
}

// The browsers this process started (each leads its own process group).
std::vector<pid_t> browsers() {
  std::vector<pid_t> out;
  DIR* d = ::opendir("/proc");
  if (d == nullptr) return out;
  while (dirent* e = ::readdir(d)) {
    const std::string name = e->d_name;
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream stat("/proc/" + name + "/stat");
    std::string line;
    std::getline(stat, line);
    const std::size_t open = line.find('(');
    const std::size_t close = line.rfind(')');
    if (open == std::string::npos || close == std::string::npos || close + 2 >= line.size()) continue;
    std::istringstream rest(line.substr(close + 2));
    char state = 0;
    pid_t ppid = 0;
    rest >> state >> ppid;
    if (ppid == ::getpid() && state != 'Z' && line.compare(open + 1, close - open - 1, "chromium") == 0) {
      out.push_back(std::stoi(name));
    }
  }
  ::closedir(d);
  return out;
}

bool ended(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(stat, line)) return true;
  const std::size_t close = line.rfind(')');
  return close == std::string::npos || close + 2 >= line.size() || line[close + 2] == 'Z';
}

// Waits for the condition, polling; false when the deadline passed first.
template <class F>
bool wait_for(F done, Clock::duration limit) {
  const auto deadline = Clock::now() + limit;
  while (!done()) {
    if (Clock::now() >= deadline) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

// Busy loops on the two CPUs this thread is pinned to; the render, its
// browsers and ffmpeg inherit the pinning and share the CPUs with them.
class CpuLoad {
 public:
  CpuLoad(unsigned threads) {
    cpu_set_t allowed;
    CPU_ZERO(&allowed);
    if (::sched_getaffinity(0, sizeof allowed, &allowed) != 0) return;
    cpu_set_t two;
    CPU_ZERO(&two);
    int picked = 0;
    for (int cpu = CPU_SETSIZE - 1; cpu >= 0 && picked < 2; --cpu) {
      if (!CPU_ISSET(cpu, &allowed)) continue;
      CPU_SET(cpu, &two);
      ++picked;
    }
    if (picked < 2 || ::sched_setaffinity(0, sizeof two, &two) != 0) return;
    old_ = allowed;
    pinned_ = true;
    for (unsigned i = 0; i < threads; ++i) {
      loops_.emplace_back([this] {
        std::uint64_t x = 0;
        while (!stop_.load(std::memory_order_relaxed)) x = x * 6364136223846793005ULL + 1;
        sink_.fetch_add(x, std::memory_order_relaxed);
      });
    }
  }
  ~CpuLoad() {
    stop_ = true;
    for (auto& t : loops_) t.join();
    if (pinned_) ::sched_setaffinity(0, sizeof old_, &old_);
  }
  bool pinned() const { return pinned_; }

 private:
  std::atomic<bool> stop_{false};
  std::atomic<std::uint64_t> sink_{0};
  std::vector<std::thread> loops_;
  cpu_set_t old_{};
  bool pinned_ = false;
};

struct BusyRender : ::testing::Test {
  tvrl_base::TempDir dir = std::move(*tvrl_base::TempDir::create("renderd-busy-"));
  model::RenderJob job;

  void put(const fs::path& p, const std::string& bytes) {
    fs::create_directories(p.parent_path());
    ASSERT_TRUE(tvrl_base::write_file_atomic(p, bytes).ok()) << p;
  }

  void SetUp() override {
    ASSERT_TRUE(fs::is_regular_file(kChromium) && fs::is_regular_file(kFfmpeg))
        << "Chromium or ffmpeg is missing: run scripts/install-deps";
    job.root = dir.path() / "deck.tavpro";
    job.template_id = "data_focus_v1";
    job.lang = "en";
    // A zoom over most of slide 1 and a cross-fade into slide 2: nearly every
    // frame differs from the one before, so nearly every frame is captured.
    const std::string texts[] = {
        timeline(1, 1000,
                 R"(,"events":[{"start_frame":2,"end_frame":28,"track":"camera","action_index":0,)"
                 R"("type":"zoom_and_highlight","group":0,"resolved_from":"trigger_word"}],)"
                 R"("subtitles":{"enabled":true,"mode":"line","cues":[{"start_ms":0,"end_ms":900,"lines":["Hello"]}]})"),
        timeline(2, 500,
                 R"(,"events":[],"subtitles":{"enabled":true,"mode":"line","cues":[]},)"
                 R"("transition":{"effect":"fade_cross","duration_ms":600,"before_ms":300,"after_ms":300})"),
    };
    for (std::uint32_t n : {1u, 2u}) {
      model::RenderSlide s;
      s.slide = n;
      s.png = "source/slides_png/slide_00" + std::to_string(n) + ".png";
      s.timeline = "cache/timeline/en/slide_00" + std::to_string(n) + ".json";
      s.audio = "cache/audio/en/slide_00" + std::to_string(n) + ".wav";
      if (n == 1) {
        s.actions.push_back(model::RenderAction{"zoom_and_highlight", std::array<double, 4>{0.2, 0.2, 0.4, 0.3}, 1.4,
                                                "glow_amber", std::nullopt, std::nullopt, std::nullopt});
      }
      put(job.root / s.png, testing::solid_png(n == 1 ? 0x30 : 0xB0));
      put(job.root / s.timeline, texts[n - 1]);
      put(job.root / s.audio, testing::tone_wav(n == 1 ? 1000 : 500));
      job.slides.push_back(s);
    }
  }

  // Renders on a thread of its own, so the test can stop it at the deadline
  // through the cancel check; `cancel` is asked before every frame as well.
  Result<RenderSummary, RenderError> render_within(const fs::path& output, const CancelCheck& cancel = {}) {
    std::mutex mu;
    std::condition_variable cv;
    std::optional<Result<RenderSummary, RenderError>> result;
    std::atomic<bool> late{false};
    std::thread worker([&] {
      auto r = render({.job = job,
                       .output = output,
                       .work = dir.path() / "frames",
                       .chrome = kChromium,
                       .ffmpeg = kFfmpeg,
                       .cancel = [&] { return late.load() || (cancel && cancel()); }});
      std::lock_guard<std::mutex> lock(mu);
      result.emplace(std::move(r));
      cv.notify_all();
    });
    {
      std::unique_lock<std::mutex> lock(mu);
      if (!cv.wait_for(lock, kDeadline, [&] { return result.has_value(); })) {
        late = true;
        ADD_FAILURE() << "the render did not finish within the deadline";
        cv.wait(lock, [&] { return result.has_value(); });
      }
    }
    worker.join();
    return std::move(*result);
  }
};

TEST_F(BusyRender, FinishesBesideBusyLoopsOnTwoCores) {
  // Six loops per core: the browser's start-up and the page load take many
  // times longer than on an idle machine.
  CpuLoad load(12);
  ASSERT_TRUE(load.pinned()) << "fewer than two CPUs to pin to";
  const fs::path output = dir.path() / "busy.mp4";
  auto summary = render_within(output);
  ASSERT_TRUE(summary.ok()) << summary.error().display();
  EXPECT_EQ(summary->captured + summary->reused + summary->resumed, kFrames);
  expect_whole_video(output);
}

TEST_F(BusyRender, ABrowserKilledMidCaptureIsReplacedAndTheVideoIsWhole) {
  // Once nine frames are on disk, every cancel check is held (the capture's before its next
  // frame, and the encoders' and the progress ticker's, which ask it too) while the test
  // kills the browser.
  std::mutex mu;
  std::condition_variable cv;
  bool held = false;
  bool killed = false;
  bool over = false;  // the render ended
  std::size_t captured_before_kill = 0;
  const fs::path frames = dir.path() / "frames";
  const auto captured = [&] {
    std::size_t n = 0;
    std::error_code ec;
    for (fs::directory_iterator it(frames, ec), end; !ec && it != end; it.increment(ec)) {
      if (it->path().extension() == ".key") ++n;
    }
    return n;
  };
  const CancelCheck hold = [&] {
    std::unique_lock<std::mutex> lock(mu);
    if (!held) {
      if (captured() < 9 || browsers().empty()) return false;
      held = true;
      cv.notify_all();
    }
    cv.wait(lock, [&] { return killed; });
    return false;
  };
  std::thread killer([&] {
    std::unique_lock<std::mutex> lock(mu);
    cv.wait(lock, [&] { return held || over; });
    if (!held) return;
    captured_before_kill = captured();
    const std::vector<pid_t> running = browsers();
    EXPECT_EQ(running.size(), 1u);
    for (pid_t pid : running) {
      ::kill(-pid, SIGKILL);
      EXPECT_TRUE(wait_for([&] { return ended(pid); }, 60s)) << "browser " << pid << " still runs";
    }
    killed = true;
    cv.notify_all();
  });
  const fs::path output = dir.path() / "killed.mp4";
  auto summary = render_within(output, hold);
  {
    // A render that never reached frame 10 must not leave the killer waiting.
    std::lock_guard<std::mutex> lock(mu);
    over = true;
    cv.notify_all();
  }
  killer.join();
  ASSERT_TRUE(killed) << "the render never reached its 10th frame";
  EXPECT_LT(captured_before_kill, kFrames) << "the capture had ended before the kill";
  ASSERT_TRUE(summary.ok()) << summary.error().display();
  EXPECT_EQ(summary->captured + summary->reused + summary->resumed, kFrames);
  expect_whole_video(output);
}

}  // namespace
}  // namespace tvrl_renderd::pipeline
