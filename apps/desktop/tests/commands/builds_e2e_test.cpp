// Decks whose shapes enter on clicks, imported with the real office converter
// and PDFium, drafted from their text, voiced by the speech fixture models and
// rendered with Chromium and ffmpeg: in the decoded video an element's
// rectangle shows the slide without it before its reveal and the element
// after it; a slide without builds renders as it does in a deck without any.
#include <gtest/gtest.h>
#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <map>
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

// The renders and slide images are expected at this size. As packed RGB one frame takes 1920 *
// 1080 * 3 = 6220800 bytes, and the decoders below cut ffmpeg's raw output at that stride.
constexpr std::size_t kW = 1920;
constexpr std::size_t kH = 1080;
constexpr std::size_t kFrameBytes = kW * kH * 3;

// Positions and sizes are in EMU. The paragraphs go into the XML as they are, without escaping, so
// a text holding & or < would break the slide part.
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

// The blip refers to relationship rIdImg, so a slide that uses this shape must also declare that
// id, as write_deck does with t::rel. The picture spans x 457200 to 3457200 and so stays left of
// the text box that starts at 4000000.
std::string picture(int id) {
  return "<p:pic><p:nvPicPr><p:cNvPr id=\"" + std::to_string(id) +
         "\" name=\"pic\"/><p:cNvPicPr/><p:nvPr/></p:nvPicPr><p:blipFill><a:blip r:embed=\"rIdImg\"/>"
         "<a:stretch><a:fillRect/></a:stretch></p:blipFill><p:spPr>" +
         t::xfrm(457200, 1600200, 3000000, 2000000) + "<a:prstGeom prst=\"rect\"><a:avLst/></a:prstGeom></p:spPr></p:pic>";
}

// The package needs a content type for its parts: defaults by extension cover rels, xml and png,
// and overrides name the presentation and the slides. The count must match the slides added to the
// builder, since the parts are numbered from slide1.xml upwards.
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

// Failures are reported with EXPECT, so the test goes on. If ffmpeg can't be run the result is
// empty; if it exits with an error its result is still returned. Callers read the output file
// afterwards and check its size or contents themselves.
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
  // The file is written to the directory, but what the caller gets is its bytes, ready to be
  // stored as a media part of the deck.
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
  // The third string of a slide is its timing XML. Shape ids 3 and 4 are listed in click order,
  // and leaving the string empty is the sole difference between the two variants of the deck,
  // which makes their renders comparable.
  d.slide({title(2, "Quarterly results") + picture(3) +
               text_box(4, 4000000, 1600200, 4600000, 2000000,
                        {"Revenue grew in every region", "Costs fell while margins rose"}),
           "", builds ? t::entrances({3, 4}) : "", "", "",
           t::rel("rIdImg", "image", "../media/image1.png")});
  const char* const points[] = {"Hiring doubled this year", "Churn stayed below two percent",
                                "Support answered within an hour", "Exports opened in Brazil"};
  std::string boxes = title(2, "Four points");
  // The boxes start 1200000 EMU apart and are 900000 high, so 300000 stays free between neighbours
  // and the last one ends at 6000000, above the slide's lower edge at 6858000. As they don't
  // overlap, what happens in one rectangle says nothing about another element.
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

// Members are destroyed in reverse order, so the document and the store go before the temporary
// directory that holds their files. The directory must therefore stay the first member.
struct Imported {
  tvrl_base::TempDir tmp = std::move(tvrl_base::TempDir::create("tvrl-builds-e2e-").value());
  std::optional<ProjectStore> store;
  std::optional<ir::Project> doc;
};

// Fatal assertions leave just this function, not the test that called it. A caller has to look at
// HasFatalFailure() before it touches store or doc, which may still be empty.
void import_and_draft(Imported& p, bool builds, const std::string& png) {
  const fs::path deck = p.tmp.path() / "review.pptx";
  write_deck(deck, png, builds);
  auto store = ProjectStore::create(deck, p.tmp.path() / "out");
  ASSERT_TRUE(store) << store.error().display();
  p.store.emplace(std::move(*store));
  // The store is moved to Importing before stage 1 runs. Subtitles are then switched off ahead of
  // drafting and export, so that the compared pixels come from the slides and not from captions.
  ASSERT_TRUE(p.store->transition(tvrl_project::state::ProjectState::Importing));
  auto stage1 = p.store->import_stage1(render_decks::soffice(), tavrel::testing::pdfium_library(), std::nullopt);
  ASSERT_TRUE(stage1) << stage1.error().display();
  ASSERT_EQ(stage1->pages, 3u);
  ASSERT_TRUE(p.store->set_subtitles(false));
  {
    // The guard holds the model gate while the script is drafted and gives it up at the end of
    // this block, before the document is built.
    tavrel::translate::ModelGuard slot(tavrel::translate::MODEL_GATE);
    ::testing::internal::CaptureStderr();
    auto drafted = tavrel::draft::generate(*p.store, slot);
    ::testing::internal::GetCapturedStderr();
    // The captured stderr is collected before this assertion can return. A capture left open would
    // make the next CaptureStderr in the process abort.
    ASSERT_TRUE(drafted) << drafted.error().text();
  }
  // A store that has no script for the language yields an empty string here, while a failed read
  // throws from value().
  const std::string story = p.store->read_story(p.store->meta().settings.lang).value().value_or("");
  auto geometry = p.store->binder_geometry();
  ASSERT_TRUE(geometry) << geometry.error().display();
  tavrel::ir::Aliases aliases(p.store->meta().aliases.begin(), p.store->meta().aliases.end());
  // The script loses its focus markers here, not in the store, so later exports must take their
  // inputs from this document. The last argument is the same string that export_to hands to
  // prepare_project.
  p.doc.emplace(p.store->meta().project_id, "review", without_focus(story), *geometry, aliases, "data_focus_v1");
}

