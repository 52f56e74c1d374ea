// Decks whose shapes enter on clicks, imported with the real office converter
// and PDFium, drafted from their text, voiced by the speech fixture models and
// rendered with Chromium and ffmpeg: in the decoded video an element's
// rectangle shows the slide without it before its reveal and the element
// after it; a slide without builds renders as it does in a deck without any.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include "tvrl_base/fs.hpp"
#include "tvrl_base/process.hpp"
#include "tvrl_ir/project.hpp"
#include "tvrl_llm/draft.hpp"
#include "tvrl_project/layout.hpp"

#include "jobs/export.hpp"
#include "render_decks.hpp"
#include "support/deck_builder.hpp"
#include "support/e2e.hpp"
#include "support/recording_handle.hpp"
#include "support/scoped_env.hpp"
#include "support/voice_fixture.hpp"

namespace tavrel::export_ {
namespace {

namespace fs = std::filesystem;
namespace t = tvrl_pptx::testing;
using tavrel::sidecars::testing::ScopedEnv;
using tavrel::testing::RecordingHandle;
using tvrl_project::store::ProjectStore;

constexpr std::size_t kW = 1920;
constexpr std::size_t kH = 1080;
constexpr std::size_t kFrameBytes = kW * kH * 3;

std::string text_box(int id, long long x, long long y, long long cx, long long cy,
                     const std::vector<std::string>& paragraphs) {
  std::string body;
  for (const std::string& p : paragraphs) body += "<a:p><a:r><a:rPr sz=\"2400\"/><a:t>" + p + "</a:t></a:r></a:p>";
  return "<p:sp><p:nvSpPr><p:cNvPr id=\"" + std::to_string(id) + "\" name=\"t" + std::to_string(id) +
         "\"/><p:cNvSpPr txBox=\"1\"/><p:nvPr/></p:nvSpPr><p:spPr>" + t::xfrm(x, y, cx, cy) +
         "<a:prstGeom prst=\"rect\"><a:avLst/></a:prstGeom></p:spPr><p:txBody><a:bodyPr/>" + body +
         "</p:txBody></p:sp>";
}

std::string title(int id, const std::string& text) {
  return t::shape(id, t::xfrm(457200, 274638, 8229600, 1143000), "<p:ph type=\"title\"/>", text);
}

std::string picture(int id) {
  return "<p:pic><p:nvPicPr><p:cNvPr id=\"" + std::to_string(id) +
         "\" name=\"pic\"/><p:cNvPicPr/><p:nvPr/></p:nvPicPr><p:blipFill><a:blip r:embed=\"rIdImg\"/>"
         "<a:stretch><a:fillRect/></a:stretch></p:blipFill><p:spPr>" +
         t::xfrm(457200, 1600200, 3000000, 2000000) + "<a:prstGeom prst=\"rect\"><a:avLst/></a:prstGeom></p:spPr></p:pic>";
}

std::string content_types(std::size_t slides) {
  std::string out =
      "<Types xmlns=\"http://schemas.openxmlformats.org/package/2006/content-types\">"
      "<Default Extension=\"rels\" ContentType=\"application/vnd.openxmlformats-package.relationships+xml\"/>"
      "<Default Extension=\"xml\" ContentType=\"application/xml\"/>"
      "<Default Extension=\"png\" ContentType=\"image/png\"/>"
      "<Override PartName=\"/ppt/presentation.xml\" "
      "ContentType=\"application/vnd.openxmlformats-officedocument.presentationml.presentation.main+xml\"/>";
  for (std::size_t i = 1; i <= slides; ++i) {
    out += "<Override PartName=\"/ppt/slides/slide" + std::to_string(i) +
           ".xml\" ContentType=\"application/vnd.openxmlformats-officedocument.presentationml.slide+xml\"/>";
  }
  return out + "</Types>";
}

tvrl_base::RunResult run_ok(const std::vector<std::string>& args) {
  tvrl_base::Command cmd;
  cmd.program = "/usr/bin/ffmpeg";
  cmd.args = args;
  auto ran = tvrl_base::run(std::move(cmd), tvrl_base::RunOptions{std::chrono::seconds(300)});
  EXPECT_TRUE(ran) << (ran ? "" : ran.error().message);
  if (!ran) return {};
  EXPECT_EQ(ran->status.code, 0) << ran->err;
  return *ran;
}

// A red picture made by ffmpeg.
std::string red_png(const fs::path& dir) {
  const fs::path out = dir / "red.png";
  run_ok({"-v", "error", "-y", "-f", "lavfi", "-i", "color=c=#d02020:s=64x48", "-frames:v", "1",
                              out.string()});
  return tavrel::testing::read_text(out);
}

// Slide 1 a title alone; slide 2 a picture and a two-paragraph text box
// entering on two clicks; slide 3 four text boxes entering on four clicks.
// Without builds the same slides carry no animation timing.
void write_deck(const fs::path& path, const std::string& png, bool builds) {
  t::DeckBuilder d;
  d.slide({title(2, "Quarterly review"), "", "", "", "", ""});
  d.slide({title(2, "Quarterly results") + picture(3) +
               text_box(4, 4000000, 1600200, 4600000, 2000000,
                        {"Revenue grew in every region", "Costs fell while margins rose"}),
           "", builds ? t::entrances({3, 4}) : "", "", "",
           t::rel("rIdImg", "image", "../media/image1.png")});
  const char* const points[] = {"Hiring doubled this year", "Churn stayed below two percent",
                                "Support answered within an hour", "Exports opened in Brazil"};
  std::string boxes = title(2, "Four points");
  for (int k = 0; k < 4; ++k) boxes += text_box(10 + k, 457200, 1500000 + k * 1200000LL, 8229600, 900000, {points[k]});
  d.slide({boxes, "", builds ? t::entrances({10, 11, 12, 13}) : "", "", "", ""});
  d.part("[Content_Types].xml", content_types(3));
  d.part("ppt/media/image1.png", png);
  d.write(path);
}

// Drops every [focus: ...] marker: the camera then shows the whole slide at
// every frame, so an element's rectangle on the slide image is its place in the frame.
std::string without_focus(const std::string& story) {
  return std::regex_replace(story, std::regex(R"(\[focus:[^\]]*\] ?)"), "");
}

struct Imported {
  tvrl_base::TempDir tmp = std::move(tvrl_base::TempDir::create("tvrl-builds-e2e-").value());
  std::optional<ProjectStore> store;
  std::optional<ir::Project> doc;
};

void import_and_draft(Imported& p, bool builds, const std::string& png) {
  const fs::path deck = p.tmp.path() / "review.pptx";
  write_deck(deck, png, builds);
  auto store = ProjectStore::create(deck, p.tmp.path() / "out");
  ASSERT_TRUE(store) << store.error().display();
  p.store.emplace(std::move(*store));
  ASSERT_TRUE(p.store->transition(tvrl_project::state::ProjectState::Importing));
  auto stage1 = p.store->import_stage1(render_decks::soffice(), tavrel::testing::pdfium_library(), std::nullopt);
  ASSERT_TRUE(stage1) << stage1.error().display();
  ASSERT_EQ(stage1->pages, 3u);
  ASSERT_TRUE(p.store->set_subtitles(false));
  {
    tavrel::translate::ModelGuard slot(tavrel::translate::MODEL_GATE);
    ::testing::internal::CaptureStderr();
    auto drafted = tavrel::draft::generate(*p.store, slot);
    ::testing::internal::GetCapturedStderr();
    ASSERT_TRUE(drafted) << drafted.error().text();
  }
  const std::string story = p.store->read_story(p.store->meta().settings.lang).value().value_or("");
  auto geometry = p.store->binder_geometry();
  ASSERT_TRUE(geometry) << geometry.error().display();
  tavrel::ir::Aliases aliases(p.store->meta().aliases.begin(), p.store->meta().aliases.end());
  p.doc.emplace(p.store->meta().project_id, "review", without_focus(story), *geometry, aliases, "data_focus_v1");
}

std::vector<ir::SynthesisInput> inputs_of(const ir::Project& doc, const std::vector<std::uint32_t>& slides) {
  std::vector<ir::SynthesisInput> out;
  for (std::uint32_t slide : slides) {
    auto in = doc.synthesis_input(slide);
    EXPECT_TRUE(in) << in.error().text();
    if (in) out.push_back(std::move(*in));
  }
  return out;
}

// Exports the slides; answers the hash of the captured frames.
std::optional<std::string> export_to(ProjectStore& store, const std::vector<ir::SynthesisInput>& inputs,
                                     const fs::path& output) {
  RecordingHandle app;
  auto prepared = prepare_project(app, store, inputs, tvrl_binder::story::Lang::En, output, "data_focus_v1", {});
  EXPECT_TRUE(prepared) << prepared.error().text();
  if (!prepared) return std::nullopt;
  std::string frame_hash;
  const Renderer render = [&](const tvrl_renderd::model::RenderJob& job, const fs::path& out, const fs::path& work,
                              const fs::path& chrome, const fs::path& ffmpeg,
                              const tvrl_renderd::pipeline::Progress& progress,
                              const tvrl_renderd::pipeline::CancelCheck& cancel) {
    auto summary = tvrl_renderd::pipeline::render(job, out, work, chrome, ffmpeg, progress, cancel);
    if (summary) frame_hash = summary->frame_hash;
    return summary;
  };
  auto result = run_prepared(app, std::move(*prepared), {}, {}, render);
  EXPECT_TRUE(result) << result.error().text();
  if (!result) return std::nullopt;
  EXPECT_FALSE(frame_hash.empty());
  return frame_hash;
}

// The video's frames with these indices (ascending, distinct), RGB.
std::vector<std::string> decode_frames(const fs::path& video, const std::vector<std::uint64_t>& frames,
                                       const fs::path& dir) {
  std::string select;
  for (std::uint64_t f : frames) select += (select.empty() ? "" : "+") + std::string("eq(n\\,") + std::to_string(f) + ")";
  const fs::path raw = dir / "frames.rgb";
  run_ok({"-v", "error", "-y", "-i", video.string(), "-vf", "select='" + select + "'",
                              "-vsync", "0", "-f", "rawvideo", "-pix_fmt", "rgb24", raw.string()});
  const std::string bytes = tavrel::testing::read_text(raw);
  std::vector<std::string> out;
  for (std::size_t at = 0; at + kFrameBytes <= bytes.size(); at += kFrameBytes) out.push_back(bytes.substr(at, kFrameBytes));
  EXPECT_EQ(out.size(), frames.size());
  return out;
}

std::string decode_png(const fs::path& png, const fs::path& dir) {
  const fs::path raw = dir / (png.stem().string() + ".rgb");
  run_ok({"-v", "error", "-y", "-i", png.string(), "-f", "rawvideo", "-pix_fmt", "rgb24", raw.string()});
  const std::string bytes = tavrel::testing::read_text(raw);
  EXPECT_EQ(bytes.size(), kFrameBytes) << png;
  return bytes;
}

// Mean absolute difference per colour byte of two images inside a rectangle.
double difference(const std::string& a, const std::string& b, const std::array<std::uint32_t, 4>& rect) {
  if (a.size() != kFrameBytes || b.size() != kFrameBytes) return 1e9;
  double sum = 0;
  std::size_t n = 0;
  for (std::size_t y = rect[1]; y < rect[1] + rect[3] && y < kH; ++y) {
    for (std::size_t x = rect[0]; x < rect[0] + rect[2] && x < kW; ++x) {
      for (std::size_t c = 0; c < 3; ++c) {
        const std::size_t i = (y * kW + x) * 3 + c;
        sum += std::abs(static_cast<int>(static_cast<unsigned char>(a[i])) - static_cast<int>(static_cast<unsigned char>(b[i])));
        ++n;
      }
    }
  }
  return n == 0 ? 1e9 : sum / static_cast<double>(n);
}

TEST(BuildsEndToEnd, ElementsAppearOnTheirRevealsAndASlideWithoutBuildsKeepsItsFrames) {
  ASSERT_TRUE(tavrel::testing::installed({"/usr/bin/chromium", "/usr/bin/ffmpeg"}));
  ScopedEnv server{"TVRL_LLAMA_SERVER", "/nonexistent/llama-server"};
  ScopedEnv mmproj{"TVRL_MMPROJ", std::nullopt};
  tavrel::synthesize::testing::SpeechEnv speech;

  Imported with;
  const std::string png = red_png(with.tmp.path());
  ASSERT_FALSE(png.empty());
  import_and_draft(with, true, png);
  if (HasFatalFailure()) return;
  const tvrl_project::layout::Layout layout(with.store->root());
  // The import drew the two slides with builds once more, without their animated shapes.
  EXPECT_FALSE(fs::exists(layout.slides_base() / "slide_001.png"));
  ASSERT_TRUE(fs::exists(layout.slides_base() / "slide_002.png"));
  ASSERT_TRUE(fs::exists(layout.slides_base() / "slide_003.png"));

  const fs::path video = with.tmp.path() / "videos" / "review.mp4";
  const auto all = export_to(*with.store, inputs_of(*with.doc, {1, 2, 3}), video);
  ASSERT_TRUE(all);
  auto job = tvrl_renderd::model::RenderJob::load(with.store->root() / "cache" / "render_job.json");
  ASSERT_TRUE(job) << job.error().display();
  ASSERT_EQ(job->slides.size(), 3u);
  EXPECT_EQ(job->slides[0].base, std::nullopt);
  EXPECT_TRUE(job->slides[0].parts.empty());
  EXPECT_FALSE(nlohmann::json::parse(tavrel::testing::read_text(with.store->root() / "cache" / "render_job.json"))
                   ["slides"][0].contains("base"));

  // Per revealed element: a frame just before its reveal and one just after.
  struct Check {
    std::string what;
    std::size_t slide;
    std::array<std::uint32_t, 4> rect;
    std::uint64_t before, after;
  };
  std::vector<Check> checks;
  std::vector<std::string> full(3), base(3);
  std::uint64_t first = 0;
  for (std::size_t i = 0; i < 3; ++i) {
    const auto& slide = job->slides[i];
    const auto timeline =
        nlohmann::json::parse(tavrel::testing::read_text(with.store->root() / slide.timeline));
    if (i > 0) {
      ASSERT_TRUE(slide.base) << "slide " << slide.slide;
      full[i] = decode_png(with.store->root() / slide.png, with.tmp.path());
      base[i] = decode_png(with.store->root() / *slide.base, with.tmp.path());
      std::size_t reveals = 0;
      for (const auto& e : timeline["events"]) {
        if (e["type"] != "reveal") continue;
        const auto& action = slide.actions.at(e["action_index"].get<std::size_t>());
        ASSERT_TRUE(action.element_spid);
        const auto part = std::find_if(slide.parts.begin(), slide.parts.end(),
                                       [&](const auto& p) { return p.spid == *action.element_spid; });
        ASSERT_NE(part, slide.parts.end()) << "element " << *action.element_spid;
        const std::uint64_t start = e["start_frame"].get<std::uint64_t>();
        // Past the transition into the slide (about a third of a second).
        ASSERT_GE(start, 13u) << "slide " << slide.slide << " element " << part->spid;
        checks.push_back({"slide " + std::to_string(slide.slide) + " element " + std::to_string(part->spid), i,
                          part->rect, first + start - 2, first + start + 2});
        ++reveals;
      }
      EXPECT_EQ(reveals, i == 1 ? 2u : 4u) << "slide " << slide.slide;
      // The last frames show every element: the slide image itself.
      const std::uint64_t last = first + timeline["duration_frames"].get<std::uint64_t>() - 25;
      for (const auto& part : slide.parts) {
        checks.push_back({"slide " + std::to_string(slide.slide) + " at its end, element " + std::to_string(part.spid),
                          i, part.rect, 0, last});
      }
    }
    first += timeline["duration_frames"].get<std::uint64_t>();
  }

  std::vector<std::uint64_t> wanted;
  for (const Check& c : checks) {
    if (c.before != 0) wanted.push_back(c.before);
    wanted.push_back(c.after);
  }
  std::sort(wanted.begin(), wanted.end());
  wanted.erase(std::unique(wanted.begin(), wanted.end()), wanted.end());
  const std::vector<std::string> frames = decode_frames(video, wanted, with.tmp.path());
  ASSERT_EQ(frames.size(), wanted.size());
  auto frame_at = [&](std::uint64_t g) -> const std::string& {
    return frames[static_cast<std::size_t>(std::lower_bound(wanted.begin(), wanted.end(), g) - wanted.begin())];
  };
  for (const Check& c : checks) {
    SCOPED_TRACE(c.what);
    // The element changes its rectangle: the two images differ there.
    ASSERT_GT(difference(full[c.slide], base[c.slide], c.rect), 4.0);
    if (c.before != 0) {
      const std::string& before = frame_at(c.before);
      EXPECT_LT(difference(before, base[c.slide], c.rect) * 3, difference(before, full[c.slide], c.rect))
          << "frame " << c.before << " shows the element before its reveal";
    }
    const std::string& after = frame_at(c.after);
    EXPECT_LT(difference(after, full[c.slide], c.rect) * 3, difference(after, base[c.slide], c.rect))
        << "frame " << c.after << " lacks the element";
  }

  // The slide without builds, rendered alone, gives the same frames as it
  // does from the same deck without any builds.
  Imported without;
  import_and_draft(without, false, png);
  if (HasFatalFailure()) return;
  EXPECT_FALSE(fs::exists(tvrl_project::layout::Layout(without.store->root()).slides_base()))
      << "a deck without builds is drawn once";
  const auto alone_with = export_to(*with.store, inputs_of(*with.doc, {1}), with.tmp.path() / "one.mp4");
  const auto alone_without = export_to(*without.store, inputs_of(*without.doc, {1}), without.tmp.path() / "one.mp4");
  ASSERT_TRUE(alone_with && alone_without);
  EXPECT_EQ(*alone_with, *alone_without);
}

}  // namespace
}  // namespace tavrel::export_
