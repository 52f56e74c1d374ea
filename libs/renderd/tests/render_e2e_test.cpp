// A render job to an MP4 with real Chromium and ffmpeg: first render, a
// render that captures nothing, renders after edits that equal a render from
// an empty cache byte for byte, and renders resumed after a kill.
#include <dirent.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>
#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>
#include <thread>

#include "tvrl_base/fs.hpp"
#include "tvrl_base/hash.hpp"
#include "tvrl_base/process.hpp"
#include "tvrl_renderd/cdp.hpp"
#include "tvrl_renderd/chrome.hpp"
#include "tvrl_renderd/export_record.hpp"
#include "tvrl_renderd/leftovers.hpp"
#include "tvrl_renderd/pieces.hpp"
#include "tvrl_renderd/pipeline.hpp"

#include "support/decode.hpp"
#include "support/media.hpp"

namespace tvrl_renderd::pipeline {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

const fs::path kChromium = "/usr/bin/chromium";
const fs::path kHeadlessShell = "/usr/lib/chromium/chromium-headless-shell";
const fs::path kFfmpeg = "/usr/bin/ffmpeg";

// "001" for 1.
std::string pad3(std::uint32_t n) {
  char out[16];
  std::snprintf(out, sizeof out, "%03u", n);
  return out;
}

std::string timeline(int slide, int ms, const std::string& extra) {
  const int frames = (ms * 30 + 999) / 1000;
  const std::string hash(64, 'a');
  return R"({"schema_version":"1.1","slide_index":)" + std::to_string(slide) + R"(,"fps":30,"duration_ms":)" +
         std::to_string(ms) + R"(,"duration_frames":)" + std::to_string(frames) +
         R"(,"lead_in_ms":150,"tail_ms":200,"audio":{"file":"cache/audio/en/slide_)" +
         pad3(static_cast<std::uint32_t>(slide)) + R"(.wav","duration_ms":)" + std::to_string(ms) +
         R"(,"timing_confidence":"high"},"speech":[],)"
         R"("inputs":{"story_hash":")" +
         hash + R"(","storyboard_hash":")" + hash + R"(","audio_hash":")" + hash +
         R"(","tts_engine":"kokoro","engine_version":"1","timeline_revision":3})" + extra + "}";
}

// ffprobe's view of the streams, as JSON.
nlohmann::json probe(const fs::path& video) {
  tvrl_base::Command cmd;
  cmd.program = "/usr/bin/ffprobe";
  cmd.args = {
      "-v",
      "error",
      "-count_frames",
      "-show_entries",
      "stream=codec_type,codec_name,pix_fmt,width,height,nb_read_frames,r_frame_rate,sample_rate,duration,"
      "color_range,color_space,color_transfer,color_primaries",
      "-of",
      "json",
      video.native()};
  auto run = tvrl_base::run(cmd);
  EXPECT_TRUE(run.ok() && run->status.success()) << (run.ok() ? run->err : run.error().message);
  return run.ok() ? nlohmann::json::parse(run->out, nullptr, false) : nlohmann::json();
}

using testing::run_out;

// The types of the file's top-level boxes, in order.
std::vector<std::string> top_level_boxes(const fs::path& video) {
  const std::string bytes = *tvrl_base::read_file(video);
  std::vector<std::string> out;
  std::size_t at = 0;
  while (at + 8 <= bytes.size()) {
    const auto byte = [&](std::size_t i) {
      return static_cast<std::uint64_t>(static_cast<unsigned char>(bytes[i]));
    };
    std::uint64_t size = byte(at) << 24 | byte(at + 1) << 16 | byte(at + 2) << 8 | byte(at + 3);
    out.push_back(bytes.substr(at + 4, 4));
    if (size == 1 && at + 16 <= bytes.size()) {
      size = 0;
      for (std::size_t i = 0; i < 8; ++i) size = size << 8 | byte(at + 8 + i);
    }
    if (size < 8) break;
    at += size;
  }
  EXPECT_EQ(at, bytes.size()) << video;
  return out;
}