// Inputs come out in the order of the requested slides. One that can't be built is reported and
// skipped, so the result may be shorter than the request.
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
  // The wrapper passes its arguments on to the real pipeline unchanged and keeps the frame hash of
  // a successful render. run_prepared is given the wrapper because its own result is not used here
  // to read that hash. The captured string lives in this function, so the wrapper must not be
  // called after it returns.
  const Renderer render = [&](const tvrl_renderd::model::RenderJob& job, const fs::path& out, const fs::path& work,
                              const fs::path& chrome, const fs::path& ffmpeg,
                              const tvrl_renderd::pipeline::Progress& progress,
                              const tvrl_renderd::pipeline::CancelCheck& cancel) {
    auto summary = tvrl_renderd::pipeline::render({.job = job,
                                                   .output = out,
                                                   .work = work,
                                                   .chrome = chrome,
                                                   .ffmpeg = ffmpeg,
                                                   .progress = progress,
                                                   .cancel = cancel});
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
  // Frames 5 and 9 give eq(n\,5)+eq(n\,9), which is nonzero for just those two. The backslash
  // keeps the comma from ending the filter in ffmpeg's filter graph syntax.
  for (std::uint64_t f : frames) select += (select.empty() ? "" : "+") + std::string("eq(n\\,") + std::to_string(f) + ")";
  const fs::path raw = dir / "frames.rgb";
  // Passing timestamps through with -vsync 0 stops ffmpeg from repeating frames to fill the gaps
  // between the selected ones. The output follows the video's order, so result i belongs to index
  // i only if the indices ascend; a repeated index would yield one frame and leave the result too
  // short.
  run_ok({"-v", "error", "-y", "-i", video.string(), "-vf", "select='" + select + "'",
                              "-vsync", "0", "-f", "rawvideo", "-pix_fmt", "rgb24", raw.string()});
  const std::string bytes = tavrel::testing::read_text(raw);
  std::vector<std::string> out;
  // An incomplete frame at the end is dropped, and the size check below then reports that frames
  // are missing.
  for (std::size_t at = 0; at + kFrameBytes <= bytes.size(); at += kFrameBytes) out.push_back(bytes.substr(at, kFrameBytes));
  EXPECT_EQ(out.size(), frames.size());
  return out;
}

std::string decode_png(const fs::path& png, const fs::path& dir) {
  // The raw file is named after the image's stem. A slide image and its base may share a stem,
  // which does no harm because the bytes are read into memory before the next call overwrites the
  // file.
  const fs::path raw = dir / (png.stem().string() + ".rgb");
  run_ok({"-v", "error", "-y", "-i", png.string(), "-f", "rawvideo", "-pix_fmt", "rgb24", raw.string()});
  const std::string bytes = tavrel::testing::read_text(raw);
  EXPECT_EQ(bytes.size(), kFrameBytes) << png;
  return bytes;
}

// Mean absolute difference per colour byte of two images inside a rectangle.
double difference(const std::string& a, const std::string& b, const std::array<std::uint32_t, 4>& rect) {
  // A wrong size or an empty rectangle answers with a huge value instead of 0, so that missing
  // data can't pass for a match. In the ratio checks below an undecodable frame gives 3e9 < 1e9,
  // which fails.
  if (a.size() != kFrameBytes || b.size() != kFrameBytes) return 1e9;
  double sum = 0;
  std::size_t n = 0;
  // The rectangle is x, y, width, height in pixels, and the part that lies outside the frame is
  // left out of the mean.
  for (std::size_t y = rect[1]; y < rect[1] + rect[3] && y < kH; ++y) {
    for (std::size_t x = rect[0]; x < rect[0] + rect[2] && x < kW; ++x) {
      for (std::size_t c = 0; c < 3; ++c) {
        const std::size_t i = (y * kW + x) * 3 + c;
        // The bytes go through unsigned char because char may be signed. Values 240 and 16 differ
        // by 224, but read as signed they would be -16 and 16 and differ by 32.
        sum += std::abs(static_cast<int>(static_cast<unsigned char>(a[i])) - static_cast<int>(static_cast<unsigned char>(b[i])));
        ++n;
      }
    }
  }
  return n == 0 ? 1e9 : sum / static_cast<double>(n);
}

