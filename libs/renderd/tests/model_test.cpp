/*
 * Checks the data model of a render: template tokens, the render job as JSON, the path rules for
 * its assets, and the conversion of storyboard actions. The job tests pass text through a file, by
 * way of JobFixture's write and RenderJob::load, and compare the loaded fields or the error;
 * written jobs go back through load to show that nothing is lost. A file of the wrong shape gives
 * a JSON error, while well-formed values that break a rule give an error of another kind.
 * Storyboard plans are read more leniently, and some unusable values there are simply left out.
 */
#include "tvrl_renderd/model.hpp"

#include <gtest/gtest.h>

#include <regex>

#include <filesystem>
#include <string>

#include "tvrl_base/fs.hpp"

namespace tvrl_renderd::model {
namespace {

namespace fs = std::filesystem;
using error::AssetOutsideRoot;
using error::TemplateNotFound;

Json parse_value(std::string_view text) {
  auto doc = tvrl_base::json::parse(text);
  EXPECT_TRUE(doc.ok()) << text;
  return doc.ok() ? doc->value : Json();
}

// ---- Template tokens ----

TEST(TemplateTokens, HoldTheFixedValuesOfEachTemplate) {
  const struct {
    const char* id;
    TemplateTokens tokens;
  } cases[] = {
      {"data_focus_v1", {"#07131A", "rgba(0, 24, 34, 0.80)", "#EAFBFF", "", "#2CC7FF"}},
      {"education_warm_v1", {"#2A1B12", "rgba(42, 27, 18, 0.86)", "#FFF8ED", "", "#F97316"}},
      {"corporate_clean_v1", {"#F7F8FA", "rgba(255, 255, 255, 0.88)", "#111827", "", "#0F766E"}},
  };
  // Taken by copy because the font, the same for all three templates and left empty in the table,
  // is filled in before comparing.
  for (auto c : cases) {
    SCOPED_TRACE(c.id);
    c.tokens.caption_font = "Noto Sans CJK SC, Noto Sans JP, Arial, sans-serif";
    auto tokens = template_tokens(c.id);
    ASSERT_TRUE(tokens.ok()) << tokens.error().display();
    EXPECT_EQ(*tokens, c.tokens);
    EXPECT_EQ(*template_tokens(c.id), *tokens);
    // Each document is the template's full record.
    const Json doc = parse_value(*template_document(c.id));
    EXPECT_EQ(doc["id"], c.id);
    EXPECT_EQ(doc["slots"].size(), 3u);
    EXPECT_EQ(doc["tokens"]["colors"].size(), 6u);
  }
  // The tokens are part of the job JSON that goes into the fingerprint, so a renamed or moved key
  // here changes fingerprints too. The raw strings use j as delimiter because a bracket followed
  // by a quote occurs inside the colour.
  EXPECT_EQ(to_compact(*template_tokens("data_focus_v1")),
            R"j({"background":"#07131A","captionBackground":"rgba(0, 24, 34, 0.80)",)j"
            R"j("captionColor":"#EAFBFF","captionFont":"Noto Sans CJK SC, Noto Sans JP, Arial, sans-serif",)j"
            R"j("highlightColor":"#2CC7FF"})j");
}

TEST(TemplateTokens, UnknownIdsAreNotFound) {
  // Matching is exact: a trailing space, other case or another version number all miss. The error
  // repeats the id as given, trailing space included.
  for (const char* id : {"", "data_focus_v1 ", "DATA_FOCUS_V1", "data_focus_v2"}) {
    SCOPED_TRACE(id);
    auto tokens = template_tokens(id);
    ASSERT_FALSE(tokens.ok());
    ASSERT_TRUE(tokens.error().is<TemplateNotFound>());
    EXPECT_EQ(tokens.error().display(), std::string("template not found: ") + id);
    EXPECT_FALSE(template_document(id).has_value());
  }
}

// ---- Render job ----

struct JobFixture : ::testing::Test {
  tvrl_base::TempDir dir = std::move(*tvrl_base::TempDir::create("renderd-model-"));

  // The name is the same for each call, so a second write replaces the first job; load before
  // writing the next. EXPECT is used since ASSERT cannot stand in a function that returns a value.
  fs::path write(const std::string& text) {
    const fs::path p = dir.path() / "render_job.json";
    EXPECT_TRUE(tvrl_base::write_file_atomic(p, text).ok());
    return p;
  }

  // A valid job with one slide; the placeholders are replaced by the cases.
  static std::string job(const std::string& head, const std::string& png = "source/slides_png/slide_001.png") {
    return "{" + head + R"("root":"/p","slides":[{"slide":1,"png":)" + Json(png).dump() +
           R"(,"timeline":"cache/timeline/zh/slide_001.json","audio":"cache/audio/zh/slide_001.wav","actions":[]}]})";
  }
};

// The action uses "kind", which is read like "type". Unknown keys are skipped at three depths: in
// the job, the slide and the action. With lang and subtitles missing, the loader supplies zh and
// true.
TEST_F(JobFixture, LoadsDefaultsAndIgnoresUnknownKeys) {
  const fs::path p = write(R"({"schema_version":"1.0","root":"/p","fps":60,"template":"data_focus_v1",)"
                           R"("extra":{"deep":[1]},"slides":[{"slide":2,"png":"a.png","timeline":"t.json",)"
                           R"("audio":"a.wav","note":1,"actions":[{"kind":"reveal","scale":1,"element_spid":7,)"
                           R"("bbox":null,"highlight":null,"other":true}]}]})");
  auto job = RenderJob::load(p);
  ASSERT_TRUE(job.ok()) << job.error().display();
  EXPECT_EQ(job->lang, "zh");
  EXPECT_TRUE(job->subtitles);
  EXPECT_EQ(job->fps, 60u);
  ASSERT_EQ(job->slides.size(), 1u);
  EXPECT_EQ(job->slides[0].slide, 2u);
  ASSERT_EQ(job->slides[0].actions.size(), 1u);
  const RenderAction& a = job->slides[0].actions[0];
  EXPECT_EQ(a.type, "reveal");
  EXPECT_EQ(a.element_spid, 7u);
  EXPECT_FALSE(a.bbox.has_value());
  EXPECT_FALSE(a.highlight.has_value());
  // A scale of 1 is written as 1.0, and the null fields leave no key behind. The id is read here
  // as element_spid but written as elementSpid, a spelling the loader takes as well.
  EXPECT_EQ(to_compact(a), R"({"type":"reveal","scale":1.0,"elementSpid":7})");
}

TEST_F(JobFixture, RefusesBadJobsWithTheFirstFailingCheck) {
  const std::string ok_head = R"("schema_version":"1.0","fps":30,"template":"data_focus_v1",)";
  // Texts with several faults fix the order of the checks: schema_version comes before fps, fps
  // before slides and template, template before lang. The strings with a NUL need their length
  // given, as a plain literal would end at it: the path has 10 bytes and the message 28 before it,
  // together 38.
  const struct {
    std::string text;
    std::string message;  // display after "<path>" for path-framed errors, else whole
    bool at_path;
  } cases[] = {
      {R"({"schema_version":"1.0","root":"/p","fps":25,"template":"x","slides":[]})",
       ": fps must be 30 or 60", true},
      {R"({"schema_version":"2.0","root":"/p","fps":25,"template":"x","lang":"ZH","slides":[]})",
       ": unsupported schema_version", true},
      {R"({"schema_version":"1.0","root":"/p","fps":30,"template":"data_focus_v1","slides":[]})",
       ": no slides", true},
      {job(R"("schema_version":"1.0","fps":30,"template":"Data_Focus_V1","lang":"ZH",)"),
       "template not found: Data_Focus_V1", false},
      {job(ok_head + R"("lang":"ZH",)"), ": lang must be zh, ja or en", true},
      {job(ok_head, "/etc/x.png"), "asset outside project root: /etc/x.png", false},
      {job(ok_head, "../x.png"), "asset outside project root: ../x.png", false},
      {job(ok_head, "source/../../x.png"), "asset outside project root: source/../../x.png", false},
      {job(ok_head, std::string("..\0x/a.png", 10)), std::string("asset outside project root: ..\0x/a.png", 38),
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const fs::path p = write(c.text);
    auto job = RenderJob::load(p);
    ASSERT_FALSE(job.ok());
    const std::string expected = c.at_path ? "invalid render job at " + p.string() + c.message : c.message;
    EXPECT_EQ(job.error().display(), expected);
  }
}

// A null lang or subtitles is refused, though a missing one takes its default, and giving both
// type and kind is refused even when they agree. The text with no root has an empty slide list too
// and still gives the JSON error, so the shape is settled before that rule is checked.
TEST_F(JobFixture, ShapeErrorsAreJsonAtThePath) {
  const std::string ok_head = R"("schema_version":"1.0","fps":30,"template":"data_focus_v1",)";
  const std::string cases[] = {
      job(ok_head + R"("lang":null,)"),
      job(ok_head + R"("subtitles":null,)"),
      job(ok_head + R"("fps":30,)"),                            // repeated key
      R"({"schema_version":"1.0","fps":30,"template":"data_focus_v1","slides":[]})",  // no root
      job(ok_head) + " x",                                      // trailing text
      "{\"schema_version\":\"1.0\"",                             // truncated
      R"({"schema_version":"1.0","root":"/p","fps":-30,"template":"data_focus_v1","slides":[]})",
      R"({"schema_version":"1.0","root":"/p","fps":30,"template":"data_focus_v1","slides":[{"slide":1,"png":"a",)"
      R"("timeline":"b","audio":"c","actions":[{"type":"zoom","kind":"zoom","scale":1}]}]})",
      R"({"schema_version":"1.0","root":"/p","fps":30,"template":"data_focus_v1","slides":[{"slide":1,"png":"a",)"
      R"("timeline":"b","audio":"c","actions":[{"type":"zoom","scale":1,"bbox":[1,2,3]}]}]})",
      R"({"schema_version":"1.0","root":"/p","fps":30,"template":"data_focus_v1","slides":[{"slide":1,"png":"a",)"
      R"("timeline":"b","audio":"c","actions":[{"type":"zoom"}]}]})",  // no scale
  };
  for (const auto& text : cases) {
    SCOPED_TRACE(text);
    const fs::path p = write(text);
    auto job = RenderJob::load(p);
    ASSERT_FALSE(job.ok());
    ASSERT_TRUE(job.error().is<error::Json>()) << job.error().display();
    EXPECT_EQ(job.error().display().rfind("JSON at " + p.string() + ": ", 0), 0u) << job.error().display();
  }
}

TEST_F(JobFixture, MissingOrUnreadableFileIsIo) {
  auto missing = RenderJob::load(dir.path() / "none.json");
  ASSERT_FALSE(missing.ok());
  EXPECT_TRUE(missing.error().is<error::Io>());
  EXPECT_EQ(missing.error().display(),
            "I/O on " + (dir.path() / "none.json").string() + ": No such file or directory (os error 2)");
  // A folder exists at this path but cannot be read as a file, and that counts as I/O, not as
  // JSON.
  auto folder = RenderJob::load(dir.path());
  ASSERT_FALSE(folder.ok());
  EXPECT_TRUE(folder.error().is<error::Io>());
}

TEST_F(JobFixture, WrittenJobReadsBackEqualWithTheSameBytes) {
  RenderJob job;
  job.root = "/Users/me/Deck.tavpro";
  // Both subtitles and lang differ from their defaults, true and zh, so the comparison after
  // reading back would catch a value that was not written.
  job.subtitles = false;
  job.template_id = "education_warm_v1";
  job.lang = "en";
  RenderSlide s;
  s.slide = 1;
  s.png = "source/slides_png/slide_001.png";
  s.timeline = "cache/timeline/en/slide_001.json";
  s.audio = "cache/audio/en/slide_001.wav";
  RenderAction zoom{"zoom_and_highlight", std::array<double, 4>{0.1, 0.2, 0.3, 0.4}, 1.4, "glow_amber",
                    "#0F766E", std::nullopt, std::nullopt};
  RenderAction reveal{"reveal", std::nullopt, 1.0, std::nullopt, std::nullopt, 7u, "fade"};
  s.actions = {zoom, reveal};
  job.slides = {s};

  const std::string text = to_pretty(job);
  // Key order, two-space indent and the absence of a final newline are all part of the expected
  // bytes. Optional fields that are empty have no key, and fps is the default, as the test does
  // not set it.
  EXPECT_EQ(text, R"({
  "schema_version": "1.0",
  "root": "/Users/me/Deck.tavpro",
  "fps": 30,
  "subtitles": false,
  "template": "education_warm_v1",
  "lang": "en",
  "slides": [
    {
      "slide": 1,
      "png": "source/slides_png/slide_001.png",
      "timeline": "cache/timeline/en/slide_001.json",
      "audio": "cache/audio/en/slide_001.wav",
      "actions": [
        {
          "type": "zoom_and_highlight",
          "bbox": [
            0.1,
            0.2,
            0.3,
            0.4
          ],
          "scale": 1.4,
          "highlight": "glow_amber",
          "color": "#0F766E"
        },
        {
          "type": "reveal",
          "scale": 1.0,
          "elementSpid": 7,
          "effect": "fade"
        }
      ]
    }
  ]
})");
  const fs::path p = write(text);
  auto back = RenderJob::load(p);
  ASSERT_TRUE(back.ok()) << back.error().display();
  EXPECT_EQ(*back, job);
  EXPECT_EQ(to_pretty(*back), text);

  EXPECT_EQ(to_compact(zoom),
            R"({"type":"zoom_and_highlight","bbox":[0.1,0.2,0.3,0.4],"scale":1.4,"highlight":"glow_amber","color":"#0F766E"})");
  EXPECT_EQ(to_compact(reveal), R"({"type":"reveal","scale":1.0,"elementSpid":7,"effect":"fade"})");
}

TEST_F(JobFixture, ASlideDrawnOnPartOfItsImageCarriesTheRectangle) {
  const std::string head =
      R"({"schema_version":"1.0","root":"/p","fps":30,"template":"data_focus_v1","slides":[)";
  // Left open after the actions so that a rectangle can be added; each use has to close the slide,
  // the list and the job itself.
  const std::string slide = R"({"slide":1,"png":"a.png","timeline":"t.json","audio":"a.wav","actions":[])";
  auto with_rect = [&](const std::string& rect) {
    return head + slide + R"(,"content_rect":)" + rect + "}]}";
  };

  // Absent (every job written before) or null: the whole canvas.
  for (const std::string& text : {head + slide + "}]}", with_rect("null")}) {
    auto job = RenderJob::load(write(text));
    ASSERT_TRUE(job.ok()) << job.error().display();
    EXPECT_FALSE(job->slides[0].content_rect.has_value());
    EXPECT_EQ(to_json(job->slides[0]).dump().find("content_rect"), std::string::npos);
  }

  auto job = RenderJob::load(write(with_rect("[240,0,1440,1080]")));
  ASSERT_TRUE(job.ok()) << job.error().display();
  EXPECT_EQ(job->slides[0].content_rect, (ContentRect{240, 0, 1440, 1080}));
  const std::string pretty = to_pretty(*job);
  EXPECT_NE(pretty.find("\"actions\": [],\n      \"content_rect\": [\n        240,"), std::string::npos)
      << pretty;
  auto back = RenderJob::load(write(pretty));
  ASSERT_TRUE(back.ok()) << back.error().display();
  EXPECT_EQ(*back, *job);

  // A width of zero is refused, and a rectangle must end within 1920 by 1080: 1 + 1920 is 1921 and
  // 1000 + 81 is 1081, both one too far. In the last case 4294967295 + 2 would wrap to 1 in 32
  // bits and seem to fit, so the check must not rely on a 32-bit sum.
  for (const char* rect : {"[0,0,0,1080]", "[1,0,1920,1080]", "[0,1000,10,81]", "[4294967295,0,2,1]"}) {
    SCOPED_TRACE(rect);
    const fs::path p = write(with_rect(rect));
    auto refused = RenderJob::load(p);
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error().display(),
              "invalid render job at " + p.string() + ": content_rect outside the canvas");
  }
  // These fail earlier, as JSON: the rectangle must be four whole numbers from 0 to 4294967295,
  // and 4294967296 is one more than fits.
  for (const char* rect :
       {"[0,0,1920]", "[0,0,-1,1080]", "[0,0.5,1920,1080]", "\"full\"", "[0,0,1920,4294967296]"}) {
    SCOPED_TRACE(rect);
    auto refused = RenderJob::load(write(with_rect(rect)));
    ASSERT_FALSE(refused.ok());
    EXPECT_TRUE(refused.error().is<error::Json>()) << refused.error().display();
  }
}

// A slide with a base image carries it and its parts; a base outside the
// root fails the load like any slide path.
TEST_F(JobFixture, BaseImageAndPartsReadBackAndStayInsideTheRoot) {
  RenderJob job;
  job.root = "/p";
  job.template_id = "data_focus_v1";
  RenderSlide s;
  s.slide = 2;
  s.png = "source/slides_png/slide_002.png";
  s.timeline = "cache/timeline/zh/slide_002.json";
  s.audio = "cache/audio/zh/slide_002.wav";
  s.base = "source/slides_base/slide_002.png";
  s.parts = {{4, {238, 298, 634, 424}}, {3, {0, 0, 1920, 1080}}};
  job.slides = {s};
  const std::string text = to_pretty(job);
  EXPECT_NE(text.find(R"("base": "source/slides_base/slide_002.png",)"), std::string::npos) << text;
  auto back = RenderJob::load(write(text));
  ASSERT_TRUE(back.ok()) << back.error().display();
  EXPECT_EQ(*back, job);

  // The folder name occurs only in the base path, so the replacement leaves the slide's other
  // paths valid and the refusal comes from the base alone.
  const std::string outside = std::regex_replace(text, std::regex("source/slides_base"), "../elsewhere");
  auto refused = RenderJob::load(write(outside));
  ASSERT_FALSE(refused.ok());
  EXPECT_NE(refused.error().display().find("../elsewhere/slide_002.png"), std::string::npos) << refused.error().display();

  const std::string negative = std::regex_replace(text, std::regex("238"), "-238");
  EXPECT_FALSE(RenderJob::load(write(negative)).ok());
}

// A slide's step images read back, are written only when there are any, and
// stay inside the root like any slide path.
TEST_F(JobFixture, StepImagesReadBackAndStayInsideTheRoot) {
  RenderJob job;
  job.root = "/p";
  job.template_id = "data_focus_v1";
  RenderSlide s;
  s.slide = 2;
  s.png = "source/slides_png/slide_002.png";
  s.timeline = "cache/timeline/zh/slide_002.json";
  s.audio = "cache/audio/zh/slide_002.wav";
  s.base = "source/slides_base/slide_002.png";
  s.parts = {{4, {238, 298, 634, 424}}, {5, {300, 350, 100, 100}}};
  job.slides = {s};
  EXPECT_EQ(to_pretty(job).find("steps"), std::string::npos);
  job.slides[0].steps = {{{5}, "cache/slides_base/slide_002-0123456789ab.png"},
                         {{4, 5}, "cache/slides_base/b.png"}};
  const std::string text = to_pretty(job);
  // The job file calls the step's image "png", while the browser job gives it as "url".
  EXPECT_NE(text.find(R"("png": "cache/slides_base/slide_002-0123456789ab.png")"), std::string::npos) << text;
  auto back = RenderJob::load(write(text));
  ASSERT_TRUE(back.ok()) << back.error().display();
  EXPECT_EQ(*back, job);

  // Matches the second step only, since the first goes on with slide_002, so the test shows that
  // later steps are checked and not just the first.
  const std::string outside = std::regex_replace(text, std::regex("cache/slides_base/b"), "../b");
  auto refused = RenderJob::load(write(outside));
  ASSERT_FALSE(refused.ok());
  EXPECT_NE(refused.error().display().find("../b.png"), std::string::npos) << refused.error().display();
  // Pretty printing puts a line break and blanks between the bracket and the number, so the
  // pattern allows white space there. Only the first step starts with 5, and it becomes -5.
  const std::string negative =
      std::regex_replace(text, std::regex(R"("hidden": \[\s*5)"), R"("hidden": [-5)");
  // If the layout changed, the pattern would match nothing and the text would stay valid; this
  // stops the test at that cause before the load is tried.
  ASSERT_NE(negative, text);
  EXPECT_FALSE(RenderJob::load(write(negative)).ok());
}

// ---- Paths ----

TEST(ResolveAsset, KeepsEveryPathInsideTheRoot) {
  const fs::path root = "/p/Deck.tavpro";
  // A path is refused as soon as it has a ".." component, even source/.. which would end at the
  // root itself. A name that just begins with two dots is fine, and %2e%2e is taken as it stands
  // and not decoded. A NUL byte is refused in either place tried here.
  const struct {
    std::string relative;
    const char* resolved;  // nullptr: refused
  } cases[] = {
      {"source/a.png", "/p/Deck.tavpro/source/a.png"},
      {"./source/a.png", "/p/Deck.tavpro/source/a.png"},
      {"source//./a.png", "/p/Deck.tavpro/source/a.png"},
      {"%2e%2e/x.png", "/p/Deck.tavpro/%2e%2e/x.png"},
      {"..x/a.png", "/p/Deck.tavpro/..x/a.png"},
      {"/etc/x.png", nullptr},
      {"../x.png", nullptr},
      {"source/../../x.png", nullptr},
      {"source/..", nullptr},
      {std::string("..\0x/a.png", 10), nullptr},
      {std::string("a.png\0.txt", 10), nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.relative);
    auto r = resolve_asset(root, c.relative);
    if (c.resolved == nullptr) {
      ASSERT_FALSE(r.ok());
      ASSERT_TRUE(r.error().is<AssetOutsideRoot>());
      EXPECT_EQ(r.error().get<AssetOutsideRoot>()->path.native(), c.relative);
    } else {
      ASSERT_TRUE(r.ok()) << r.error().display();
      // The native text is compared because path equality would accept a doubled slash.
      EXPECT_EQ(r->native(), c.resolved);
    }
  }
}

TEST(RelativeUrl, JoinsComponentsWithSlashes) {
  // Empty and "." components in the middle and a slash at the end are dropped, but a leading "./"
  // stays. The byte FF is not valid UTF-8 and becomes the replacement character, EF BF BD.
  const struct {
    const char* in;
    const char* out;
  } cases[] = {
      {"a//b/./c", "a/b/c"},
      {"a/b/", "a/b"},
      {"source/slides_png/slide_001.png", "source/slides_png/slide_001.png"},
      {"./a", "./a"},
      {"a\xff.png", "a\xEF\xBF\xBD.png"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(relative_url(c.in), c.out);
  }
  EXPECT_EQ(default_lang(), "zh");
}

TEST(IsHexColor, AcceptsExactlyHashAndSixHexDigits) {
  EXPECT_TRUE(is_hex_color("#0f766E"));
  EXPECT_TRUE(is_hex_color("#ABCDEF"));
  // The accented case has seven bytes like a valid colour, but two of them are not hex digits, so
  // the length alone is not enough. Its literal is split because the hex escape would otherwise
  // take in the digits 1234.
  for (const char* bad : {"0F766E", "00F766E", "#0F766G", "#\xC3\xA9" "1234", "#FFF", "", "#0F766E0"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(is_hex_color(bad));
  }
}

// ---- Storyboard actions ----

TEST(ActionsFromPlan, ConvertsStoryboardActions) {
  // Numbers in a bbox are not held to the range 0 to 1, a bbox of three numbers is dropped, and a
  // scale given as text becomes 1.0. The trigger_word and duration_ms of the plan have no place in
  // the result.
  auto actions = actions_from_plan(parse_value(R"({"actions":[
    {"type":"zoom_and_highlight","trigger_word":"x","duration_ms":1500,"target_bbox":[1,0,0.5,2],
     "scale":1.4,"highlight":{"style":"glow_amber","color":"#0f766E"},"element_spid":3,"effect":"fade"},
    {"type":"camera_overview","target_bbox":[0.1,0.2,0.3],"scale":"2","highlight":{"color":null}},
    {"type":"reveal","target_bbox":null,"highlight":{"style":"underline_red"},"element_spid":4294967296},
    {"type":"hide","element_spid":-1}, {"type":"hide","element_spid":1.5}, {"type":"hide","element_spid":1e2},
    {"type":"hide","element_spid":4294967295,"highlight":null,"effect":7}
  ]})"));
  ASSERT_TRUE(actions.ok()) << actions.error().display();
  ASSERT_EQ(actions->size(), 7u);
  const RenderAction& zoom = (*actions)[0];
  EXPECT_EQ(zoom, (RenderAction{"zoom_and_highlight", std::array<double, 4>{1.0, 0.0, 0.5, 2.0}, 1.4,
                                "glow_amber", "#0f766E", 3u, "fade"}));
  EXPECT_EQ(to_compact(zoom),
            R"({"type":"zoom_and_highlight","bbox":[1.0,0.0,0.5,2.0],"scale":1.4,"highlight":"glow_amber",)"
            R"("color":"#0f766E","elementSpid":3,"effect":"fade"})");
  EXPECT_EQ((*actions)[1], (RenderAction{"camera_overview", std::nullopt, 1.0, std::nullopt, std::nullopt,
                                         std::nullopt, std::nullopt}));
  EXPECT_EQ((*actions)[2].highlight, "underline_red");
  EXPECT_FALSE((*actions)[2].color.has_value());
  // Entries 2 to 5 carry 4294967296, -1, 1.5 and 1e2: too large, negative, fractional, and written
  // as a float although it is a whole number. Each gives no id, and none fails the plan.
  for (std::size_t i = 2; i < 6; ++i) EXPECT_FALSE((*actions)[i].element_spid.has_value()) << i;
  EXPECT_EQ((*actions)[6].element_spid, 4294967295u);
  EXPECT_FALSE((*actions)[6].effect.has_value());
}

TEST(ActionsFromPlan, RefusesBadPlansWithoutAPartialList) {
  // Unlike the values dropped above, these stop the conversion: a bbox of four entries with one
  // that is not a number is an error, where one of three numbers was ignored. In the fifth case a
  // valid action comes first and is lost with the rest.
  const struct {
    const char* plan;
    const char* text;
  } cases[] = {
      {R"({})", "CDP protocol error: slide plan actions missing"},
      {R"({"actions":{}})", "CDP protocol error: slide plan actions missing"},
      {R"([{"type":"reveal"}])", "CDP protocol error: slide plan actions missing"},
      {R"(null)", "CDP protocol error: slide plan actions missing"},
      {R"({"actions":[{"type":"reveal"},3]})", "CDP protocol error: action type missing"},
      {R"({"actions":[{"kind":"reveal"}]})", "CDP protocol error: action type missing"},
      {R"({"actions":[{"type":"zoom","target_bbox":[0.1,"x",0.3,0.4]}]})", "CDP protocol error: bad bbox"},
      {R"({"actions":[{"type":"zoom","highlight":{"style":"glow_amber","color":"#FFF"}}]})",
       R"(CDP protocol error: bad highlight color "#FFF")"},
      {R"({"actions":[{"type":"zoom","highlight":{"color":7}}]})", "CDP protocol error: bad highlight color 7"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.plan);
    auto actions = actions_from_plan(parse_value(c.plan));
    ASSERT_FALSE(actions.ok());
    EXPECT_EQ(actions.error().display(), c.text);
  }
  // An empty list is a valid plan with nothing to do, unlike a missing one.
  auto empty = actions_from_plan(parse_value(R"({"actions":[]})"));
  ASSERT_TRUE(empty.ok());
  EXPECT_TRUE(empty->empty());
}

}  // namespace
}  // namespace tvrl_renderd::model
