// The render pipeline against a bare capture on the same frames: a 60 s job
// in which nearly every frame differs (a slow pan with a pulsing highlight),
// rendered by `render` on a fresh work folder, then the same number of
// browsers doing only render_at + capture_jpeg into files, and one piece
// encoder (ffmpeg::PieceFeed) over all of them. Both count frames over wall
// time to the video.
// Also reported: the time from the last captured frame to the finished MP4
// (tail_s), the bytes of the frames the render wrote, counted once the last
// one is captured (frame_bytes), and an unchanged render of the same job to
// another file (unchanged_s, copying video_bytes). The work folder is left as
// the renderer leaves it. Chromium and ffmpeg are found as the renderer finds
// them. TVRL_BENCH_SECONDS shortens the job.
#include <benchmark/benchmark.h>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <thread>

#include "tvrl_base/fs.hpp"
#include "tvrl_base/process.hpp"
#include "tvrl_renderd/browser_job.hpp"
#include "tvrl_renderd/cdp.hpp"
#include "tvrl_renderd/chrome.hpp"
#include "tvrl_renderd/ffmpeg.hpp"
#include "tvrl_renderd/html.hpp"
#include "tvrl_renderd/leftovers.hpp"
#include "tvrl_renderd/piece_feed.hpp"
#include "tvrl_renderd/pipeline.hpp"
#include "tvrl_renderd/server.hpp"