TEST(BuildsEndToEnd, ElementsAppearOnTheirRevealsAndASlideWithoutBuildsKeepsItsFrames) {
  ASSERT_TRUE(tavrel::testing::installed({"/usr/bin/chromium", "/usr/bin/ffmpeg"}));
  // The server path names no existing program, so drafting can't start a local model and the
  // script is made from the slides' text. These guards and the speech fixtures last until the end
  // of the test, which covers both imports and the three exports.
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
  // The job and its timelines are read now, before the same store exports slide 1 alone further
  // down.
  auto job = tvrl_renderd::model::RenderJob::load(with.store->root() / "cache" / "render_job.json");
  ASSERT_TRUE(job) << job.error().display();
  ASSERT_EQ(job->slides.size(), 3u);
  EXPECT_EQ(job->slides[0].base, std::nullopt);
  EXPECT_TRUE(job->slides[0].parts.empty());
  // The raw JSON is checked as well as the loaded job, because a key that is present with a null
  // value would still count as contained.
  EXPECT_FALSE(nlohmann::json::parse(tavrel::testing::read_text(with.store->root() / "cache" / "render_job.json"))
                   ["slides"][0].contains("base"));

  // Per revealed element: a frame just before its reveal and one just after.
  struct Check {
    std::string what;
    std::size_t slide;
    std::array<std::uint32_t, 4> rect;
    // Both are frame numbers in the whole video. A before of 0 means that there is no such frame
    // to check; a real one can't be 0, since reveals are asserted to start at frame 13 or later of
    // their slide.
    std::uint64_t before, after;
  };
  std::vector<Check> checks;
  std::vector<std::string> full(3), base(3);
  // Timelines count frames from their own slide, so the durations of the slides before it are
  // added up to get places in the video. With durations of 100 and 200 the third slide begins at
  // frame 300.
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
        // A reveal event points to its action by index, the action names a shape id, and the part
        // with that id gives the rectangle. Using at() makes an index outside the actions throw
        // instead of reading past them.
        const auto& action = slide.actions.at(e["action_index"].get<std::size_t>());
        ASSERT_TRUE(action.element_spid);
        const auto part = std::find_if(slide.parts.begin(), slide.parts.end(),
                                       [&](const auto& p) { return p.spid == *action.element_spid; });
        ASSERT_NE(part, slide.parts.end()) << "element " << *action.element_spid;
        const std::uint64_t start = e["start_frame"].get<std::uint64_t>();
        // Past the transition into the slide (about a third of a second).
        ASSERT_GE(start, 13u) << "slide " << slide.slide << " element " << part->spid;
        // After the element's fade in over its event.
        const std::uint64_t end = e["end_frame"].get<std::uint64_t>();
        // Two frames of distance on both sides keep the checks off the fade itself. With first
        // 100, start 40 and end 58 they look at frames 138 and 160.
        checks.push_back({"slide " + std::to_string(slide.slide) + " element " + std::to_string(part->spid),
                          i, part->rect, first + start - 2, first + end + 2});
        ++reveals;
      }
      // One reveal per click of the deck: two on the slide with the picture, four on the slide
      // with the four points.
      EXPECT_EQ(reveals, i == 1 ? 2u : 4u) << "slide " << slide.slide;
      // The last frames show every element: the slide image itself.
      const std::uint64_t last = first + timeline["duration_frames"].get<std::uint64_t>() - 25;
      for (const auto& part : slide.parts) {
        checks.push_back({"slide " + std::to_string(slide.slide) + " at its end, element " + std::to_string(part.spid),
                          i, part.rect, 0, last});
      }
    }
    // This stands outside the branch above because the first slide has no builds to check but
    // still takes up frames of the video.
    first += timeline["duration_frames"].get<std::uint64_t>();
  }

  std::vector<std::uint64_t> wanted;
  for (const Check& c : checks) {
    if (c.before != 0) wanted.push_back(c.before);
    wanted.push_back(c.after);
  }
  std::sort(wanted.begin(), wanted.end());
  // decode_frames needs ascending, distinct indices. The checks at a slide's end share one frame
  // among its elements, so the same number turns up twice for slide 2 and four times for slide 3.
  wanted.erase(std::unique(wanted.begin(), wanted.end()), wanted.end());
  const std::vector<std::string> frames = decode_frames(video, wanted, with.tmp.path());
  ASSERT_EQ(frames.size(), wanted.size());
  // The position of a frame number in the sorted list is also its position among the decoded
  // frames. The lookup holds only for numbers that were put into wanted.
  auto frame_at = [&](std::uint64_t g) -> const std::string& {
    return frames[static_cast<std::size_t>(std::lower_bound(wanted.begin(), wanted.end(), g) - wanted.begin())];
  };
  for (const Check& c : checks) {
    SCOPED_TRACE(c.what);
    // The element changes its rectangle: the two images differ there.
    ASSERT_GT(difference(full[c.slide], base[c.slide], c.rect), 4.0);
    if (c.before != 0) {
      const std::string& before = frame_at(c.before);
      // The frame must be more than three times closer to one image than to the other, which
      // leaves room for losses of video encoding. Distances of 2 to the base and 20 to the full
      // slide pass as 6 < 20; 8 and 20 fail as 24 < 20.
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
  // Slide 1 is exported on its own because the other slides have different timelines in the two
  // decks. The hashes must be equal, so here no tolerance is given for small differences.
  const auto alone_with = export_to(*with.store, inputs_of(*with.doc, {1}), with.tmp.path() / "one.mp4");
  const auto alone_without = export_to(*without.store, inputs_of(*without.doc, {1}), without.tmp.path() / "one.mp4");
  ASSERT_TRUE(alone_with && alone_without);
  EXPECT_EQ(*alone_with, *alone_without);
}

// ---- Overlapping builds, fades, an exit on the first click, a spotlight ----

constexpr double kEmuToPx = 1080.0 / 6858000.0;  // a 4:3 slide drawn 1440 x 1080 from x 240

struct Box {
  long long x, y, cx, cy;  // EMU
  // The inset is taken off all four sides to keep blurred edge pixels out of a measurement, and
  // fractions are cut off. kLeaving with an inset of 20000 gives x 240 + 3020000 / 6350 = 715, y
  // 412, width 466 and height 308.
  std::array<std::uint32_t, 4> pixels(long long inset_emu = 0) const {
    auto px = [](long long emu) { return static_cast<double>(emu) * kEmuToPx; };
    return {static_cast<std::uint32_t>(240 + px(x + inset_emu)),
            static_cast<std::uint32_t>(px(y + inset_emu)), static_cast<std::uint32_t>(px(cx - 2 * inset_emu)),
            static_cast<std::uint32_t>(px(cy - 2 * inset_emu))};
  }
};

constexpr Box kLeaving{3000000, 2600000, 3000000, 2000000};  // blue, leaves on the first click
constexpr Box kPanel{1000000, 1600000, 7000000, 4600000};    // yellow, encloses the two below
constexpr Box kRed{1600000, 2200000, 2200000, 1600000};
constexpr Box kGreen{5000000, 3800000, 2200000, 1600000};
// The red box ends at x 3800000, left of this area's 4100000, and the green one starts at y
// 3800000, below its end at 3500000. It therefore stays yellow once the panel is in, whichever of
// the two boxes has followed.
constexpr Box kPanelOnly{4100000, 1800000, 3500000, 1700000};  // inside the panel, outside both boxes
constexpr Box kDark{3600000, 3200000, 1900000, 1100000};       // the spotlight's element

std::string filled(int id, const Box& b, const std::string& rgb) {
  return t::filled_rect(id, b.x, b.y, b.cx, b.cy, rgb);
}

// Slide 1 a title and a blue box leaving on the first click; slide 2 a large
// yellow panel enclosing a red and a green box, entering on three clicks;
// slide 3 a title and a dark box, without builds.
void write_motion_deck(const fs::path& path) {
  t::DeckBuilder d;
  d.slide({title(2, "Opening remarks") + filled(3, kLeaving, "2050E0"), "", t::builds({{3, "exit"}}), "", "",
           ""});
  // Shapes written later are drawn on top, so the panel has to come before the boxes it encloses;
  // written last it would cover them. The ids in the timing give the click order: panel, red,
  // green.
  d.slide({title(2, "The plan") + filled(4, kPanel, "F2C230") + filled(5, kRed, "D02020") +
               filled(6, kGreen, "20A040"),
           "", t::entrances({4, 5, 6}), "", "", ""});
  d.slide({title(2, "Where to look") + filled(7, kDark, "404040"), "", "", "", "", ""});
  d.part("[Content_Types].xml", content_types(3));
  d.write(path);
}

using Rgb = std::array<int, 3>;

// The width is a parameter because full frames are 1920 pixels wide and the scaled ones 480.
// Coordinates are not checked, so callers must stay inside the image.
Rgb pixel(const std::string& rgb, std::size_t width, std::size_t x, std::size_t y) {
  const std::size_t i = (y * width + x) * 3;
  return {static_cast<unsigned char>(rgb[i]), static_cast<unsigned char>(rgb[i + 1]),
          static_cast<unsigned char>(rgb[i + 2])};
}

// The share of the rectangle's pixels within 60 (summed over the channels) of the colour.
double share_of(const std::string& frame, const std::array<std::uint32_t, 4>& rect, const Rgb& colour) {
  std::size_t n = 0, hits = 0;
  for (std::size_t y = rect[1]; y < rect[1] + rect[3]; ++y) {
    for (std::size_t x = rect[0]; x < rect[0] + rect[2]; ++x) {
      const Rgb p = pixel(frame, kW, x, y);
      // The comparison adds 0 or 1. A yellow of (238, 198, 60) is 4 + 4 + 12 = 20 away from F2C230
      // and counts, while white is 13 + 61 + 207 = 281 away and does not. Unlike difference(), the
      // loops don't clip the rectangle to the frame.
      hits += std::abs(p[0] - colour[0]) + std::abs(p[1] - colour[1]) + std::abs(p[2] - colour[2]) < 60;
      ++n;
    }
  }
  return n == 0 ? 0 : static_cast<double>(hits) / static_cast<double>(n);
}

double mean_channel(const std::string& frame, const std::array<std::uint32_t, 4>& rect, std::size_t c) {
  double sum = 0;
  std::size_t n = 0;
  for (std::size_t y = rect[1]; y < rect[1] + rect[3]; ++y) {
    for (std::size_t x = rect[0]; x < rect[0] + rect[2]; ++x, ++n) sum += pixel(frame, kW, x, y)[c];
  }
  return n == 0 ? 0 : sum / static_cast<double>(n);
}

// Frames [first, first + count) of the video, scaled to a quarter of each side, RGB.
std::vector<std::string> decode_quarter(const fs::path& video, std::uint64_t first, std::uint64_t count,
                                        const fs::path& dir) {
  const fs::path raw = dir / "quarter.rgb";
  run_ok({"-v", "error", "-y", "-i", video.string(), "-vf",
          "select='between(n\\," + std::to_string(first) + "\\," + std::to_string(first + count - 1) +
              ")',scale=480:270",
          "-vsync", "0", "-f", "rawvideo", "-pix_fmt", "rgb24", raw.string()});
  const std::string bytes = tavrel::testing::read_text(raw);
  std::vector<std::string> out;
  // A scaled frame takes 388800 bytes, a sixteenth of a full one. For 300 frames that is about 117
  // MB instead of 1.9 GB, which makes it practical to hold a whole slide in memory.
  constexpr std::size_t kQuarter = 480 * 270 * 3;
  for (std::size_t at = 0; at + kQuarter <= bytes.size(); at += kQuarter)
    out.push_back(bytes.substr(at, kQuarter));
  EXPECT_EQ(out.size(), count);
  return out;
}

struct Motion {
  Imported p;
  fs::path video;
  std::optional<tvrl_renderd::model::RenderJob> job;
  // The timelines and the starts below run parallel to job->slides: index 0 is slide 1.
  std::vector<nlohmann::json> timelines;
  std::vector<std::uint64_t> starts;         // each slide's first video frame
  std::map<std::uint32_t, std::string> ids;  // shape id -> element id
};

// The deck imported with the real converter, a script as the first script
// writes builds (the exit before the first words), voiced and rendered.
void render_motion(Motion& m) {
  const fs::path deck = m.p.tmp.path() / "motion.pptx";
  write_motion_deck(deck);
  auto store = ProjectStore::create(deck, m.p.tmp.path() / "out");
  ASSERT_TRUE(store) << store.error().display();
  m.p.store.emplace(std::move(*store));
  ASSERT_TRUE(m.p.store->transition(tvrl_project::state::ProjectState::Importing));
  auto stage1 =
      m.p.store->import_stage1(render_decks::soffice(), tavrel::testing::pdfium_library(), std::nullopt);
  ASSERT_TRUE(stage1) << stage1.error().display();
  ASSERT_EQ(stage1->pages, 3u);
  ASSERT_TRUE(m.p.store->set_subtitles(false));
  auto geometry = m.p.store->binder_geometry();
  ASSERT_TRUE(geometry) << geometry.error().display();
  for (const auto& slide : *geometry) {
    for (const auto& el : slide.elements) {
      // The deck knows shape ids while the script's markers name element ids, so this map joins
      // the two. Elements without a shape id can't be addressed through it and are left out.
      if (el.spid) m.ids[*el.spid] = el.id;
    }
  }
  // Checked before the script is put together, because operator[] would add an empty id for a
  // missing shape and the marker would then name nothing.
  for (std::uint32_t spid : {3u, 4u, 5u, 6u, 7u}) ASSERT_TRUE(m.ids.count(spid)) << "shape " << spid;
  auto section = [](int slide, const std::string& title_text, const std::string& body) {
    return "---\nslide: " + std::to_string(slide) + "\ntitle: " + title_text +
           "\nvoice_style: warm\nlang: en\n---\n" + body + "\n";
  };
  // The sentences between the reveals of slide 2 give each fade time to end before the next one
  // starts, and the one in front of the first reveal leaves frames that show the bare base.
  // Shortening them can break the spacing the tests assert.
  const std::string story =
      section(1, "Opening",
              "[hide: " + m.ids[3] +
                  "]\n\nWelcome to the review of this year and of the plans we made for the next one.") +
      section(2, "Plan",
              "Here is how the coming year is laid out. [reveal: " + m.ids[4] +
                  " | fade] The yellow panel holds the "
                  "whole plan for the coming year and everything in it. [reveal: " +
                  m.ids[5] +
                  " | fade] The red box marks "
                  "the first half and the hiring we want to do there. [reveal: " +
                  m.ids[6] +
                  " | fade] The green box marks "
                  "the second half and the markets we open then.") +
      section(3, "Focus",
              "[focus: " + m.ids[7] +
                  " | spotlight] This dark box is where the team should look first "
                  "when the numbers arrive next month, before anything else.");
  tavrel::ir::Aliases aliases(m.p.store->meta().aliases.begin(), m.p.store->meta().aliases.end());
  m.p.doc.emplace(m.p.store->meta().project_id, "motion", story, *geometry, aliases, "data_focus_v1");
  m.video = m.p.tmp.path() / "videos" / "motion.mp4";
  ASSERT_TRUE(export_to(*m.p.store, inputs_of(*m.p.doc, {1, 2, 3}), m.video));
  auto job = tvrl_renderd::model::RenderJob::load(m.p.store->root() / "cache" / "render_job.json");
  ASSERT_TRUE(job) << job.error().display();
  ASSERT_EQ(job->slides.size(), 3u);
  m.job = std::move(*job);
  std::uint64_t first = 0;
  for (const auto& slide : m.job->slides) {
    m.timelines.push_back(
        nlohmann::json::parse(tavrel::testing::read_text(m.p.store->root() / slide.timeline)));
    // The start is stored before the slide's own duration is added, so durations of 100 and 200
    // give the starts 0, 100 and 300 when a third slide follows.
    m.starts.push_back(first);
    first += m.timelines.back()["duration_frames"].get<std::uint64_t>();
  }
}

// The import, the voicing and the render run once for the suite and the tests share the result.
// They must treat it as read-only; the raw files they decode into the shared directory are
// overwritten from call to call.
class BuildMotion : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // Returning here leaves ready_ false, and SetUp then fails in every test with the missing
    // programs as the reason. The environment guards below end with this function, by which time
    // the render is finished.
    if (!tavrel::testing::installed({"/usr/bin/chromium", "/usr/bin/ffmpeg"})) return;
    ScopedEnv server{"TVRL_LLAMA_SERVER", "/nonexistent/llama-server"};
    ScopedEnv mmproj{"TVRL_MMPROJ", std::nullopt};
    tavrel::synthesize::testing::SpeechEnv speech;
    motion_ = new Motion();
    render_motion(*motion_);
    // A loaded job is not enough on its own, since a nonfatal expectation may have failed on the
    // way to it.
    ready_ = !::testing::Test::HasFailure() && motion_->job.has_value();
  }
  static void TearDownTestSuite() {
    delete motion_;
    motion_ = nullptr;
  }
  void SetUp() override {
    ASSERT_TRUE(tavrel::testing::installed({"/usr/bin/chromium", "/usr/bin/ffmpeg"}));
    ASSERT_TRUE(ready_) << "the deck was not imported and rendered";
  }

  // The element events of a slide's timeline, in order of their start.
  static std::vector<nlohmann::json> element_events(std::size_t slide) {
    std::vector<nlohmann::json> out;
    for (const auto& e : motion_->timelines[slide]["events"]) {
      // Camera events and others on different tracks are dropped. The sort lets the tests pair
      // event k with click k whatever the order in the file.
      if (e["track"].get<std::string>().starts_with("element:")) out.push_back(e);
    }
    std::sort(out.begin(), out.end(),
              [](const auto& a, const auto& b) { return a["start_frame"] < b["start_frame"]; });
    return out;
  }

  static inline Motion* motion_ = nullptr;
  static inline bool ready_ = false;
};