// The index comes first; "free" only pads.
void expect_complete_video_layout(const fs::path& video) {
  std::vector<std::string> boxes = top_level_boxes(video);
  boxes.erase(std::remove(boxes.begin(), boxes.end(), "free"), boxes.end());
  EXPECT_EQ(boxes, (std::vector<std::string>{"ftyp", "moov", "mdat"}));
}

void expect_complete_video(const fs::path& video) {
  expect_complete_video_layout(video);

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
      // The colours as the frames hold them: sRGB, by BT.601 in limited range.
      EXPECT_EQ(s.value("color_range", ""), "tv");
      EXPECT_EQ(s.value("color_space", ""), "bt470bg");
      EXPECT_EQ(s.value("color_transfer", ""), "iec61966-2-1");
      EXPECT_EQ(s.value("color_primaries", ""), "bt709");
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
                         // Slide 1 alone, the transition (frames 21-38), slide 2 alone.
                         for (const auto& [from, to] :
                              {std::pair{0u, 21u}, std::pair{21u, 39u}, std::pair{39u, 45u}}) {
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
  ASSERT_EQ(read_export_record(work)->pieces.size(), 3u);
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
      // Slide 3 stands alone after a cut.
      {"one slide changed", [&] { put(job.root / job.slides[2].png, testing::solid_png(0x70)); }, 15},
      {"a transition changed",
       [&] {
         std::string text = *tvrl_base::read_file(timeline2);
         text.replace(text.find("fade_cross"), 10, "iris");
         put(timeline2, text);
       },
       18},  // the transition's own frames (21-38)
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
    // At most one piece per slide and per join and language: here three
    // slides and one transition.
    ASSERT_TRUE(wait_for_removals(std::chrono::seconds(60)));
    std::size_t pieces = 0;
    for (const auto& e : fs::directory_iterator(work))
      pieces += piece_file_name_valid(e.path().filename().native());
    EXPECT_EQ(pieces, read_export_record(work)->pieces.size());
    EXPECT_LE(pieces, 8u);
  }
}

// Slide n of ms milliseconds in one shade, entered by the transition (JSON;
// empty: a cut).
model::RenderSlide make_slide(RenderE2E& t, std::uint32_t n, int ms, int shade,
                              const std::string& transition) {
  model::RenderSlide s;
  s.slide = n;
  s.png = "source/slides_png/slide_" + pad3(n) + ".png";
  s.timeline = "cache/timeline/en/slide_" + pad3(n) + ".json";
  s.audio = "cache/audio/en/slide_" + pad3(n) + ".wav";
  t.put(t.job.root / s.png, testing::solid_png(static_cast<std::uint8_t>(shade)));
  const std::string entry = transition.empty() ? "" : R"(,"transition":)" + transition;
  t.put(t.job.root / s.timeline,
        timeline(static_cast<int>(n), ms,
                 R"(,"events":[],"subtitles":{"enabled":true,"mode":"line","cues":[]})" + entry));
  t.put(t.job.root / s.audio, testing::tone_wav(static_cast<std::uint32_t>(ms)));
  return s;
}

const char* const kFade = R"({"effect":"fade_cross","duration_ms":300,"before_ms":150,"after_ms":150})";

