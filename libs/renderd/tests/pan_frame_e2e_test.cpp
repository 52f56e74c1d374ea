// A pan over a 4:3 slide's near-square body box, rendered with subtitles by Chromium and ffmpeg:
// in every decoded frame of the camera's entry, travel and exit the box's extent across the
// travel is whole on the stage, above the subtitle band, and the pan still travels.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "tvrl_base/fs.hpp"
#include "tvrl_base/process.hpp"
#include "tvrl_renderd/pipeline.hpp"

#include "support/media.hpp"

namespace tvrl_renderd::pipeline {
namespace {

namespace fs = std::filesystem;

const fs::path kChromium = "/usr/bin/chromium";
const fs::path kFfmpeg = "/usr/bin/ffmpeg";

// Where a 4:3 page is drawn on the 1920x1080 slide image.
constexpr int kPageX = 240;
constexpr int kPageW = 1440;
constexpr std::uint32_t kPage = 0xFFFFFF;
constexpr std::uint32_t kBorder = 0xE020C0;
constexpr std::uint32_t kFill = 0x20C040;
constexpr int kBorderPx = 24;
// The subtitles draw the slide at 0.82 about the top centre: the band starts at 885.6.
constexpr double kBandTop = 1080 * 0.82;

// The decoded strips: a column through the stage's middle and a row through the box.
constexpr int kColumnX = 952;
constexpr int kColumnW = 16;
constexpr int kRowY = 440;
constexpr int kRowH = 16;

struct Slide {
  const char* name;
  std::array<double, 4> bbox;  // slide fractions
  std::uint32_t duration_ms;
  std::uint32_t frames;
  bool travels;  // the box is wider than the view, so the pan moves across it
};

// The template's body box with the binder's margin, and a shorter box the pan still travels.
const Slide kSlides[] = {
    {"body box", {0.04, 0.16, 0.92, 0.66}, 3000, 90, false},
    {"shorter box", {0.05, 0.2, 0.9, 0.58}, 3500, 105, true},
};
// The camera event of each slide: entry from frame 12, travel over frames 24-63, exit to 75.
constexpr int kEventFirst = 12;
constexpr int kEventLast = 75;
constexpr int kTravelFirst = 25;
constexpr int kTravelLast = 63;

std::string timeline(int slide, const Slide& s) {
  const std::string hash(64, 'a');
  return R"({"schema_version":"1.1","slide_index":)" + std::to_string(slide) + R"(,"fps":30,"duration_ms":)" +
         std::to_string(s.duration_ms) + R"(,"duration_frames":)" + std::to_string(s.frames) +
         R"(,"lead_in_ms":150,"tail_ms":200,"audio":{"file":"cache/audio/en/slide_00)" +
         std::to_string(slide) + R"(.wav","duration_ms":)" + std::to_string(s.duration_ms) +
         R"(,"timing_confidence":"high"},"speech":[],"events":[{"start_frame":)" +
         std::to_string(kEventFirst) + R"(,"end_frame":)" + std::to_string(kEventLast) +
         R"(,"track":"camera","action_index":0,"type":"pan_and_zoom","group":0,"resolved_from":"trigger_word"}],)"
         R"("subtitles":{"enabled":true,"mode":"line","cues":[]},)"
         R"("inputs":{"story_hash":")" +
         hash + R"(","storyboard_hash":")" + hash + R"(","audio_hash":")" + hash +
         R"(","tts_engine":"kokoro","engine_version":"1","timeline_revision":3}})";
}

// The slide image: the page on a grey canvas, the box a fill inside a thick border.
std::string slide_png(const std::array<double, 4>& bbox) {
  const int x = kPageX + static_cast<int>(bbox[0] * kPageW + 0.5);
  const int y = static_cast<int>(bbox[1] * 1080 + 0.5);
  const int w = static_cast<int>(bbox[2] * kPageW + 0.5);
  const int h = static_cast<int>(bbox[3] * 1080 + 0.5);
  return testing::fills_png(0x808080,
                            {{kPageX, 0, kPageW, 1080, kPage},
                             {x, y, w, h, kBorder},
                             {x + kBorderPx, y + kBorderPx, w - 2 * kBorderPx, h - 2 * kBorderPx, kFill}});
}

bool is_border(const unsigned char* p) { return p[0] > 150 && p[1] < 100 && p[2] > 120; }
bool is_fill(const unsigned char* p) { return p[0] < 100 && p[1] > 140 && p[2] < 110; }

// Where a kind of pixel runs along a strip: its first and last position (-1 when absent),
// counting a position when most of the strip's pixels across it are of the kind.
struct Span {
  int first = -1;
  int last = -1;
};

template <typename Is>
Span run_of(const unsigned char* strip, int length, int across, bool along_rows, Is is) {
  Span r;
  for (int i = 0; i < length; ++i) {
    int count = 0;
    for (int j = 0; j < across; ++j) {
      const int x = along_rows ? j : i;
      const int y = along_rows ? i : j;
      const int width = along_rows ? across : length;
      if (is(strip + (static_cast<std::size_t>(y) * width + x) * 3)) ++count;
    }
    if (count * 4 < across * 3) continue;
    if (r.first < 0) r.first = i;
    r.last = i;
  }
  return r;
}

std::string decode_strip(const fs::path& video, const std::string& crop) {
  tvrl_base::Command cmd;
  cmd.program = kFfmpeg;
  cmd.args = {"-v", "error",    "-i",       video.native(), "-vf", "crop=" + crop,
              "-f", "rawvideo", "-pix_fmt", "rgb24",        "-"};
  tvrl_base::RunOptions options;
  options.max_output = std::size_t{64} << 20;
  auto run = tvrl_base::run(cmd, options);
  EXPECT_TRUE(run && run->status.success()) << (run ? run->err : run.error().message);
  return run && run->status.success() ? run->out : std::string();
}