TEST_F(BuildMotion, AnExitOnTheFirstClickIsInNoFrameOfItsSlide) {
  const Motion& m = *motion_;
  const auto events = element_events(0);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0]["type"], "hide");
  // The box is on the slide image: the test can see it.
  const std::string slide_image = decode_png(m.p.store->root() / m.job->slides[0].png, m.p.tmp.path());
  const Rgb blue{0x20, 0x50, 0xE0};
  // If the box were not clearly visible on the slide image, finding no blue in the video would
  // mean nothing. The inset of 20000 EMU is about 3 pixels.
  ASSERT_GT(share_of(slide_image, kLeaving.pixels(20000), blue), 0.95);

  const std::uint64_t frames = m.timelines[0]["duration_frames"].get<std::uint64_t>();
  const auto quarters = decode_quarter(m.video, 0, frames, m.p.tmp.path());
  const auto r = kLeaving.pixels(20000);
  // If too few frames were decoded this loop would look at less than the whole slide, but
  // decode_quarter has then already reported the wrong count.
  for (std::size_t f = 0; f < quarters.size(); ++f) {
    // Blue against a white or black ground, at any step of the fade from black.
    std::size_t bluish = 0;
    // The rectangle is divided by 4 like the frame: rows 412 to 720 become 103 to 180, the end not
    // included.
    for (std::size_t y = r[1] / 4; y < (r[1] + r[3]) / 4; ++y) {
      for (std::size_t x = r[0] / 4; x < (r[0] + r[2]) / 4; ++x) {
        const Rgb p = pixel(quarters[f], 480, x, y);
        // Grey pixels of any brightness give about 0. The box's blue (32, 80, 224) gives 144, and
        // at a fifth of its brightness, about (6, 16, 45), still 29, so the dark frames of the
        // fade are covered too.
        bluish += p[2] - std::max(p[0], p[1]) > 20;
      }
    }
    EXPECT_EQ(bluish, 0u) << "frame " << f << " shows the box that leaves on the first click";
  }
}