// Ten slides of 16 and 17 frames (533.3 and 566.7 ms: no piece is a whole
// number of milliseconds), a fade into each but a cut into slide 6: each
// slide starts on a key frame, those inside a fade's piece too.
TEST_F(RenderE2E, TheJoinedVideoStepsOneFrameAtATimeAndEverySlideStartsOnTime) {
  job.slides.clear();
  std::vector<std::uint32_t> starts;
  std::uint32_t total = 0;
  for (std::uint32_t n = 1; n <= 10; ++n) {
    const int ms = n % 2 == 1 ? 530 : 560;
    job.slides.push_back(
        make_slide(*this, n, ms, 0x10 + 0x16 * static_cast<int>(n), n == 1 || n == 6 ? "" : kFade));
    starts.push_back(total);
    total += n % 2 == 1 ? 16 : 17;
  }
  const fs::path output = dir.path() / "video.mp4";
  auto r = render(
      {.job = job, .output = output, .work = dir.path() / "work", .chrome = kChromium, .ffmpeg = kFfmpeg});
  ASSERT_TRUE(r.ok()) << r.error().display();
  ASSERT_EQ(r->frames, total);

  // Every picture follows the one before by exactly one frame.
  const std::string base =
      run_out("/usr/bin/ffprobe", {"-v", "error", "-select_streams", "v:0", "-show_entries",
                                   "stream=time_base", "-of", "csv=p=0", output.native()});
  ASSERT_EQ(base.rfind("1/", 0), 0u) << base;
  const std::int64_t ticks = std::stoll(base.substr(2));
  ASSERT_EQ(ticks % 30, 0) << base;
  std::vector<std::int64_t> pts;
  std::set<std::int64_t> key_pts;
  std::istringstream packets(
      run_out("/usr/bin/ffprobe", {"-v", "error", "-select_streams", "v:0", "-show_entries",
                                   "packet=pts,flags", "-of", "csv=p=0", output.native()}));
  for (std::string line; std::getline(packets, line);) {
    if (line.empty()) continue;
    pts.push_back(std::stoll(line));
    if (line.substr(line.find(',') + 1).find('K') != std::string::npos) key_pts.insert(pts.back());
  }
  std::sort(pts.begin(), pts.end());
  ASSERT_EQ(pts.size(), total);
  std::set<std::int64_t> steps;
  for (std::size_t i = 1; i < pts.size(); ++i) steps.insert(pts[i] - pts[i - 1]);
  EXPECT_EQ(steps, (std::set<std::int64_t>{ticks / 30}));

  // Both streams last the video's frames, within one frame.
  const nlohmann::json streams = probe(output)["streams"];
  ASSERT_EQ(streams.size(), 2u) << streams.dump();
  const double video_s = std::stod(streams[0]["duration"].get<std::string>());
  const double audio_s = std::stod(streams[1]["duration"].get<std::string>());
  EXPECT_NEAR(video_s, total / 30.0, 1e-6);
  EXPECT_LT(std::abs(audio_s - video_s), 1 / 30.0);

  // At each slide's start time the picture shown is that slide's first
  // frame, a key frame, and a seek there decodes it, a seek to the key frame
  // before it too (as players seek for chapters and scrubbing).
  const std::vector<std::string> frames = testing::decoded_frames(kFfmpeg, output);
  ASSERT_EQ(frames.size(), total);
  for (std::size_t i = 0; i < starts.size(); ++i) {
    const std::uint32_t k = starts[i];
    SCOPED_TRACE("slide " + std::to_string(i + 1) + " at frame " + std::to_string(k));
    // The last picture whose time is not after k / 30 s.
    std::size_t shown = 0;
    while (shown + 1 < pts.size() && (pts[shown + 1] - pts[0]) * 30 <= std::int64_t{k} * ticks) ++shown;
    EXPECT_EQ(shown, k);
    EXPECT_EQ(key_pts.count(pts[k]), 1u) << "slide " << i + 1 << " starts without a key frame";
    if (k > 0) {
      EXPECT_NE(frames[k], frames[k - 1]);
    }
    const std::uint64_t us = std::uint64_t{k} * 1000000 / 30;
    char at[32];
    std::snprintf(at, sizeof at, "%llu.%06llu", static_cast<unsigned long long>(us / 1000000),
                  static_cast<unsigned long long>(us % 1000000));
    for (const bool to_key_frame : {false, true}) {
      SCOPED_TRACE(to_key_frame ? "seek to the key frame" : "accurate seek");
      std::vector<std::string> args = {"-loglevel", "error"};
      if (to_key_frame) args.emplace_back("-noaccurate_seek");
      for (const std::string& a :
           {std::string("-ss"), std::string(at), std::string("-i"), output.native(), std::string("-map"),
            std::string("0:v:0"), std::string("-frames:v"), std::string("1"), std::string("-f"),
            std::string("framemd5"), std::string("-")}) {
        args.push_back(a);
      }
      const std::string seek = run_out(kFfmpeg, args);
      ASSERT_FALSE(seek.empty());
      const std::string last = seek.substr(0, seek.size() - 1);
      EXPECT_EQ(last.substr(last.rfind(',') + 1), frames[k]);
    }
  }
  expect_complete_video_layout(output);
}

