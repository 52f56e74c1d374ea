// The stage around the slide (the side strips and the subtitle band of a slide drawn at the
// subtitles' content scale) follows the video's fades and a dip's colour along the slide's own
// curve: decoded frames of a real render (Chromium and ffmpeg) show no one-frame jump there.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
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

// Frames are decoded at a tenth of their size, each pixel the mean of its 10x10 block.
constexpr int kW = 192;
constexpr int kH = 108;

using Color = std::array<double, 3>;

std::string timeline(int slide, const std::string& transition) {
  const std::string hash(64, 'a');
  return R"({"schema_version":"1.1","slide_index":)" + std::to_string(slide) +
         R"(,"fps":30,"duration_ms":1000,"duration_frames":30,"lead_in_ms":150,"tail_ms":200,)"
         R"("audio":{"file":"cache/audio/en/slide_00)" + std::to_string(slide) +
         R"(.wav","duration_ms":1000,"timing_confidence":"high"},"speech":[],"events":[],)"
         R"("subtitles":{"enabled":true,"mode":"line","cues":[]},)"
         R"("inputs":{"story_hash":")" + hash + R"(","storyboard_hash":")" + hash + R"(","audio_hash":")" + hash +
         R"(","tts_engine":"kokoro","engine_version":"1","timeline_revision":3})" + transition + "}";
}

std::string dip(const std::string& color) {
  return R"(,"transition":{"effect":"dip","param":")" + color +
         R"(","duration_ms":600,"before_ms":300,"after_ms":300})";
}

// A rectangle of the decoded frame, in its reduced pixels: [x0, x1) x [y0, y1).
struct Box {
  int x0, x1, y0, y1;
};

// The subtitles draw the slide at 0.82 about the top centre: x 173..1747, y 0..886 of 1920x1080.
const Box kSlide{40, 150, 10, 80};
const std::vector<Box> kBorder{{2, 15, 10, 80}, {178, 190, 10, 80}, {4, 188, 92, 106}};

Color mean(const std::string& frame, const std::vector<Box>& boxes) {
  Color sum{0, 0, 0};
  double n = 0;
  for (const Box& b : boxes) {
    for (int y = b.y0; y < b.y1; ++y) {
      for (int x = b.x0; x < b.x1; ++x) {
        const std::size_t at = (static_cast<std::size_t>(y) * kW + static_cast<std::size_t>(x)) * 3;
        for (std::size_t c = 0; c < 3; ++c) sum[c] += static_cast<unsigned char>(frame[at + c]);
        n += 1;
      }
    }
  }
  for (double& v : sum) v /= n;
  return sum;
}

// The largest frame-to-frame step of any channel and the channel's largest swing.
struct Change {
  double step = 0;
  double range = 0;
};

Change change(const std::vector<Color>& colors) {
  Change out;
  for (std::size_t i = 1; i < colors.size(); ++i) {
    for (std::size_t c = 0; c < 3; ++c) out.step = std::max(out.step, std::abs(colors[i][c] - colors[i - 1][c]));
  }
  for (std::size_t c = 0; c < 3; ++c) {
    double lo = 255;
    double hi = 0;
    for (const Color& color : colors) {
      lo = std::min(lo, color[c]);
      hi = std::max(hi, color[c]);
    }
    out.range = std::max(out.range, hi - lo);
  }
  return out;
}

std::string text(const Color& c) {
  return "(" + std::to_string(std::lround(c[0])) + "," + std::to_string(std::lround(c[1])) + "," +
         std::to_string(std::lround(c[2])) + ")";
}