TEST_F(BuildMotion, EachBuildShowsFromItsOwnRevealAndNothingOfTheLaterOnes) {
  const Motion& m = *motion_;
  const auto events = element_events(1);
  ASSERT_EQ(events.size(), 3u);
  const std::array<Box, 3> boxes{kPanelOnly, kRed, kGreen};
  const std::array<Rgb, 3> colours{Rgb{0xF2, 0xC2, 0x30}, Rgb{0xD0, 0x20, 0x20}, Rgb{0x20, 0xA0, 0x40}};
  const std::array<std::uint32_t, 3> spids{4, 5, 6};
  for (std::size_t k = 0; k < 3; ++k) {
    ASSERT_EQ(events[k]["type"], "reveal");
    ASSERT_EQ(events[k]["track"], "element:" + std::to_string(spids[k]));
    if (k > 0) {
      // This spacing keeps the frames picked below in ascending order. If one event ends at 58,
      // the next must start at 62 or later, so that the frame after the first, 60, comes before
      // the frame ahead of the second, 61.
      ASSERT_GT(events[k]["start_frame"].get<std::uint64_t>(),
                events[k - 1]["end_frame"].get<std::uint64_t>() + 3);
    }
  }
  ASSERT_GT(events[0]["start_frame"].get<std::uint64_t>(), 15u) << "words come before the first reveal";
  // The panel encloses the two boxes: the slide needs the images of its steps.
  EXPECT_EQ(m.job->slides[1].steps.size(), 2u);

  // Per reveal: the frame before it and the frame after its fade.
  std::vector<std::uint64_t> wanted;
  const std::uint64_t first = m.starts[1];
  for (const auto& e : events) {
    // The frames are stored in pairs, so reveal k has its before frame at index 2k and its after
    // frame at 2k + 1.
    wanted.push_back(first + e["start_frame"].get<std::uint64_t>() - 1);
    wanted.push_back(first + e["end_frame"].get<std::uint64_t>() + 2);
  }
  const auto frames = decode_frames(m.video, wanted, m.p.tmp.path());
  ASSERT_EQ(frames.size(), wanted.size());
  const std::string base = decode_png(m.p.store->root() / *m.job->slides[1].base, m.p.tmp.path());
  EXPECT_LT(difference(frames[0], base, kPanel.pixels()), 3.0)
      << "before the first reveal the slide is its base";
  for (std::size_t k = 0; k < 3; ++k) {
    for (int after = 0; after < 2; ++after) {
      const std::string& frame = frames[k * 2 + after];
      for (std::size_t j = 0; j < 3; ++j) {
        // For the red box, k = 1, the frame before its reveal must show the panel alone, and the
        // one after it the panel and the red box but not yet the green one. An image of the panel
        // that already held its inner boxes would fail here.
        const bool shown = j < k || (j == k && after == 1);
        const double share = share_of(frame, boxes[j].pixels(60000), colours[j]);
        if (shown) {
          EXPECT_GT(share, 0.9) << "element " << spids[j] << " missing at frame " << wanted[k * 2 + after];
        } else {
          EXPECT_LT(share, 0.02) << "element " << spids[j] << " shows at frame " << wanted[k * 2 + after]
                                 << (after ? " after" : " before") << " the reveal of " << spids[k];
        }
      }
    }
  }
}

