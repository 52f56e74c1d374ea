// A render job to an MP4 with real Chromium and ffmpeg: first render, a
// render that captures nothing, renders after edits that equal a render from
// an empty cache byte for byte, and renders resumed after a kill.
#include <dirent.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <set>
#include <thread>

#include "tvrl_base/fs.hpp"
#include "tvrl_base/hash.hpp"
#include "tvrl_base/process.hpp"
#include "tvrl_renderd/export_record.hpp"
#include "tvrl_renderd/leftovers.hpp"
#include "tvrl_renderd/pieces.hpp"
#include "tvrl_renderd/pipeline.hpp"

#include "support/media.hpp"

namespace tvrl_renderd::pipeline {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

const fs::path kChromium = "/usr/bin/chromium";
const fs::path kFfmpeg = "/usr/bin/ffmpeg";

std::string timeline(int slide, int ms, const std::string& extra) {
  const int frames = (ms * 30 + 999) / 1000;
  const std::string hash(64, 'a');
  return R"({"schema_version":"1.1","slide_index":)" + std::to_string(slide) + R"(,"fps":30,"duration_ms":)" +
         std::to_string(ms) + R"(,"duration_frames":)" + std::to_string(frames) +
         R"(,"lead_in_ms":150,"tail_ms":200,"audio":{"file":"cache/audio/en/slide_00)" + std::to_string(slide) +
         R"(.wav","duration_ms":)" + std::to_string(ms) + R"(,"timing_confidence":"high"},"speech":[],)"
         R"("inputs":{"story_hash":")" + hash + R"(","storyboard_hash":")" + hash + R"(","audio_hash":")" + hash +
         R"(","tts_engine":"kokoro","engine_version":"1","timeline_revision":3})" + extra + "}";
}

// ffprobe's view of the streams, as JSON.
nlohmann::json probe(const fs::path& video) {
  tvrl_base::Command cmd;
  cmd.program = "/usr/bin/ffprobe";
  cmd.args = {"-v", "error", "-count_frames", "-show_entries",
              "stream=codec_type,codec_name,pix_fmt,width,height,nb_read_frames,r_frame_rate,sample_rate,duration",
              "-of", "json", video.native()};
  auto run = tvrl_base::run(cmd);
  EXPECT_TRUE(run.ok() && run->status.success()) << (run.ok() ? run->err : run.error().message);
  return run.ok() ? nlohmann::json::parse(run->out, nullptr, false) : nlohmann::json();
}

void expect_complete_video(const fs::path& video) {
  const nlohmann::json streams = probe(video)["streams"];
  ASSERT_TRUE(streams.is_array()) << streams.dump();
  ASSERT_EQ(streams.size(), 2u) << streams.dump();
  for (const auto& s : streams) {
    SCOPED_TRACE(s.dump());
    const double duration = std::stod(s["duration"].get<std::string>());
    if (s["codec_type"] == "video") {
      EXPECT_EQ(s["codec_name"], "h264");
      EXPECT_EQ(s["pix_fmt"], "yuv420p");
      EXPECT_EQ(s["width"], 1920);
      EXPECT_EQ(s["height"], 1080);
      EXPECT_EQ(s["nb_read_frames"], "45");
      EXPECT_EQ(s["r_frame_rate"], "30/1");
      EXPECT_NEAR(duration, 1.5, 0.0005);
    } else {
      EXPECT_EQ(s["codec_name"], "aac");
      EXPECT_EQ(s["sample_rate"], "48000");
      EXPECT_NEAR(duration, 1.5, 0.0005);
    }
  }
}

// Every process whose parent is this one.
std::vector<pid_t> children() {
  std::vector<pid_t> out;
  DIR* d = ::opendir("/proc");
  if (d == nullptr) return out;
  while (dirent* e = ::readdir(d)) {
    const std::string name = e->d_name;
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream stat("/proc/" + name + "/stat");
    std::string line;
    std::getline(stat, line);
    const std::size_t close = line.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream rest(line.substr(close + 2));
    char state = 0;
    pid_t ppid = 0;
    rest >> state >> ppid;
    // This process's own group watchdog lives as long as it does.
    if (ppid == ::getpid() && std::stoi(name) != tvrl_base::group_watchdog()) out.push_back(std::stoi(name));
  }
  ::closedir(d);
  return out;
}