TEST(BorderFadeE2E, TheBorderFadesAndDipsAlongTheSlidesCurve) {
  ASSERT_TRUE(fs::is_regular_file(kChromium) && fs::is_regular_file(kFfmpeg))
      << "Chromium or ffmpeg is missing: run scripts/install-deps";
  auto dir = tvrl_base::TempDir::create("renderd-border-");
  ASSERT_TRUE(dir.ok());
  model::RenderJob job;
  job.root = dir->path() / "deck.tavpro";
  job.template_id = "data_focus_v1";
  job.lang = "en";
  job.subtitles = true;
  const std::string transitions[] = {"", dip("white"), dip("black")};
  const unsigned char levels[] = {0x90, 0x50, 0xC0};
  auto put = [&](const fs::path& p, const std::string& bytes) {
    fs::create_directories(p.parent_path());
    ASSERT_TRUE(tvrl_base::write_file_atomic(p, bytes).ok()) << p;
  };
  for (std::uint32_t n = 1; n <= 3; ++n) {
    model::RenderSlide s;
    s.slide = n;
    s.png = "source/slides_png/slide_00" + std::to_string(n) + ".png";
    s.timeline = "cache/timeline/en/slide_00" + std::to_string(n) + ".json";
    s.audio = "cache/audio/en/slide_00" + std::to_string(n) + ".wav";
    put(job.root / s.png, testing::solid_png(levels[n - 1]));
    put(job.root / s.timeline, timeline(static_cast<int>(n), transitions[n - 1]));
    put(job.root / s.audio, testing::tone_wav(1000));
    job.slides.push_back(s);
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
  ASSERT_EQ(rendered->frames, 90u);

  const fs::path raw = dir->path() / "frames.rgb";
  tvrl_base::Command decode;
  decode.program = kFfmpeg;
  decode.args = {"-v", "error", "-i", video.native(), "-vf", "scale=" + std::to_string(kW) + ":" + std::to_string(kH) +
                 ":flags=area", "-f", "rawvideo", "-pix_fmt", "rgb24", "-y", raw.native()};
  auto decoded = tvrl_base::run(decode);
  ASSERT_TRUE(decoded.ok() && decoded->status.success()) << (decoded.ok() ? decoded->err : decoded.error().message);
  auto bytes = tvrl_base::read_file(raw);
  ASSERT_TRUE(bytes.ok());
  const std::size_t frame_size = static_cast<std::size_t>(kW) * kH * 3;
  ASSERT_EQ(bytes->size(), 90 * frame_size);
  std::vector<Color> slide;
  std::vector<Color> border;
  for (std::size_t f = 0; f < 90; ++f) {
    const std::string frame = bytes->substr(f * frame_size, frame_size);
    slide.push_back(mean(frame, {kSlide}));
    border.push_back(mean(frame, kBorder));
  }

  // Frames 0-8 fade in, the dips run over frames 21-38 and 51-68, frames 72-89 fade out.
  struct Case {
    const char* name;
    std::size_t from, to;  // inclusive
    std::size_t covered;   // a frame where the whole picture is the covering colour
    double cover;
  };
  const Case cases[] = {
      {"fade-in", 0, 14, 0, 0}, {"dip to white", 16, 44, 30, 255}, {"dip to black", 46, 70, 60, 0},
      {"fade-out", 70, 89, 89, 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::vector<Color> on_slide(slide.begin() + static_cast<std::ptrdiff_t>(c.from),
                                      slide.begin() + static_cast<std::ptrdiff_t>(c.to) + 1);
    const std::vector<Color> beside(border.begin() + static_cast<std::ptrdiff_t>(c.from),
                                    border.begin() + static_cast<std::ptrdiff_t>(c.to) + 1);
    const Change s = change(on_slide);
    const Change b = change(beside);
    std::string trace;
    for (std::size_t f = c.from; f <= c.to; ++f) {
      trace += std::to_string(f) + " " + text(slide[f]) + " " + text(border[f]) + "\n";
    }
    SCOPED_TRACE("frame, slide, border:\n" + trace);
    ASSERT_GT(s.range, 30.0);
    // The border's largest step, as a share of its swing, is about the slide's share (both follow
    // one curve: about 0.3), within a fifth more and three levels of encoding noise; a one-frame
    // jump is the whole swing in one step.
    EXPECT_LE(b.step, 1.2 * s.step / s.range * b.range + 3.0)
        << "border step " << b.step << " of " << b.range << ", slide step " << s.step << " of " << s.range;
    // The covering colour reaches the border too.
    for (std::size_t ch = 0; ch < 3; ++ch) EXPECT_NEAR(border[c.covered][ch], c.cover, 6.0) << "channel " << ch;
  }
}

}  // namespace
}  // namespace tvrl_renderd::pipeline