TEST_F(BuildMotion, AFadeRevealBlendsTheElementInOverItsEvent) {
  const Motion& m = *motion_;
  const auto events = element_events(1);
  ASSERT_FALSE(events.empty());
  const std::uint64_t start = m.starts[1] + events[0]["start_frame"].get<std::uint64_t>();
  const std::uint64_t end = m.starts[1] + events[0]["end_frame"].get<std::uint64_t>();
  // The length also guarantees that start, middle and end are three different, ascending frames,
  // as decode_frames requires.
  ASSERT_GE(end, start + 10) << "the reveal's event lasts about 600 ms";
  const std::uint64_t middle = (start + end) / 2;
  const auto frames = decode_frames(m.video, {start, middle, end}, m.p.tmp.path());
  ASSERT_EQ(frames.size(), 3u);
  const auto probe = kPanelOnly.pixels(60000);
  const Rgb yellow{0xF2, 0xC2, 0x30};
  EXPECT_LT(share_of(frames[0], probe, yellow), 0.02) << "the first frame of the fade shows the base";
  EXPECT_GT(share_of(frames[2], probe, yellow), 0.9) << "the last frame of the fade shows the element";
  // Blue separates the white ground from the yellow panel; halfway it is halfway.
  const double from = mean_channel(frames[0], probe, 2);
  const double to = mean_channel(frames[2], probe, 2);
  const double half = mean_channel(frames[1], probe, 2);
  // White has a blue of 255 and the panel one of 0x30 = 48, a span of about 207. The blend can be
  // measured only if most of that span survives the encoding.
  ASSERT_GT(from - to, 150);
  // The middle is rounded down, so the progress is worked out rather than taken as one half. For
  // frames 100 to 117 the middle is 108 and p is 8 / 17, about 0.47, which puts the expected blue
  // near 158. A hard cut would show about 255 or 48, far outside the tolerance of 20.
  const double p = static_cast<double>(middle - start) / static_cast<double>(end - start);
  EXPECT_NEAR(half, from + (to - from) * p, 20) << "frame " << middle << " is no blend";
}

TEST_F(BuildMotion, ASpotlightsMaskHasNoSeamAlongItsHole) {
  const Motion& m = *motion_;
  // The pointer refers into the shared timelines, which the tests don't change. If a slide had
  // several camera events, the last one in the list would be used.
  const nlohmann::json* camera = nullptr;
  for (const auto& e : m.timelines[2]["events"]) {
    if (e["track"] == "camera") camera = &e;
  }
  ASSERT_NE(camera, nullptr);
  const std::uint64_t s = (*camera)["start_frame"].get<std::uint64_t>();
  const std::uint64_t e = (*camera)["end_frame"].get<std::uint64_t>();
  ASSERT_GT(e, s + 60) << "a hold to look at";
  // The middle of the event is at least 30 frames away from its start and its end, clear of the
  // effect's first and last frames.
  const std::uint64_t hold = m.starts[2] + (s + e) / 2;
  const auto frames = decode_frames(m.video, {hold}, m.p.tmp.path());
  ASSERT_EQ(frames.size(), 1u);
  const std::string& frame = frames[0];
  auto brightness = [&](std::size_t x, std::size_t y) {
    const Rgb p = pixel(frame, kW, x, y);
    return (p[0] + p[1] + p[2]) / 3.0;
  };
  // The hole: the undimmed white ground around the element.
  std::size_t left = kW, top = kH, right = 0, bottom = 0;
  for (std::size_t y = 0; y < kH; ++y) {
    for (std::size_t x = 0; x < kW; ++x) {
      if (brightness(x, y) <= 200) continue;
      left = std::min(left, x);
      right = std::max(right, x + 1);
      top = std::min(top, y);
      bottom = std::max(bottom, y + 1);
    }
  }
  ASSERT_LT(left, right) << "no hole in frame " << hold;
  // The 40 rows on both sides keep the reference rows, 16 away from the edges, inside the frame
  // and the unsigned subtraction from wrapping.
  ASSERT_GT(top, 40u);
  ASSERT_LT(bottom + 40, kH);
  // Along the hole's top and bottom edges, outside it, the mask is as dark as
  // a dozen rows away.
  const std::size_t margin = 40;
  for (const auto& [edge, away] : {std::pair{top, top - 16}, std::pair{bottom, bottom + 16}}) {
    // Two rows before the edge and two from it onwards: for a hole from 300 to 700 these are rows
    // 298 to 301 against row 284, and 698 to 701 against row 716.
    for (std::size_t y = edge - 2; y <= edge + 1; ++y) {
      double sum = 0, worst = 0;
      std::size_t n = 0;
      for (std::size_t x = 0; x < kW; ++x) {
        // Columns of the hole and 40 on either side are skipped, so rows level with the hole still
        // measure just the mask. With left 800 and right 1100 that leaves out 760 to 1139. The
        // margin is added rather than subtracted because left - margin could wrap.
        if (x + margin >= left && x < right + margin) continue;
        // A column is compared with itself in another row, so the different grounds of the slide
        // and of the strips beside it cancel out.
        const double d = brightness(x, y) - brightness(x, away);
        sum += d;
        worst = std::max(worst, std::abs(d));
        ++n;
      }
      ASSERT_GT(n, 200u);
      // The mean keeps the sign, so noise evens out and a faint line along the whole row remains.
      // The worst value catches a short but strong seam that the mean would hide.
      EXPECT_LT(std::abs(sum / static_cast<double>(n)), 3.0)
          << "row " << y << " (hole " << top << ".." << bottom << ")";
      EXPECT_LT(worst, 12.0) << "row " << y;
    }
  }
}

}  // namespace
}  // namespace tavrel::export_