// The colours of a video frame as Chromium draws it from a <video> onto a
// canvas: the mean of an 8x8 block at each point (x, y) of the frame.
std::vector<std::array<double, 3>> colours_in_chromium(const fs::path& video, double at_s,
                                                       const std::vector<std::pair<int, int>>& points) {
  auto browser = chrome::Chrome::launch(kChromium);
  EXPECT_TRUE(browser.ok()) << browser.error().display();
  if (!browser.ok()) return {};
  auto client = cdp::Cdp::connect(browser->take_pipe());
  EXPECT_TRUE(client.ok()) << client.error().display();
  if (!client.ok()) return {};
  auto ready = client->navigate("data:text/html,<body><script>window.__ready=true</script></body>");
  EXPECT_TRUE(ready.ok()) << ready.error().display();
  nlohmann::json where = nlohmann::json::array();
  for (const auto& [x, y] : points) where.push_back({x, y});
  const std::string script =
      "(async () => {"
      "  const v = document.createElement('video');"
      "  v.muted = true;"
      "  v.src = 'data:video/mp4;base64," +
      tvrl_base::base64_encode(*tvrl_base::read_file(video)) +
      "';"
      "  await new Promise((ok, bad) => { v.onloadeddata = ok;"
      "    v.onerror = () => bad(new Error('video: ' + (v.error ? v.error.message : '?'))); });"
      "  v.currentTime = " +
      std::to_string(at_s) +
      ";"
      "  await new Promise(ok => { v.onseeked = ok; });"
      "  const c = document.createElement('canvas');"
      "  c.width = v.videoWidth; c.height = v.videoHeight;"
      "  const g = c.getContext('2d');"
      "  g.drawImage(v, 0, 0);"
      "  return " +
      where.dump() +
      ".map(([x, y]) => {"
      "    const d = g.getImageData(x - 4, y - 4, 8, 8).data;"
      "    const sum = [0, 0, 0];"
      "    for (let i = 0; i < d.length; i += 4) for (let k = 0; k < 3; k++) sum[k] += d[i + k];"
      "    return sum.map(s => s / 64);"
      "  });"
      "})()";
  auto drawn = client->evaluate_with(script, true);
  EXPECT_TRUE(drawn.ok()) << drawn.error().display();
  if (!drawn.ok() || !drawn->is_array()) return {};
  std::vector<std::array<double, 3>> out;
  for (const auto& c : *drawn) out.push_back({c[0].get<double>(), c[1].get<double>(), c[2].get<double>()});
  return out;
}

// Saturated colours (a pure and a brand green, a brand red) and a grey come
// back from the video within a few levels in a browser, which reads the
// stream's colour tags: with any of them unset it takes an HD video for
// BT.709 and shows pure green as (0, 216, 2).
TEST_F(RenderE2E, ASlidesColoursShowInABrowsersVideo) {
  const std::vector<std::uint32_t> colours = {0x00FF00, 0x00B050, 0xC00000, 0x808080};
  job.slides = {make_slide(*this, 1, 2000, 0, "")};
  put(job.root / job.slides[0].png, testing::bands_png(colours));
  const fs::path output = dir.path() / "video.mp4";
  auto r = render(
      {.job = job, .output = output, .work = dir.path() / "work", .chrome = kChromium, .ffmpeg = kFfmpeg});
  ASSERT_TRUE(r.ok()) << r.error().display();

  // Each band's middle, where the slide is drawn whole or shrunk towards the
  // top centre for the subtitles' band.
  std::vector<std::pair<int, int>> points;
  for (int i = 0; i < 4; ++i) {
    const double x = (i + 0.5) * 480;
    points.emplace_back(static_cast<int>(960 + (x - 960) * 0.82), 443);
  }
  // A second in: past the fade in, before the fade out.
  const auto seen = colours_in_chromium(output, 1.0, points);
  ASSERT_EQ(seen.size(), colours.size());
  for (std::size_t i = 0; i < colours.size(); ++i) {
    SCOPED_TRACE("colour " + std::to_string(i));
    for (int k = 0; k < 3; ++k) {
      const double want = static_cast<double>((colours[i] >> (16 - 8 * k)) & 0xFF);
      EXPECT_NEAR(seen[i][static_cast<std::size_t>(k)], want, 4.0) << "channel " << k;
    }
  }
}

