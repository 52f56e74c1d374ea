// The render pipeline against a bare capture on the same frames: a 60 s job
// in which nearly every frame differs (a slow pan with a pulsing highlight),
// rendered by `render` on a fresh work folder, then the same number of
// browsers doing only render_at + capture_jpeg into files, and one ffmpeg
// with the same arguments. Both count frames over wall time to the video.
// Also reported: the time from the last captured frame to the finished MP4
// (tail_s), the work folder's size after the render (cache_bytes), and an
// unchanged render of the same job to another file (unchanged_s, copying
// video_bytes). TVRL_BENCH_SECONDS shortens the job.
#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <thread>

#include "tvrl_base/process.hpp"
#include "tvrl_base/fs.hpp"
#include "tvrl_renderd/browser_job.hpp"
#include "tvrl_renderd/cdp.hpp"
#include "tvrl_renderd/chrome.hpp"
#include "tvrl_renderd/ffmpeg.hpp"
#include "tvrl_renderd/html.hpp"
#include "tvrl_renderd/pipeline.hpp"
#include "tvrl_renderd/server.hpp"

namespace {

namespace fs = std::filesystem;
using namespace tvrl_renderd;
using Clock = std::chrono::steady_clock;

// A 1920x1080 grey PNG, made by ffmpeg.
std::string slide_png(const fs::path& dir) {
  tvrl_base::Command cmd;
  cmd.program = "/usr/bin/ffmpeg";
  const fs::path out = dir / "slide.png";
  cmd.args = {"-y", "-loglevel", "error", "-f", "lavfi", "-i", "color=c=0x505050:s=1920x1080", "-frames:v", "1",
              out.native()};
  (void)tvrl_base::run(cmd);
  auto bytes = tvrl_base::read_file(out);
  return bytes ? *bytes : std::string();
}

// 24000 Hz mono 16-bit silence of the given length.
std::string silent_wav(std::uint32_t ms) {
  const auto le = [](std::uint32_t v, int bytes) {
    std::string out;
    for (int i = 0; i < bytes; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
    return out;
  };
  const std::uint32_t size = ms * 48;
  return "RIFF" + le(36 + size, 4) + "WAVE" + "fmt " + le(16, 4) + le(1, 2) + le(1, 2) + le(24000, 4) +
         le(48000, 4) + le(2, 2) + le(16, 2) + "data" + le(size, 4) + std::string(size, '\0');
}

int seconds() {
  const char* s = std::getenv("TVRL_BENCH_SECONDS");
  return s != nullptr && std::atoi(s) > 0 ? std::atoi(s) : 60;
}

model::RenderJob make_job(const fs::path& root, int secs) {
  const int ms = secs * 1000;
  const int frames = secs * 30;
  const std::string hash(64, 'a');
  const std::string timeline =
      R"({"schema_version":"1.1","slide_index":1,"fps":30,"duration_ms":)" + std::to_string(ms) +
      R"(,"duration_frames":)" + std::to_string(frames) +
      R"(,"lead_in_ms":0,"tail_ms":0,"audio":{"file":"cache/audio/en/slide_001.wav","duration_ms":)" +
      std::to_string(ms) + R"(,"timing_confidence":"high"},"speech":[],"inputs":{"story_hash":")" + hash +
      R"(","storyboard_hash":")" + hash + R"(","audio_hash":")" + hash +
      R"(","tts_engine":"kokoro","engine_version":"1","timeline_revision":3},)"
      R"("events":[{"start_frame":0,"end_frame":)" + std::to_string(frames - 1) +
      R"(,"track":"camera","action_index":0,"type":"pan_and_zoom","group":0,"resolved_from":"trigger_word"}],)"
      R"("subtitles":{"enabled":false,"mode":"line","cues":[]}})";
  model::RenderJob job;
  job.root = root;
  job.template_id = "data_focus_v1";
  job.lang = "en";
  model::RenderSlide s;
  s.slide = 1;
  s.png = "source/slides_png/slide_001.png";
  s.timeline = "cache/timeline/en/slide_001.json";
  s.audio = "cache/audio/en/slide_001.wav";
  s.actions.push_back(model::RenderAction{"pan_and_zoom", std::array<double, 4>{0.1, 0.1, 0.5, 0.5}, 1.6,
                                          "pulse_border_teal", std::nullopt, std::nullopt, std::nullopt});
  job.slides.push_back(s);
  for (const auto& [rel, bytes] :
       {std::pair{s.png, slide_png(root.parent_path())}, std::pair{s.timeline, timeline},
        std::pair{s.audio, silent_wav(static_cast<std::uint32_t>(ms))}}) {
    fs::create_directories((root / rel).parent_path());
    (void)tvrl_base::write_file_atomic(root / rel, bytes);
  }
  return job;
}