TEST(PanFrameE2E, APanOverA4To3BodyBoxKeepsTheBoxWholeAcrossAndAboveTheSubtitleBand) {
  ASSERT_TRUE(fs::is_regular_file(kChromium) && fs::is_regular_file(kFfmpeg))
      << "Chromium or ffmpeg is missing: run scripts/install-deps";
  auto dir = tvrl_base::TempDir::create("renderd-pan-");
  ASSERT_TRUE(dir.ok());
  model::RenderJob job;
  job.root = dir->path() / "deck.tavpro";
  job.template_id = "data_focus_v1";
  job.lang = "en";
  job.subtitles = true;
  auto put = [&](const fs::path& p, const std::string& bytes) {
    fs::create_directories(p.parent_path());
    ASSERT_TRUE(tvrl_base::write_file_atomic(p, bytes).ok()) << p;
  };
  std::uint32_t total = 0;
  for (std::uint32_t n = 1; n <= 2; ++n) {
    const Slide& slide = kSlides[n - 1];
    model::RenderSlide s;
    s.slide = n;
    s.png = "source/slides_png/slide_00" + std::to_string(n) + ".png";
    s.timeline = "cache/timeline/en/slide_00" + std::to_string(n) + ".json";
    s.audio = "cache/audio/en/slide_00" + std::to_string(n) + ".wav";
    s.content_rect = model::ContentRect{kPageX, 0, kPageW, 1080};
    s.actions.push_back(model::RenderAction{"pan_and_zoom", slide.bbox, 1.12, std::nullopt, std::nullopt,
                                            std::nullopt, std::nullopt});
    put(job.root / s.png, slide_png(slide.bbox));
    put(job.root / s.timeline, timeline(static_cast<int>(n), slide));
    put(job.root / s.audio, testing::tone_wav(slide.duration_ms));
    job.slides.push_back(s);
    total += slide.frames;
  }

  const fs::path video = dir->path() / "video.mp4";
  RenderRequest request;
  request.job = job;
  request.output = video;
  request.work = job.root / "cache" / "render_frames";
  request.chrome = kChromium;
  request.ffmpeg = kFfmpeg;
  auto rendered = render(request);
  ASSERT_TRUE(rendered.ok()) << rendered.error().display();
  ASSERT_EQ(rendered->frames, total);

  const std::string columns =
      decode_strip(video, std::to_string(kColumnW) + ":1080:" + std::to_string(kColumnX) + ":0");
  const std::string rows =
      decode_strip(video, "1920:" + std::to_string(kRowH) + ":0:" + std::to_string(kRowY));
  const std::size_t column_size = std::size_t{kColumnW} * 1080 * 3;
  const std::size_t row_size = std::size_t{1920} * kRowH * 3;
  ASSERT_EQ(columns.size(), total * column_size);
  ASSERT_EQ(rows.size(), total * row_size);

  std::uint32_t start = 0;
  for (const Slide& slide : kSlides) {
    SCOPED_TRACE(slide.name);
    std::vector<int> lefts;
    for (int local = kEventFirst; local <= kEventLast; ++local) {
      const std::size_t f = start + static_cast<std::size_t>(local);
      SCOPED_TRACE("frame " + std::to_string(f));
      const auto* column = reinterpret_cast<const unsigned char*>(columns.data() + f * column_size);
      const auto* row = reinterpret_cast<const unsigned char*>(rows.data() + f * row_size);
      const Span border = run_of(column, 1080, kColumnW, true, is_border);
      const Span fill = run_of(column, 1080, kColumnW, true, is_fill);
      ASSERT_GE(border.first, 0) << "no border in the stage's middle";
      ASSERT_GE(fill.first, 0) << "no fill in the stage's middle";
      // Down the stage: the top border band, the fill, the bottom border band of the same
      // thickness (a cut edge shows a thinner band or none), and the box ends above the band.
      const int top_band = fill.first - border.first;
      const int bottom_band = border.last - fill.last;
      EXPECT_GT(top_band, 8) << "the box's top is cut: border from " << border.first << ", fill from "
                             << fill.first;
      EXPECT_GT(bottom_band, 8) << "the box's bottom is cut: fill to " << fill.last << ", border to "
                                << border.last;
      EXPECT_NEAR(top_band, bottom_band, 4) << "border rows " << border.first << ".." << border.last
                                            << ", fill rows " << fill.first << ".." << fill.last;
      EXPECT_LE(border.last, kBandTop + 2) << "the box reaches into the subtitle band";

      const Span across = run_of(row, 1920, kRowH, false, is_border);
      ASSERT_GE(across.first, 0) << "no border across the box";
      lefts.push_back(across.first);
      if (!slide.travels) {
        // A box narrower than the view stays whole across it too.
        EXPECT_GT(across.first, 0) << "the box's left is cut";
        EXPECT_LT(across.last, 1919) << "the box's right is cut";
      }
      if (local >= kTravelFirst && local <= kTravelLast) {
        // Travelling, the pan zooms the box to the stage's height above the band.
        EXPECT_GE(border.last - border.first + 1, kBandTop - 12) << "the box is not zoomed to the view";
      }
    }
    const int travel_first = lefts[kTravelFirst - kEventFirst];
    const int travel_last = lefts[kTravelLast - kEventFirst];
    if (slide.travels) {
      EXPECT_GT(travel_first - travel_last, 60) << "the pan does not travel across the box";
    } else {
      EXPECT_NEAR(travel_first, travel_last, 2) << "a box whole in view holds still";
    }
    start += slide.frames;
  }
}

}  // namespace
}  // namespace tvrl_renderd::pipeline