struct RenderE2E : ::testing::Test {
  tvrl_base::TempDir dir = std::move(*tvrl_base::TempDir::create("renderd-e2e-"));
  model::RenderJob job;
  fs::path job_file;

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
    const std::string texts[] = {
        timeline(1, 1000,
                 R"(,"events":[{"start_frame":5,"end_frame":20,"track":"camera","action_index":0,)"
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
    job_file = job.root / "cache" / "render_job.json";
    put(job_file, model::to_pretty(job));
  }
};

TEST_F(RenderE2E, RendersAVideoThenCopiesItWhileNothingChanged) {
  const fs::path output = dir.path() / "video.mp4";
  // The user's own records, where the video an unchanged render copies is named.
  WorkRules own;
  own.outside_record = dir.path() / "user" / "renders" / "e2e.leftovers";
  const fs::path work = job.root / "cache" / "render_frames";
  std::vector<std::uint32_t> progress;
  std::string frames_hash;
  auto first = render({.job = job,
                       .output = output,
                       .work = work,
                       .chrome = kChromium,
                       .ffmpeg = kFfmpeg,
                       .progress = [&](std::uint32_t d, std::uint32_t t) {
                         EXPECT_EQ(t, 45u);
                         progress.push_back(d);
                         if (d != t) return;
                         // Every frame is present now; they are dropped once the video is recorded.
                         // The hash is over each slide's frames' hash, one a line.
                         std::string lines;
                         for (const auto& [from, to] : {std::pair{0u, 30u}, std::pair{30u, 45u}}) {
                           tvrl_base::Sha256 hash;
                           for (std::uint32_t f = from; f < to; ++f) {
                             hash.update(*tvrl_base::read_file(frame_path(work, f, ".jpg")));
                           }
                           lines += hash.finish_hex() + "\n";
                         }
                         frames_hash = tvrl_base::sha256_hex(lines);
                       },
                       .rules = own});
  ASSERT_TRUE(first.ok()) << first.error().display();
  EXPECT_EQ(first->frames, 45u);
  EXPECT_EQ(first->captured + first->reused + first->resumed, 45u);
  EXPECT_EQ(first->workers, 1u);
  EXPECT_TRUE(first->external_requests.empty());
  EXPECT_EQ(first->output, output.string());
  ASSERT_FALSE(progress.empty());
  EXPECT_EQ(progress.back(), 45u);
  EXPECT_EQ(first->frame_hash, frames_hash);
  expect_complete_video(output);
  // The dropped frames are deleted in the background.
  ASSERT_TRUE(wait_for_removals(std::chrono::seconds(60)));
  std::set<std::string> cached;
  std::uintmax_t cache_bytes = 0;
  for (const auto& e : fs::directory_iterator(work)) {
    const std::string name = e.path().filename().string();
    cached.insert(piece_file_name_valid(name) ? "piece" : name);
    cache_bytes += e.file_size();
  }
  EXPECT_EQ(cached, (std::set<std::string>{"renderer.fingerprint", "renderer.export.json", "renderer.concat",
                                           "piece"}));
  ASSERT_EQ(read_export_record(work)->pieces.size(), 2u);
  // The pieces hold the video's picture: about its size, no frames.
  EXPECT_LT(cache_bytes, fs::file_size(output) + 45u * 1024u);
  const std::string video = *tvrl_base::read_file(output);

  // Unchanged: the recorded video is kept in place or copied, and no browser starts.
  const fs::path copy = dir.path() / "copy.mp4";
  for (const fs::path& target : {output, copy}) {
    SCOPED_TRACE(target.string());
    auto again = render({.job = job,
                         .output = target,
                         .work = work,
                         .chrome = fs::path("/no/such/chromium"),
                         .ffmpeg = kFfmpeg,
                         .rules = own});
    ASSERT_TRUE(again.ok()) << again.error().display();
    EXPECT_EQ(again->captured, 0u);
    EXPECT_EQ(again->workers, 0u);
    EXPECT_EQ(again->resumed, 45u);
    EXPECT_EQ(again->frame_hash, first->frame_hash);
    EXPECT_EQ(*tvrl_base::read_file(target), video);
  }

  // With both videos gone the video is joined again from its pieces, as it was.
  fs::remove(output);
  fs::remove(copy);
  auto anew = render({.job = job,
                      .output = output,
                      .work = work,
                      .chrome = fs::path("/no/such/chromium"),
                      .ffmpeg = kFfmpeg});
  ASSERT_TRUE(anew.ok()) << anew.error().display();
  EXPECT_EQ(anew->captured + anew->reused, 0u);
  EXPECT_EQ(*tvrl_base::read_file(output), video);
}

// A third slide, 500 ms, with no transition.
void add_third_slide(RenderE2E& t, std::uint32_t n, int shade) {
  model::RenderSlide s;
  s.slide = n;
  s.png = "source/slides_png/slide_00" + std::to_string(n) + ".png";
  s.timeline = "cache/timeline/en/slide_00" + std::to_string(n) + ".json";
  s.audio = "cache/audio/en/slide_00" + std::to_string(n) + ".wav";
  t.put(t.job.root / s.png, testing::solid_png(static_cast<std::uint8_t>(shade)));
  t.put(t.job.root / s.timeline,
        timeline(static_cast<int>(n), 500,
                 R"(,"events":[],"subtitles":{"enabled":true,"mode":"line","cues":[]})"));
  t.put(t.job.root / s.audio, testing::tone_wav(500));
  t.job.slides.push_back(s);
}

TEST_F(RenderE2E, AfterAnEditTheVideoEqualsARenderFromAnEmptyCache) {
  add_third_slide(*this, 3, 0x60);
  const fs::path work = job.root / "cache" / "render_frames";
  const fs::path output = dir.path() / "video.mp4";
  auto first = render({.job = job, .output = output, .work = work, .chrome = kChromium, .ffmpeg = kFfmpeg});
  ASSERT_TRUE(first.ok()) << first.error().display();
  ASSERT_EQ(first->frames, 60u);

  const std::string timeline2 = job.root / job.slides[1].timeline;
  const struct {
    const char* name;
    std::function<void()> change;
    std::uint32_t frames;  // frames captured or copied: those of the pieces made anew
  } cases[] = {
      // Slide 2's transition shows slide 1 and 2 together; slide 3 stands alone.
      {"one slide changed", [&] { put(job.root / job.slides[2].png, testing::solid_png(0x70)); }, 15},
      {"a transition changed",
       [&] {
         std::string text = *tvrl_base::read_file(timeline2);
         text.replace(text.find("fade_cross"), 10, "iris");
         put(timeline2, text);
       },
       45},
      {"a slide added and one removed",
       [&] {
         job.slides.pop_back();
         add_third_slide(*this, 4, 0x90);
       },
       15},
      {"the language changed", [&] { job.lang = "ja"; }, 60},
      {"the language changed back", [&] { job.lang = "en"; }, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.change();
    auto edited =
        render({.job = job, .output = output, .work = work, .chrome = kChromium, .ffmpeg = kFfmpeg});
    ASSERT_TRUE(edited.ok()) << edited.error().display();
    EXPECT_EQ(edited->captured + edited->reused, c.frames);
    const fs::path fresh_work = dir.path() / "fresh";
    fs::remove_all(fresh_work);
    const fs::path fresh = dir.path() / "fresh.mp4";
    auto full =
        render({.job = job, .output = fresh, .work = fresh_work, .chrome = kChromium, .ffmpeg = kFfmpeg});
    ASSERT_TRUE(full.ok()) << full.error().display();
    EXPECT_EQ(full->captured + full->reused, 60u);
    EXPECT_EQ(edited->frame_hash, full->frame_hash);
    EXPECT_TRUE(*tvrl_base::read_file(output) == *tvrl_base::read_file(fresh)) << "the videos differ";
    // At most one piece per slide and language.
    ASSERT_TRUE(wait_for_removals(std::chrono::seconds(60)));
    std::size_t pieces = 0;
    for (const auto& e : fs::directory_iterator(work))
      pieces += piece_file_name_valid(e.path().filename().native());
    EXPECT_EQ(pieces, read_export_record(work)->pieces.size());
    EXPECT_LE(pieces, 6u);
  }
}

// Which frames a browser painted before must not show in a frame: captures
// split among workers or limited to an edited piece differ in that. An iris
// transition moves a clipped edge across tiles from frame to frame.
TEST_F(RenderE2E, AFrameIsTheSameWhateverWasCapturedBeforeIt) {
  const std::string timeline2 = job.root / job.slides[1].timeline;
  std::string text = *tvrl_base::read_file(timeline2);
  text.replace(text.find("fade_cross"), 10, "iris");
  put(timeline2, text);
  const fs::path work = dir.path() / "in_order";
  const fs::path kept = dir.path() / "kept";
  auto in_order = render({.job = job,
                          .output = dir.path() / "in_order.mp4",
                          .work = work,
                          .chrome = kChromium,
                          .ffmpeg = kFfmpeg,
                          .progress = [&](std::uint32_t d, std::uint32_t t) {
                            if (d != t) return;
                            fs::create_directories(kept);
                            for (const auto& e : fs::directory_iterator(work)) {
                              if (frame_file_name(e.path().filename().native())) {
                                fs::copy_file(e.path(), kept / e.path().filename());
                              }
                            }
                          }});
  ASSERT_TRUE(in_order.ok()) << in_order.error().display();
  ASSERT_EQ(in_order->captured + in_order->reused, 45u);
  // Every other frame is left in place, so each one captured follows a jump.
  const fs::path skipping = dir.path() / "skipping";
  fs::create_directories(skipping);
  fs::copy_file(work / "renderer.fingerprint", skipping / "renderer.fingerprint");
  for (std::uint32_t f = 0; f < 45; f += 2) {
    for (const char* ext : {".jpg", ".key"}) {
      fs::copy_file(kept / frame_path(work, f, ext).filename(), frame_path(skipping, f, ext));
    }
  }
  auto skipped = render({.job = job,
                         .output = dir.path() / "skipping.mp4",
                         .work = skipping,
                         .chrome = kChromium,
                         .ffmpeg = kFfmpeg});
  ASSERT_TRUE(skipped.ok()) << skipped.error().display();
  EXPECT_EQ(skipped->resumed, 23u);
  EXPECT_EQ(skipped->frame_hash, in_order->frame_hash);
}

// Runs the renderer as a child, kills it once until() holds, then ends the
// browsers it left.
struct KilledRender {
  fs::path output;
  fs::path work;
};

void kill_render_when(RenderE2E& t, const KilledRender& k, const std::function<bool()>& until) {
  ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
  tvrl_base::Command cmd;
  cmd.program = TVRL_RENDER_PROGRAM;
  cmd.args = {t.job_file.native(), k.output.native(), k.work.native(), kChromium.native(), kFfmpeg.native()};
  // A killed renderer cannot remove its browser profile: keep it in the test's folder.
  cmd.env = {{"TVRL_RENDER_WORK", (t.dir.path() / "profiles").native()}};
  auto child = tvrl_base::Child::spawn(cmd);
  ASSERT_TRUE(child.ok()) << child.error().message;
  const auto deadline = std::chrono::steady_clock::now() + 120s;
  while (!until() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(5ms);
  child->kill();
  (void)child->wait();
  // The orphaned browser (and its own children) are now ours to end.
  for (int round = 0; round < 1500; ++round) {
    const std::vector<pid_t> orphans = children();
    if (orphans.empty()) break;
    for (pid_t p : orphans) {
      ::kill(-p, SIGKILL);
      ::kill(p, SIGKILL);
      ::waitpid(p, nullptr, 0);
    }
    std::this_thread::sleep_for(20ms);
  }
  EXPECT_TRUE(children().empty());
}

TEST_F(RenderE2E, ResumesAfterTheRenderIsKilledMidCapture) {
  const KilledRender k{dir.path() / "killed.mp4", dir.path() / "frames"};
  auto keys = [&] {
    unsigned n = 0;
    for (std::uint32_t f = 0; f < 45; ++f) n += frame_present(k.work, f) ? 1 : 0;
    return n;
  };
  kill_render_when(*this, k, [&] { return keys() >= 3; });
  const unsigned left = keys();
  ASSERT_GE(left, 3u);
  auto resumed =
      render({.job = job, .output = k.output, .work = k.work, .chrome = kChromium, .ffmpeg = kFfmpeg});
  ASSERT_TRUE(resumed.ok()) << resumed.error().display();
  EXPECT_GE(resumed->resumed, left);
  EXPECT_EQ(resumed->captured + resumed->reused + resumed->resumed, 45u);
  expect_complete_video(k.output);
}

TEST_F(RenderE2E, AKilledRenderResumesFromItsFinishedPieces) {
  const KilledRender k{dir.path() / "killed.mp4", dir.path() / "frames"};
  kill_render_when(*this, k, [&] {
    const auto record = read_export_record(k.work);
    return record && !record->pieces.empty();
  });
  const auto record = read_export_record(k.work);
  ASSERT_TRUE(record && !record->pieces.empty());
  // Its frames go too: the piece alone is resumed.
  for (std::uint32_t f = 0; f < 45; ++f) {
    fs::remove(frame_path(k.work, f, ".jpg"));
    fs::remove(frame_path(k.work, f, ".key"));
  }
  std::uint32_t kept = 0;
  for (const PieceRecord& p : record->pieces) kept += p.frames;
  auto resumed =
      render({.job = job, .output = k.output, .work = k.work, .chrome = kChromium, .ffmpeg = kFfmpeg});
  ASSERT_TRUE(resumed.ok()) << resumed.error().display();
  EXPECT_EQ(resumed->resumed, kept);
  EXPECT_EQ(resumed->captured + resumed->reused, 45u - kept);
  expect_complete_video(k.output);
}

}  // namespace
}  // namespace tvrl_renderd::pipeline