// Five slides of 15 frames with a fade (5 frames before and after) into
// each: the pieces are slide 1 (frames 0-9), the fade into 2 (10-19), slide 2
// (20-24), the fade into 3 (25-34), slide 3 (35-39) and so on.
TEST_F(RenderE2E, AnEditMakesTheEditedPiecesAndNothingMore) {
  job.slides.clear();
  for (std::uint32_t n = 1; n <= 5; ++n) {
    job.slides.push_back(make_slide(*this, n, 500, 0x20 + 0x28 * static_cast<int>(n), n == 1 ? "" : kFade));
  }
  const fs::path work = job.root / "cache" / "render_frames";
  const fs::path output = dir.path() / "video.mp4";
  auto first = render({.job = job, .output = output, .work = work, .chrome = kChromium, .ffmpeg = kFfmpeg});
  ASSERT_TRUE(first.ok()) << first.error().display();
  ASSERT_EQ(first->frames, 75u);
  ASSERT_EQ(read_export_record(work)->pieces.size(), 9u);

  const struct {
    const char* name;
    std::function<void()> change;
    std::uint32_t frames;  // of the pieces made anew
    std::size_t pieces;
  } cases[] = {
      {"slide 3's words",
       [&] {
         const fs::path file = job.root / job.slides[2].timeline;
         std::string text = *tvrl_base::read_file(file);
         text.replace(text.find(R"("cues":[])"), 9,
                      R"("cues":[{"start_ms":0,"end_ms":400,"lines":["New words"]}])");
         put(file, text);
       },
       25, 3},  // the fade into 3, slide 3, the fade into 4
      {"the transition into slide 4",
       [&] {
         const fs::path file = job.root / job.slides[3].timeline;
         std::string text = *tvrl_base::read_file(file);
         text.replace(text.find("fade_cross"), 10, "iris");
         put(file, text);
       },
       10, 1},
      // Slide 2 removed: slides 1 and 3 meet in a new fade. Slide 6 added at
      // the end: the fade into it and it, and slide 5 and the fade into it
      // now stand farther from the video's fade-out.
      {"a slide added and one removed",
       [&] {
         job.slides.erase(job.slides.begin() + 1);
         job.slides.push_back(make_slide(*this, 6, 500, 0xF0, kFade));
       },
       45, 5},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::set<std::string> known;
    const auto before = read_export_record(work);
    ASSERT_TRUE(before);
    for (const PieceRecord& p : before->pieces) known.insert(p.identity);
    c.change();
    auto edited =
        render({.job = job, .output = output, .work = work, .chrome = kChromium, .ffmpeg = kFfmpeg});
    ASSERT_TRUE(edited.ok()) << edited.error().display();
    EXPECT_EQ(edited->captured + edited->reused, c.frames);
    const auto record = read_export_record(work);
    ASSERT_TRUE(record);
    EXPECT_EQ(record->pieces.size(), 9u);
    std::size_t made = 0;
    std::uint32_t made_frames = 0;
    for (const PieceRecord& p : record->pieces) {
      if (known.count(p.identity) != 0) continue;
      ++made;
      made_frames += p.frames;
    }
    EXPECT_EQ(made, c.pieces);
    EXPECT_EQ(made_frames, c.frames);

    const fs::path fresh_work = dir.path() / "fresh";
    fs::remove_all(fresh_work);
    const fs::path fresh = dir.path() / "fresh.mp4";
    auto full =
        render({.job = job, .output = fresh, .work = fresh_work, .chrome = kChromium, .ffmpeg = kFfmpeg});
    ASSERT_TRUE(full.ok()) << full.error().display();
    EXPECT_EQ(full->captured + full->reused, 75u);
    EXPECT_EQ(edited->frame_hash, full->frame_hash);
    EXPECT_TRUE(*tvrl_base::read_file(output) == *tvrl_base::read_file(fresh)) << "the videos differ";
    ASSERT_TRUE(wait_for_removals(std::chrono::seconds(60)));
  }
}