namespace {

namespace fs = std::filesystem;
using namespace tvrl_renderd;
using Clock = std::chrono::steady_clock;

// A 1920x1080 grey PNG, made by ffmpeg; empty when that failed.
std::string slide_png(const fs::path& ffmpeg, const fs::path& dir) {
  tvrl_base::Command cmd;
  cmd.program = ffmpeg;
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

// The job's files under root; nothing when one could not be made.
std::optional<model::RenderJob> make_job(const fs::path& ffmpeg, const fs::path& root, int secs) {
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
  const std::string png = slide_png(ffmpeg, root.parent_path());
  if (png.empty()) return std::nullopt;
  for (const auto& [rel, bytes] : {std::pair{s.png, png}, std::pair{s.timeline, timeline},
                                   std::pair{s.audio, silent_wav(static_cast<std::uint32_t>(ms))}}) {
    std::error_code ec;
    fs::create_directories((root / rel).parent_path(), ec);
    if (ec || !tvrl_base::write_file_atomic(root / rel, bytes)) return std::nullopt;
  }
  return job;
}

// The bytes of the frame files in work.
std::uintmax_t frame_bytes(const fs::path& work) {
  std::uintmax_t bytes = 0;
  std::error_code ec;
  for (fs::directory_iterator it(work, ec), end; !ec && it != end; it.increment(ec)) {
    if (!pipeline::frame_file_name(it->path().filename().native())) continue;
    std::error_code size_ec;
    const std::uintmax_t size = it->file_size(size_ec);
    if (!size_ec) bytes += size;
  }
  return bytes;
}

// Browsers that only paint and screenshot their share of the frames, then one
// encode of them all with the piece encoder's arguments; 0 when a browser or
// the encoder failed.
double bare_run(const model::RenderJob& job, unsigned workers, std::uint32_t total, const fs::path& chromium,
                const fs::path& ffmpeg, const fs::path& work, const fs::path& output) {
  const auto start = Clock::now();
  const std::string token = "bench";
  auto bj = model::browser_job(job, token);
  if (!bj) return 0;
  auto doc = html::renderer_document(*bj);
  if (!doc) return 0;
  auto server = server::StaticServer::start(job.root, token, *doc);
  if (!server) return 0;
  const std::string url = "http://127.0.0.1:" + std::to_string(server->port()) + "/renderer.html?token=" + token;
  std::vector<std::thread> threads;
  std::atomic<bool> failed{false};
  const std::uint32_t share = (total + workers - 1) / workers;
  for (unsigned w = 0; w < workers; ++w) {
    threads.emplace_back([&, w] {
      auto browser = chrome::Chrome::launch(chromium);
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
  ffmpeg::PieceFeed encoder(30, output, ffmpeg);
  for (std::uint32_t f = 0; f < total; ++f) (void)encoder.add_file(pipeline::frame_path(work, f, ".jpg"));
  if (!encoder.finish()) return 0;
  return total / std::chrono::duration<double>(Clock::now() - start).count();
}

void BM_RenderAgainstBareCapture(benchmark::State& state) {
  const auto chromium = chrome::Chrome::executable(std::nullopt);
  if (!chromium) return state.SkipWithError(chromium.error().display().c_str());
  const auto ffmpeg = ffmpeg::Ffmpeg::executable(std::nullopt);
  if (!ffmpeg) return state.SkipWithError(ffmpeg.error().display().c_str());
  for (auto _ : state) {
    auto dir = tvrl_base::TempDir::create("renderd-bench-");
    if (!dir) return state.SkipWithError(dir.error().message.c_str());
    // The renderer deletes the frames it dropped in the background; the
    // temporary folder goes only after that, also on an early return.
    struct AwaitRemovals {
      ~AwaitRemovals() { (void)pipeline::wait_for_removals(std::chrono::seconds(60)); }
    } await_removals;
    const auto job = make_job(*ffmpeg, dir->path() / "deck.tavpro", seconds());
    if (!job) return state.SkipWithError("cannot make the job's files");
    const fs::path work = dir->path() / "work";
    const auto start = Clock::now();
    Clock::time_point last_capture = start;
    std::uintmax_t frames_written = 0;
    const pipeline::Progress progress = [&](std::uint32_t done, std::uint32_t total) {
      if (done != total) return;
      last_capture = Clock::now();
      frames_written = frame_bytes(work);
    };
    // The user's own records, where the unchanged render finds the video to copy.
    pipeline::WorkRules rules;
    rules.outside_record = dir->path() / "user-renders" / "bench.leftovers";
    auto summary = pipeline::render({.job = *job,
                                     .output = dir->path() / "video.mp4",
                                     .work = work,
                                     .progress = progress,
                                     .rules = rules});
    const auto end = Clock::now();
    const double wall = std::chrono::duration<double>(end - start).count();
    if (!summary) return state.SkipWithError(summary.error().display().c_str());
    const auto again_start = Clock::now();
    auto again =
        pipeline::render({.job = *job, .output = dir->path() / "copy.mp4", .work = work, .rules = rules});
    const double unchanged = std::chrono::duration<double>(Clock::now() - again_start).count();
    if (!again) return state.SkipWithError(again.error().display().c_str());
    if (again->captured != 0) return state.SkipWithError("the unchanged render captured frames");
    std::error_code ec;
    const std::uintmax_t video_bytes = fs::file_size(dir->path() / "copy.mp4", ec);
    if (ec) return state.SkipWithError("the unchanged render wrote no video");
    fs::create_directories(dir->path() / "bare", ec);
    const double bare = bare_run(*job, std::max(1u, summary->workers), summary->frames, *chromium, *ffmpeg,
                                 dir->path() / "bare", dir->path() / "bare.mp4");
    if (bare <= 0) return state.SkipWithError("the bare capture failed");
    const double pipeline_fps = summary->frames / wall;
    state.counters["frames"] = summary->frames;
    state.counters["workers"] = summary->workers;
    state.counters["captured"] = summary->captured;
    state.counters["pipeline_fps"] = pipeline_fps;
    state.counters["bare_fps"] = bare;
    state.counters["ratio"] = pipeline_fps / bare;
    state.counters["tail_s"] = std::chrono::duration<double>(end - last_capture).count();
    state.counters["frame_bytes"] = static_cast<double>(frames_written);
    state.counters["unchanged_s"] = unchanged;
    state.counters["video_bytes"] = static_cast<double>(video_bytes);
  }
}
BENCHMARK(BM_RenderAgainstBareCapture)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace
