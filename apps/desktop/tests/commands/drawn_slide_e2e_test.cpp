// Decks that are not 16:9, imported with the real office converter and PDFium, narrated by the
// speech fixture models and rendered with Chromium and ffmpeg: stage 1 draws such a slide into
// part of its 1920x1080 image, and at the hold of a zoom the decoded frame shows the camera
// centred on the element and the ring around the element as drawn there.
#include <gtest/gtest.h>
#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <filesystem>
#include <limits>
#include <nlohmann/json.hpp>
#include <ostream>
#include <string>
#include <vector>

#include "tvrl_base/fs.hpp"
#include "tvrl_base/process.hpp"
#include "tvrl_ir/project.hpp"
#include "tvrl_project/layout.hpp"

#include "jobs/export.hpp"
#include "render_decks.hpp"
#include "support/e2e.hpp"
#include "support/recording_handle.hpp"
#include "support/voice_fixture.hpp"

namespace tavrel::export_ {
namespace {

namespace fs = std::filesystem;
using tavrel::testing::RecordingHandle;

constexpr int kWidth = 1920;
constexpr int kHeight = 1080;
constexpr double kPi = 3.14159265358979323846;

// A box in canvas pixels.
struct PixelBox {
  double left = std::numeric_limits<double>::infinity();
  double top = std::numeric_limits<double>::infinity();
  double right = -std::numeric_limits<double>::infinity();
  double bottom = -std::numeric_limits<double>::infinity();

  bool empty() const { return right < left; }
  double cx() const { return (left + right) / 2; }
  double cy() const { return (top + bottom) / 2; }
  void add(int x, int y) {
    left = std::min(left, double(x));
    top = std::min(top, double(y));
    right = std::max(right, double(x + 1));
    bottom = std::max(bottom, double(y + 1));
  }
};

std::ostream& operator<<(std::ostream& out, const PixelBox& b) {
  return out << "[" << b.left << ", " << b.top << " .. " << b.right << ", " << b.bottom << "]";
}

// One decoded video frame as 8-bit RGB, or empty with a failure added.
std::string decoded_frame(const fs::path& video, std::uint64_t frame) {
  tvrl_base::Command cmd;
  cmd.program = "/usr/bin/ffmpeg";
  cmd.args = {
      "-v",        "error", "-i", video.string(), "-vf",      "select=eq(n\\," + std::to_string(frame) + ")",
      "-frames:v", "1",     "-f", "rawvideo",     "-pix_fmt", "rgb24",
      "-"};
  tvrl_base::RunOptions options;
  options.timeout = std::chrono::seconds(120);
  options.max_output = std::size_t{kWidth} * kHeight * 3 + 1;
  auto run = tvrl_base::run(cmd, options);
  EXPECT_TRUE(run && run->status.success()) << (run ? run->err : run.error().message);
  if (!run || !run->status.success()) return {};
  EXPECT_EQ(run->out.size(), std::size_t{kWidth} * kHeight * 3) << "frame " << frame << " of " << video;
  return run->out.size() == std::size_t{kWidth} * kHeight * 3 ? run->out : std::string();
}

// The bounding box of the rows and columns holding at least `min_count` pixels the test
// holds: a drawn line or area, without the few stray pixels the encoder leaves where an
// anti-aliased edge meets another colour.
template <typename Test>
PixelBox pixels_where(const std::string& rgb, Test holds, int min_count = 8) {
  std::vector<int> rows(kHeight, 0), columns(kWidth, 0);
  for (int y = 0; y < kHeight; ++y) {
    for (int x = 0; x < kWidth; ++x) {
      const std::size_t at = (std::size_t(y) * kWidth + x) * 3;
      const int r = static_cast<unsigned char>(rgb[at]);
      const int g = static_cast<unsigned char>(rgb[at + 1]);
      const int b = static_cast<unsigned char>(rgb[at + 2]);
      if (!holds(r, g, b)) continue;
      ++rows[y];
      ++columns[x];
    }
  }
  PixelBox box;
  for (int y = 0; y < kHeight; ++y) {
    if (rows[y] < min_count) continue;
    box.top = std::min(box.top, double(y));
    box.bottom = double(y + 1);
  }
  for (int x = 0; x < kWidth; ++x) {
    if (columns[x] < min_count) continue;
    box.left = std::min(box.left, double(x));
    box.right = double(x + 1);
  }
  if (box.bottom < box.top) return PixelBox{};
  return box;
}

struct Shape {
  const char* name;
  double width_cm;
  double height_cm;
  render_decks::Block block;                // the element, red, in page fractions
  std::array<std::uint32_t, 4> drawn_rect;  // where stage 1 draws the page
};

// The frame of the camera window's hold where the ring's pulse is brightest.
std::uint64_t brightest_hold_frame(const nlohmann::json& timeline) {
  for (const auto& e : timeline.at("events")) {
    if (e.at("track") != "camera") continue;
    const auto start_frame = e.at("start_frame").get<std::uint64_t>();
    const auto end_frame = e.at("end_frame").get<std::uint64_t>();
    const double start_ms = std::floor(static_cast<double>(start_frame) * 1000.0 / 30);
    const double end_ms = std::ceil(static_cast<double>(end_frame + 1) * 1000.0 / 30);
    const double phase = std::min(600.0, (end_ms - start_ms) / 3);
    std::uint64_t best = start_frame;
    double brightest = -2;
    for (std::uint64_t f = start_frame; f <= end_frame; ++f) {
      const double t = std::floor(static_cast<double>(f) * 1000.0 / 30);
      if (t < start_ms + phase || t > end_ms - phase) continue;
      const double wave = std::sin((t - start_ms) / 1000 * kPi * 2 * 0.8);
      if (wave > brightest) {
        brightest = wave;
        best = f;
      }
    }
    return best;
  }
  ADD_FAILURE() << "no camera event";
  return 0;
}

TEST(DrawnSlideEndToEnd, TheZoomAndItsRingSitOnTheElementOfA4To3AndAPortraitSlide) {
  ASSERT_TRUE(tavrel::testing::installed({"/usr/bin/chromium", "/usr/bin/ffmpeg"}));
  tavrel::synthesize::testing::SpeechEnv speech;
  auto tmp = tvrl_base::TempDir::create("tvrl-drawn-slide-");
  ASSERT_TRUE(tmp);
  const fs::path dir = tmp->path();

  // 720x540 points draw at x 240, 1440 wide; 540x720 at x 555, 810 wide. Each block lies where
  // a zoom of 1.8 can centre it without showing anything beside the drawn slide.
  const Shape shapes[] = {
      {"Classic", 25.4, 19.05, {0, 0.3, 0.35, 0.2, 0.2, "#ff0000"}, {240, 0, 1440, 1080}},
      {"Tall", 19.05, 25.4, {0, 0.4, 0.3, 0.2, 0.1, "#ff0000"}, {555, 0, 810, 1080}},
  };
  std::vector<std::pair<std::string, std::string>> decks;
  for (const Shape& s : shapes) {
    decks.emplace_back(s.name,
                       render_decks::fodp(s.width_cm, s.height_cm, {{"Where revenue grew", ""}}, {s.block}));
  }
  ASSERT_EQ(render_decks::make_pptx(dir, decks), "");

  for (const Shape& s : shapes) {
    SCOPED_TRACE(s.name);
    auto store = tvrl_project::store::ProjectStore::create(dir / (std::string(s.name) + ".pptx"),
                                                           dir / (std::string("out-") + s.name));
    ASSERT_TRUE(store) << store.error().display();
    ASSERT_TRUE(store->transition(tvrl_project::state::ProjectState::Importing));
    auto stage1 =
        store->import_stage1(render_decks::soffice(), tavrel::testing::pdfium_library(), std::nullopt);
    ASSERT_TRUE(stage1) << stage1.error().display();
    const std::array<std::uint32_t, 4> rect{stage1->content_rect[0], stage1->content_rect[1],
                                            stage1->content_rect[2], stage1->content_rect[3]};
    ASSERT_EQ(rect, s.drawn_rect);
    ASSERT_TRUE(store->set_subtitles(false));

    // The red element, found by its box.
    auto geometry = store->binder_geometry();
    ASSERT_TRUE(geometry) << geometry.error().display();
    ASSERT_EQ(geometry->size(), 1u);
    const tvrl_binder::bind::Element* element = nullptr;
    for (const auto& el : (*geometry)[0].elements) {
      if (el.bbox && std::abs((*el.bbox)[0] - s.block.x) < 0.01 &&
          std::abs((*el.bbox)[1] - s.block.y) < 0.01) {
        element = &el;
      }
    }
    ASSERT_NE(element, nullptr) << "no element at the block's place";
    const std::string story =
        "---\nslide: 1\ntitle: Growth\nvoice_style: warm\nlang: en\n---\n[focus: " + element->id +
        " | zoom] The red block marks the region where revenue grew the most this year, "
        "well ahead of every other region in the whole company.\n";
    const ir::Project doc(store->meta().project_id, s.name, story, *geometry, {}, "corporate_clean_v1");
    auto input = doc.synthesis_input(1);
    ASSERT_TRUE(input) << input.error().text();
    ASSERT_EQ(input->plan.actions.size(), 1u);
    const auto& action = input->plan.actions[0];
    ASSERT_TRUE(action.target_bbox.has_value());
    const double scale = std::max(1.0, action.scale.value_or(1.0));
    ASSERT_GE(scale, 1.5) << "the block is small enough for a close zoom";

    RecordingHandle app;
    const fs::path output = dir / "videos" / (std::string(s.name) + ".mp4");
    auto prepared = prepare_project(app, *store, {*input}, Lang::En, output, "corporate_clean_v1", {});
    ASSERT_TRUE(prepared) << prepared.error().text();
    ASSERT_TRUE(prepared->job.slides[0].content_rect.has_value());
    EXPECT_EQ(*prepared->job.slides[0].content_rect, s.drawn_rect);
    auto result = run_prepared(app, std::move(*prepared), {});
    ASSERT_TRUE(result) << result.error().text();

    auto timeline_text =
        tvrl_base::read_file(tvrl_project::layout::Layout(store->root()).slide_timeline(Lang::En, 1));
    ASSERT_TRUE(timeline_text);
    const std::uint64_t hold = brightest_hold_frame(nlohmann::json::parse(*timeline_text));
    const std::string rgb = decoded_frame(output, hold);
    ASSERT_FALSE(rgb.empty());

    // The element as drawn, zoomed: its centre is the camera's, its size the zoom's.
    const PixelBox red = pixels_where(rgb, [](int r, int g, int b) { return r > 170 && g < 110 && b < 110; });
    ASSERT_FALSE(red.empty()) << "no element in frame " << hold;
    const auto& eb = *element->bbox;
    const double rx = rect[0], ry = rect[1], rw = rect[2], rh = rect[3];
    EXPECT_NEAR(red.cx(), kWidth / 2.0, 4) << red;
    EXPECT_NEAR(red.cy(), kHeight / 2.0, 4) << red;
    EXPECT_NEAR(red.right - red.left, eb[2] * rw * scale, 6) << red;
    EXPECT_NEAR(red.bottom - red.top, eb[3] * rh * scale, 6) << red;

    // The ring (the template's teal, #0F766E, at its pulse) is the action's box around it: the
    // element's box with the storyboard's margin, zoomed with it.
    // Teal keeps green and blue close, unlike the office's default blue of the title box.
    const PixelBox ring = pixels_where(
        rgb, [](int r, int g, int b) { return r < 120 && g - r > 40 && b - r > 40 && std::abs(g - b) < 30; });
    ASSERT_FALSE(ring.empty()) << "no ring in frame " << hold;
    const auto& tb = *action.target_bbox;
    const double element_left = rx + eb[0] * rw, element_top = ry + eb[1] * rh;
    const double target_left = rx + tb[0] * rw, target_top = ry + tb[1] * rh;
    EXPECT_NEAR(ring.left, red.left - (element_left - target_left) * scale, 4) << ring << " around " << red;
    EXPECT_NEAR(ring.top, red.top - (element_top - target_top) * scale, 4) << ring << " around " << red;
    EXPECT_NEAR(ring.right - ring.left, tb[2] * rw * scale, 6) << ring;
    EXPECT_NEAR(ring.bottom - ring.top, tb[3] * rh * scale, 6) << ring;
    EXPECT_LE(ring.left, red.left);
    EXPECT_LE(ring.top, red.top);
    EXPECT_GE(ring.right, red.right);
    EXPECT_GE(ring.bottom, red.bottom);
  }
}

}  // namespace
}  // namespace tavrel::export_