// An 11 s slide's own frames (0-324) are cut into pieces of 10 s and the
// rest; an edit of the slide after it leaves them as they are.
TEST_F(RenderE2E, ALongSlideIsCutIntoPiecesThatAnEditElsewhereKeeps) {
  job.slides.clear();
  job.slides.push_back(make_slide(*this, 1, 11000, 0x40, ""));
  job.slides.push_back(make_slide(*this, 2, 500, 0xC0, kFade));
  const fs::path work = job.root / "cache" / "render_frames";
  const fs::path output = dir.path() / "video.mp4";
  auto first = render({.job = job, .output = output, .work = work, .chrome = kChromium, .ffmpeg = kFfmpeg});
  ASSERT_TRUE(first.ok()) << first.error().display();
  ASSERT_EQ(first->frames, 345u);
  const auto record = read_export_record(work);
  ASSERT_TRUE(record);
  std::vector<std::uint32_t> frames;
  for (const PieceRecord& p : record->pieces) frames.push_back(p.frames);
  std::sort(frames.begin(), frames.end());
  EXPECT_EQ(frames, (std::vector<std::uint32_t>{10, 10, 25, 300}));

  const fs::path file = job.root / job.slides[1].timeline;
  std::string text = *tvrl_base::read_file(file);
  text.replace(text.find(R"("cues":[])"), 9, R"("cues":[{"start_ms":0,"end_ms":400,"lines":["New words"]}])");
  put(file, text);
  auto edited = render({.job = job, .output = output, .work = work, .chrome = kChromium, .ffmpeg = kFfmpeg});
  ASSERT_TRUE(edited.ok()) << edited.error().display();
  EXPECT_EQ(edited->captured + edited->reused, 20u);  // the fade into slide 2 and slide 2
  auto full = render({.job = job,
                      .output = dir.path() / "fresh.mp4",
                      .work = dir.path() / "fresh",
                      .chrome = kChromium,
                      .ffmpeg = kFfmpeg});
  ASSERT_TRUE(full.ok()) << full.error().display();
  EXPECT_TRUE(*tvrl_base::read_file(output) == *tvrl_base::read_file(dir.path() / "fresh.mp4"))
      << "the videos differ";
  expect_complete_video_layout(output);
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

// Chromium's headless shell, which the launcher prefers, paints Chromium's
// frames byte for byte (a camera move, a subtitle, an iris transition's edges),
// so the video is the same whichever of the two is installed.
TEST_F(RenderE2E, TheHeadlessShellPaintsChromiumsFrames) {
  if (!fs::is_regular_file(kHeadlessShell)) {
    GTEST_SKIP() << "chromium-headless-shell is missing: run scripts/install-deps";
  }
  const std::string timeline2 = job.root / job.slides[1].timeline;
  std::string text = *tvrl_base::read_file(timeline2);
  text.replace(text.find("fade_cross"), 10, "iris");
  put(timeline2, text);
  const struct {
    const char* name;
    fs::path chrome;
  } browsers[] = {{"chromium", kChromium}, {"headless shell", kHeadlessShell}};
  std::vector<RenderSummary> summaries;
  std::vector<std::string> videos;
  for (const auto& b : browsers) {
    SCOPED_TRACE(b.name);
    const fs::path output = dir.path() / (std::string(b.name) + ".mp4");
    auto rendered = render({.job = job,
                            .output = output,
                            .work = dir.path() / (std::string(b.name) + " frames"),
                            .chrome = b.chrome,
                            .ffmpeg = kFfmpeg});
    ASSERT_TRUE(rendered.ok()) << rendered.error().display();
    ASSERT_EQ(rendered->captured + rendered->reused, 45u);
    summaries.push_back(*rendered);
    videos.push_back(*tvrl_base::read_file(output));
  }
  EXPECT_EQ(summaries[1].frame_hash, summaries[0].frame_hash);
  EXPECT_EQ(summaries[1].captured, summaries[0].captured);
  EXPECT_TRUE(videos[1] == videos[0]) << "the two videos differ";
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