// Browsers that only paint and screenshot their share of the frames, then one
// encode; 0 when a browser or the encoder failed.
double bare_run(const model::RenderJob& job, unsigned workers, std::uint32_t total, const fs::path& work,
                const fs::path& output) {
  const auto start = Clock::now();
  const std::string token = "bench";
  auto bj = model::browser_job(job, token);
  auto doc = html::renderer_document(*bj);
  auto server = server::StaticServer::start(job.root, token, *doc);
  const std::string url = "http://127.0.0.1:" + std::to_string(server->port()) + "/renderer.html?token=" + token;
  std::vector<std::thread> threads;
  std::atomic<bool> failed{false};
  const std::uint32_t share = (total + workers - 1) / workers;
  for (unsigned w = 0; w < workers; ++w) {
    threads.emplace_back([&, w] {
      auto browser = chrome::Chrome::launch("/usr/bin/chromium");
      if (!browser) {
        failed = true;
        return;
      }
      auto client = cdp::Cdp::connect(browser->take_pipe());
      if (!client || !client->navigate(url)) {
        failed = true;
        return;
      }
      for (std::uint32_t f = w * share; f < std::min(total, (w + 1) * share); ++f) {
        (void)client->render_at(static_cast<std::uint32_t>(std::uint64_t{f} * 1000 / 30));
        auto jpeg = client->capture_jpeg(95);
        if (!jpeg) {
          failed = true;
          return;
        }
        (void)tvrl_base::write_file_atomic(pipeline::frame_path(work, f, ".jpg"), *jpeg);
      }
    });
  }
  for (auto& t : threads) t.join();
  if (failed) return 0;
  auto encoder = ffmpeg::Ffmpeg::start(30, {{job.root / job.slides[0].audio, 0, total}}, output, "/usr/bin/ffmpeg");
  if (!encoder) return 0;
  for (std::uint32_t f = 0; f < total; ++f) (void)ffmpeg::pipe_frames(pipeline::frame_path(work, f, ".jpg"), *encoder);
  if (!encoder->finish()) return 0;
  return total / std::chrono::duration<double>(Clock::now() - start).count();
}

void BM_RenderAgainstBareCapture(benchmark::State& state) {
  for (auto _ : state) {
    auto dir = *tvrl_base::TempDir::create("renderd-bench-");
    const model::RenderJob job = make_job(dir.path() / "deck.tavpro", seconds());
    const auto start = Clock::now();
    Clock::time_point last_capture = start;
    const pipeline::Progress progress = [&](std::uint32_t done, std::uint32_t total) {
      if (done == total) last_capture = Clock::now();
    };
    auto summary = pipeline::render(job, dir.path() / "video.mp4", dir.path() / "work", std::nullopt, std::nullopt,
                                    progress, {});
    const auto end = Clock::now();
    const double wall = std::chrono::duration<double>(end - start).count();
    if (!summary) {
      state.SkipWithError(summary.error().display().c_str());
      return;
    }
    std::uintmax_t cache_bytes = 0;
    for (const auto& e : fs::directory_iterator(dir.path() / "work")) cache_bytes += e.file_size();
    const auto again_start = Clock::now();
    auto again = pipeline::render(job, dir.path() / "copy.mp4", dir.path() / "work", std::nullopt, std::nullopt,
                                  {}, {});
    const double unchanged = std::chrono::duration<double>(Clock::now() - again_start).count();
    if (!again || again->captured != 0) {
      state.SkipWithError(again ? "the unchanged render captured frames" : again.error().display().c_str());
      return;
    }
    fs::create_directories(dir.path() / "bare");
    const double bare = bare_run(job, std::max(1u, summary->workers), summary->frames, dir.path() / "bare",
                                 dir.path() / "bare.mp4");
    const double pipeline_fps = summary->frames / wall;
    state.counters["frames"] = summary->frames;
    state.counters["workers"] = summary->workers;
    state.counters["captured"] = summary->captured;
    state.counters["pipeline_fps"] = pipeline_fps;
    state.counters["bare_fps"] = bare;
    state.counters["ratio"] = bare > 0 ? pipeline_fps / bare : 0.0;  // 0: the bare capture failed
    state.counters["tail_s"] = std::chrono::duration<double>(end - last_capture).count();
    state.counters["cache_bytes"] = static_cast<double>(cache_bytes);
    state.counters["unchanged_s"] = unchanged;
    state.counters["video_bytes"] = static_cast<double>(fs::file_size(dir.path() / "copy.mp4"));
  }
}
BENCHMARK(BM_RenderAgainstBareCapture)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace
