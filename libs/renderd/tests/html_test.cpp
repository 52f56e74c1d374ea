/*
 * Checks how a render job becomes the JSON the browser works from, the HTML page that carries it,
 * and the fingerprint that changes when the frames would. Tests build a Project, a temporary
 * folder with image, timeline and audio files for two slides and the job that names them, then
 * edit the job or the files and ask again. The wrappers browser, document and fingerprint record a
 * failed result as a test failure and hand back an empty value. The error tests call the library
 * functions directly, since there a failure is the expected outcome.
 */
#include "tvrl_renderd/html.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "tvrl_base/fs.hpp"
#include "tvrl_base/hash.hpp"
#include "tvrl_renderd/browser_job.hpp"
#include "tvrl_renderd/page_assets.hpp"

namespace tvrl_renderd::html {
namespace {

namespace fs = std::filesystem;
using model::BrowserJob;
using model::Json;
using model::RenderAction;
using model::RenderJob;
using model::RenderSlide;

// The cue line goes through the JSON writer, so quotes or markup in it still give a valid file.
// The keys are not in sorted order, and 900 stands in the text just once, as end_ms, which lets a
// test find and change that number.
std::string timeline_text(int slide, std::string_view cue_line = "hello") {
  return "{\n  \"schema_version\": \"1.1\",\n  \"slide_index\": " + std::to_string(slide) +
         ",\n  \"fps\": 30,\n  \"duration_ms\": 1000,\n  \"duration_frames\": 30,\n"
         "  \"subtitles\": {\"enabled\": true, \"mode\": \"line\", \"cues\": [{\"start_ms\": 0, "
         "\"end_ms\": 900, \"lines\": [" +
         tvrl_base::json::compact(Json(std::string(cue_line))) + "]}]}\n}\n";
}

// An ASSERT may only stand in a function returning void, and it leaves just this helper: after a
// failed write the calling test goes on with the failure recorded.
void write(const fs::path& path, std::string_view bytes) {
  fs::create_directories(path.parent_path());
  ASSERT_TRUE(tvrl_base::write_file_atomic(path, bytes).ok()) << path;
}

// A two-slide project folder and the job that renders it.
struct Project {
  tvrl_base::TempDir dir = std::move(*tvrl_base::TempDir::create("tvrl-html-"));
  RenderJob job;

  Project() {
    job.root = dir.path() / "deck.tavpro";
    job.template_id = "data_focus_v1";
    for (std::uint32_t n : {1u, 2u}) {
      const std::string stem = "slide_00" + std::to_string(n);
      RenderSlide slide;
      slide.slide = n;
      slide.png = "source/slides_png/" + stem + ".png";
      slide.timeline = "cache/timeline/zh/" + stem + ".json";
      slide.audio = "cache/audio/zh/" + stem + ".wav";
      RenderAction zoom;
      zoom.type = "zoom_and_highlight";
      zoom.bbox = {{0.1, 0.2, 0.3, 0.4}};
      zoom.scale = 1.5;
      zoom.highlight = "glow_amber";
      slide.actions.push_back(zoom);
      job.slides.push_back(slide);
      // The contents are plain text that differs per slide. The digest test spells out these same
      // image bytes, so the two must change together.
      write(job.root / slide.png, "PNG bytes of " + stem);
      write(job.root / slide.timeline, timeline_text(static_cast<int>(n)));
      write(job.root / slide.audio, "RIFF " + stem);
    }
  }
};

// The message after << is evaluated only when the check fails, so error() is not called on a good
// result.
std::string fingerprint(const RenderJob& job) {
  auto result = renderer_fingerprint(job);
  EXPECT_TRUE(result.ok()) << result.error().display();
  return result.ok() ? *result : std::string();
}

BrowserJob browser(const RenderJob& job, std::string_view token = "tok") {
  auto result = model::browser_job(job, token);
  EXPECT_TRUE(result.ok()) << result.error().display();
  return result.ok() ? std::move(*result) : BrowserJob{};
}

std::string document(const BrowserJob& job) {
  auto result = renderer_document(job);
  EXPECT_TRUE(result.ok()) << result.error().display();
  return result.ok() ? *result : std::string();
}

// Searching resumes one character after the last hit, so overlapping matches count: "aa" is found
// twice in "aaa".
std::size_t count(std::string_view text, std::string_view part) {
  std::size_t n = 0;
  for (std::size_t at = text.find(part); at != std::string_view::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

// The job JSON text between "window.__TVRL_JOB__ = " and ";\n</script>".
std::string job_text_in(const std::string& doc) {
  const std::string open = "<script>\nwindow.__TVRL_JOB__ = ";
  const std::size_t begin = doc.find(open);
  const std::size_t end = doc.find(";\n</script>", begin);
  // A failed search must not reach substr, where npos plus a length would wrap round to an offset
  // that looks valid. The empty string makes the caller's JSON parse fail instead.
  if (begin == std::string::npos || end == std::string::npos) return "";
  return doc.substr(begin + open.size(), end - begin - open.size());
}

TEST(BrowserJob, WritesTheJobCompactlyWithSortedTimelineKeys) {
  Project p;
  // Keys out of order, an object inside an array, a repeated key and an escaped letter: the
  // expected text below sorts the keys at each depth, leaves the array order alone, keeps the last
  // z, which is 3, and writes the letter itself.
  write(p.job.root / p.job.slides[1].timeline,
        R"({"z": 1, "a": {"y": [1.5, {"b": 2, "a": 1}], "x": null}, "z": 3, "\u00e9": "é"})");
  p.job.slides.resize(2);
  p.job.slides[1].actions.clear();
  const BrowserJob job = browser(p.job, "t0k");
  ASSERT_EQ(job.slides.size(), 2u);
  EXPECT_EQ(job.slides[0].image, "source/slides_png/slide_001.png");
  const std::string text = model::to_compact(job);
  // The image path stays relative in the job and becomes /asset/ plus token plus path only in the
  // JSON. The audio paths and the root folder do not appear in the expected text.
  const std::string expected_tail =
      R"("slides":[{"slide":1,"imageUrl":"/asset/t0k/source/slides_png/slide_001.png","timeline":)" +
      tvrl_base::json::compact_sorted(job.slides[0].timeline) + R"(,"actions":[)" +
      model::to_compact(p.job.slides[0].actions[0]) +
      R"(]},{"slide":2,"imageUrl":"/asset/t0k/source/slides_png/slide_002.png",)"
      R"("timeline":{"a":{"x":null,"y":[1.5,{"a":1,"b":2}]},"z":3,"é":"é"},"actions":[]}]})";
  // The template goes in as its full token values and not as its id, so a changed token value
  // changes the page and the fingerprint with it.
  EXPECT_EQ(text, R"({"fps":30,"subtitles":true,"lang":"zh","template":)" +
                      model::to_compact(*model::template_tokens("data_focus_v1")) + "," + expected_tail);
  EXPECT_EQ(model::to_compact(browser(p.job, "t0k")), text) << "the same job gives the same bytes";
}

TEST(BrowserJob, NamesTheDrawnRectangleOnlyOfASlideNotDrawnOnTheWholeCanvas) {
  Project p;
  const std::string plain = model::to_compact(browser(p.job));
  // A rectangle covering the full canvas must write nothing, just like an absent one, or the two
  // would give different fingerprints for the same picture.
  p.job.slides[0].content_rect = model::kFullCanvas;
  EXPECT_EQ(model::to_compact(browser(p.job)), plain) << "a 16:9 slide's page and frames stay as they were";
  p.job.slides[1].content_rect = model::ContentRect{542, 0, 835, 1080};
  const std::string text = model::to_compact(browser(p.job));
  EXPECT_EQ(count(text, "contentRect"), 1u);
  EXPECT_NE(
      text.find(model::to_compact(p.job.slides[1].actions[0]) + R"(],"contentRect":[542,0,835,1080]}]})"),
      std::string::npos)
      << text;
}

TEST(Fingerprint, IsOneDigestOverTemplateRuntimeJobAndImages) {
  Project p;
  // The parts are joined without separators, in this order: page template, runtime script, job
  // JSON, then image bytes in slide order. The job is written with the fixed token "fingerprint",
  // which keeps the token of a served page out of the digest.
  const std::string expected = tvrl_base::sha256_hex(
      std::string(page_assets::page_template()) + std::string(page_assets::runtime_script()) +
      model::to_compact(browser(p.job, "fingerprint")) + "PNG bytes of slide_001" + "PNG bytes of slide_002");
  const std::string print = fingerprint(p.job);
  EXPECT_EQ(print, expected);
  EXPECT_EQ(print.size(), 64u);
  EXPECT_EQ(print.find_first_not_of("0123456789abcdef"), std::string::npos);
}

TEST(Fingerprint, StaysForTokensFolderMovesResavedTimelinesAndAudio) {
  Project p;
  const std::string base = fingerprint(p.job);
  EXPECT_NE(model::to_compact(browser(p.job, "a")), model::to_compact(browser(p.job, "b")));
  EXPECT_EQ(fingerprint(p.job), base);

  // Moved elsewhere.
  const fs::path moved = p.dir.path() / "elsewhere" / "copy.tavpro";
  fs::create_directories(moved.parent_path());
  fs::copy(p.job.root, moved, fs::copy_options::recursive);
  RenderJob moved_job = p.job;
  moved_job.root = moved;
  EXPECT_EQ(fingerprint(moved_job), base);

  // Re-saved with other key order and white space, and with a repeated key
  // whose last value is the one kept.
  const fs::path timeline = p.job.root / p.job.slides[0].timeline;
  // Here fps is 60 first and 30 last. Sorting the keys and keeping the last value leads back to
  // the original content, while keeping the first would give 60 and another digest.
  const std::string resaved = "{\"subtitles\":{\"cues\":[{\"lines\":[\"hello\"],\"end_ms\":900,\"start_ms\":0}],"
                              "\"mode\":\"line\",\"enabled\":true},\"duration_frames\":30,\"duration_ms\":1000,"
                              "\"fps\":60,\"fps\":30,\"slide_index\":1,\"schema_version\":\"1.1\"}";
  write(timeline, resaved);
  EXPECT_EQ(fingerprint(p.job), base);

  // Audio is only read by the encoder.
  write(p.job.root / p.job.slides[0].audio, "other audio");
  // Removing the file altogether shows that the fingerprint does not even look for audio.
  fs::remove(p.job.root / p.job.slides[1].audio);
  EXPECT_EQ(fingerprint(p.job), base);
}

// Each case makes a single change to a fresh Project, so a digest that fails to move points at one
// input. A new field that affects the drawing belongs in this table.
TEST(Fingerprint, ChangesWithEverythingThatShapesTheFrames) {
  struct Case {
    const char* name;
    std::function<void(Project&)> change;
  };
  const Case cases[] = {
      {"fps", [](Project& p) { p.job.fps = 60; }},
      {"subtitles", [](Project& p) { p.job.subtitles = false; }},
      {"lang", [](Project& p) { p.job.lang = "en"; }},
      {"template", [](Project& p) { p.job.template_id = "corporate_clean_v1"; }},
      {"timeline number",
       [](Project& p) {
         // The first "900" is the end_ms value, since 1000 does not contain it; the cue then ends
         // at 901 ms.
         std::string text = timeline_text(1);
         text.replace(text.find("900"), 3, "901");
         write(p.job.root / p.job.slides[0].timeline, text);
       }},
      {"action field", [](Project& p) { p.job.slides[1].actions[0].scale = 1.25; }},
      {"action added",
       [](Project& p) {
         RenderAction hide;
         hide.type = "hide";
         p.job.slides[1].actions.push_back(hide);
       }},
      {"drawn rectangle",
       [](Project& p) {
         p.job.slides[1].content_rect = model::ContentRect{240, 0, 1440, 1080};
       }},
      {"slide order", [](Project& p) { std::swap(p.job.slides[0], p.job.slides[1]); }},
      {"slide count", [](Project& p) { p.job.slides.pop_back(); }},
      {"image byte", [](Project& p) { write(p.job.root / p.job.slides[1].png, "PNG bytes of slide_003"); }},
      {"image path",
       [](Project& p) {
         // The copy has the same bytes, so only the changed path, seen through the image URL in
         // the job JSON, can move the digest.
         fs::copy_file(p.job.root / p.job.slides[0].png, p.job.root / "source/other.png");
         p.job.slides[0].png = "source/other.png";
       }},
  };
  // The temporary Project lives until the end of this full expression, so its files are still
  // there while the fingerprint reads them.
  const std::string base = fingerprint(Project().job);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Project p;
    EXPECT_EQ(fingerprint(p.job), base) << "fixtures in other folders agree";
    c.change(p);
    EXPECT_NE(fingerprint(p.job), base);
  }
}

// A slide's step images go to the page after its parts, and their bytes into the fingerprint.
TEST(Fingerprint, TakesTheStepImagesOfASlide) {
  Project p;
  write(p.job.root / "source/slides_base/slide_003.png", "base bytes");
  write(p.job.root / "cache/slides_base/slide_003-a.png", "step bytes");
  p.job.slides[1].base = "source/slides_base/slide_003.png";
  p.job.slides[1].parts = {{4, {10, 20, 30, 40}}};
  // Taken with base and parts already set, so the steps are the sole difference from the later
  // fingerprint.
  const std::string without = fingerprint(p.job);
  p.job.slides[1].steps = {{{4, 7}, "cache/slides_base/slide_003-a.png"}};
  const std::string text = model::to_compact(browser(p.job, "t0k"));
  EXPECT_NE(
      text.find(
          R"("parts":[{"spid":4,"rect":[10,20,30,40]}],"steps":[{"hidden":[4,7],"url":"/asset/t0k/cache/slides_base/slide_003-a.png"}]})"),
      std::string::npos)
      << text;
  const std::string with = fingerprint(p.job);
  EXPECT_NE(with, without);
  write(p.job.root / "cache/slides_base/slide_003-a.png", "other step bytes");
  EXPECT_NE(fingerprint(p.job), with);
}

TEST(Document, EscapesMarkupInTheJobAndReadsBackAsTheJob) {
  Project p;
  write(p.job.root / p.job.slides[0].timeline, timeline_text(1, "</script><b>&"));
  // Placeholder names inside the job are plain text. If the page were filled by replacing over
  // text already inserted, the script would be pasted into this cue.
  write(p.job.root / p.job.slides[1].timeline, timeline_text(2, "say __RUNTIME_JS__ and __JOB_JSON__"));
  const BrowserJob job = browser(p.job);
  const std::string doc = document(job);
  const std::string json = job_text_in(doc);
  EXPECT_NE(json.find(R"(\u003c/script\u003e\u003cb\u003e\u0026)"), std::string::npos);
  // The three characters are written as JSON unicode escapes, so no text from a timeline can close
  // the script element, and a JSON reader still gets the original back.
  EXPECT_EQ(json.find_first_of("<>&"), std::string::npos);
  EXPECT_EQ(count(doc, "</script>"), 2u) << "only the template's own closing tags";
  EXPECT_EQ(count(doc, "<b>"), 0u);
  EXPECT_NE(json.find("say __RUNTIME_JS__ and __JOB_JSON__"), std::string::npos);
  EXPECT_EQ(count(doc, page_assets::runtime_script()), 1u);

  auto read_back = tvrl_base::json::parse(json);
  ASSERT_TRUE(read_back.ok()) << read_back.error().message;
  auto compact = tvrl_base::json::parse(model::to_compact(job));
  ASSERT_TRUE(compact.ok());
  EXPECT_EQ(read_back->value, compact->value);
  EXPECT_EQ(read_back->value["slides"][0]["timeline"]["subtitles"]["cues"][0]["lines"][0], "</script><b>&");
}

TEST(Document, FillsTheTemplateAtItsPlaceholders) {
  const std::string_view page = page_assets::page_template();
  const std::string_view runtime = page_assets::runtime_script();
  EXPECT_EQ(count(page, "__JOB_JSON__"), 1u);
  EXPECT_EQ(count(page, "__RUNTIME_JS__"), 1u);
  EXPECT_NE(runtime.find("function parseTimeline("), std::string_view::npos);
  EXPECT_NE(runtime.find("window.renderAt = "), std::string_view::npos);
  // The script is put into the page unescaped, so a closing tag in it, even in a comment or
  // string, would end the element early.
  EXPECT_EQ(runtime.find("</script"), std::string_view::npos);

  Project p;
  const BrowserJob job = browser(p.job);
  const std::string doc = document(job);
  EXPECT_EQ(count(doc, "<script"), 2u);
  EXPECT_EQ(count(doc, "__JOB_JSON__"), 0u);
  EXPECT_EQ(count(doc, "__RUNTIME_JS__"), 0u);
  // The fixture has no markup characters, so the page carries the compact JSON unchanged. The
  // classic script runs while the page is parsed and the module is deferred until after, so the
  // job is set before the runtime starts.
  const std::string classic = "<script>\nwindow.__TVRL_JOB__ = " + model::to_compact(job) + ";\n</script>\n";
  const std::string module = "<script type=\"module\">\n" + std::string(runtime) + "\n</script>\n";
  EXPECT_NE(doc.find(classic), std::string::npos);
  EXPECT_NE(doc.find(module), std::string::npos);

  const std::vector<std::string> in_order = {
      "<!doctype html>", "<html lang=\"zh\">", "<head>", "<meta charset=\"utf-8\">",
      "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">",
      "<title>Tavrel renderer</title>",
      "<style>html, body { margin: 0; width: 1920px; height: 1080px; overflow: hidden; }</style>",
      "<body>", "<div id=\"stage\" class=\"tvrl-stage\">", "<div id=\"backdrop\" class=\"tvrl-backdrop\"></div>",
      "<div id=\"layer-0\" class=\"tvrl-layer\"><div class=\"tvrl-content\"><div class=\"tvrl-cam\">"
      "<img class=\"tvrl-image\" alt=\"\"><div class=\"tvrl-hl\"></div>",
      "</div><svg class=\"tvrl-callout\" viewBox=\"0 0 1920 1080\" aria-hidden=\"true\">"
      "<g class=\"tvrl-callout-arrow\"><image class=\"tvrl-callout-image\" x=\"-260\" y=\"-110\" "
      "width=\"280\" height=\"220\"></image></g></svg></div></div>",
      "<div id=\"layer-1\" class=\"tvrl-layer\">",
      "<div id=\"subtitle\" class=\"tvrl-sub\"><span id=\"subtitle-box\" class=\"tvrl-sub-box\"></span></div>",
      classic, module, "</body>", "</html>"};
  // This offset moves past each part found, so the list checks order as well as presence. The
  // assert stops the test at a missing part, since npos would spoil the next start.
  std::size_t at = 0;
  for (const std::string& part : in_order) {
    SCOPED_TRACE(part);
    const std::size_t found = doc.find(part, at);
    ASSERT_NE(found, std::string::npos);
    at = found + part.size();
  }
  EXPECT_EQ(count(doc, "<div class=\"tvrl-spot\"></div>"), 2u);
}

// Inside this test error::Json hides the model::Json of the file's using declarations, so
// is<Json>() asks for the error type. Each block has its own Project, so the damage done in one
// does not reach the next.
TEST(BrowserJobErrors, NameTheFirstFaultyFile) {
  using error::AssetOutsideRoot;
  using error::Io;
  using error::Json;
  using error::TemplateNotFound;
  {
    SCOPED_TRACE("missing timeline of the second slide fails both");
    Project p;
    const fs::path missing = p.job.root / p.job.slides[1].timeline;
    fs::remove(missing);
    p.job.template_id = "unknown";  // slides are read before the template
    auto job = model::browser_job(p.job, "t");
    auto print = renderer_fingerprint(p.job);
    ASSERT_FALSE(job.ok());
    ASSERT_FALSE(print.ok());
    for (const auto& error : {job.error(), print.error()}) {
      ASSERT_TRUE(error.is<Io>());
      EXPECT_EQ(error.get<Io>()->path, missing);
      EXPECT_EQ(error.display().rfind("I/O on " + missing.string() + ": ", 0), 0u) << error.display();
    }
  }
  {
    SCOPED_TRACE("missing image fails only the fingerprint");
    Project p;
    const fs::path missing = p.job.root / p.job.slides[1].png;
    fs::remove(missing);
    EXPECT_TRUE(model::browser_job(p.job, "t").ok());
    auto result = renderer_fingerprint(p.job);
    ASSERT_FALSE(result.ok());
    ASSERT_TRUE(result.error().is<Io>());
    EXPECT_EQ(result.error().get<Io>()->path, missing);
  }
  {
    SCOPED_TRACE("timeline that is not JSON");
    Project p;
    const fs::path bad = p.job.root / p.job.slides[0].timeline;
    write(bad, "{\"fps\": 30,");
    auto result = model::browser_job(p.job, "t");
    ASSERT_FALSE(result.ok());
    ASSERT_TRUE(result.error().is<Json>());
    EXPECT_EQ(result.error().get<Json>()->path, bad);
  }
  {
    SCOPED_TRACE("unknown template");
    Project p;
    p.job.template_id = "Data_Focus_V1";
    auto job = model::browser_job(p.job, "t");
    auto print = renderer_fingerprint(p.job);
    ASSERT_FALSE(job.ok());
    ASSERT_FALSE(print.ok());
    for (const auto& error : {job.error(), print.error()}) {
      ASSERT_TRUE(error.is<TemplateNotFound>());
      EXPECT_EQ(error.display(), "template not found: Data_Focus_V1");
    }
  }
  // The png flag chooses which path of the second slide is replaced. Absolute paths and paths that
  // climb out are both refused: cache/../../x.json goes down one level and up two.
  const struct {
    const char* path;
    bool png;
  } outside[] = {{"/etc/passwd", false}, {"cache/../../x.json", false}, {"../x.png", true}, {"/tmp/x.png", true}};
  for (const auto& c : outside) {
    SCOPED_TRACE(c.path);
    Project p;
    (c.png ? p.job.slides[1].png : p.job.slides[1].timeline) = c.path;
    auto print = renderer_fingerprint(p.job);
    ASSERT_FALSE(print.ok());
    ASSERT_TRUE(print.error().is<AssetOutsideRoot>());
    EXPECT_EQ(print.error().get<AssetOutsideRoot>()->path, fs::path(c.path));
    // The browser job succeeds exactly when the bad path was the image's, which it only turns into
    // a URL, and fails for a timeline, which it has to read.
    EXPECT_EQ(model::browser_job(p.job, "t").ok(), c.png) << "image paths are only opened by the fingerprint";
  }
}

}  // namespace
}  // namespace tvrl_renderd::html
