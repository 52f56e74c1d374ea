#include "tvrl_renderd/pieces.hpp"

#include <gtest/gtest.h>
#include <filesystem>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "tvrl_base/fs.hpp"
#include "tvrl_base/hash.hpp"
#include "tvrl_renderd/browser_job.hpp"
#include "tvrl_renderd/html.hpp"

namespace tvrl_renderd::pipeline {
namespace {

namespace fs = std::filesystem;

void write(const fs::path& path, std::string_view bytes) {
  fs::create_directories(path.parent_path());
  ASSERT_TRUE(tvrl_base::write_file_atomic(path, bytes).ok()) << path;
}

std::string timeline(std::uint32_t n, std::uint32_t frames, const std::string& extra = "") {
  return R"({"schema_version":"1.1","slide_index":)" + std::to_string(n) + R"(,"fps":30,"duration_frames":)" +
         std::to_string(frames) + extra + "}";
}

// Three slides of 30, 30 and 15 frames; slide 2 opens with a transition.
struct PiecesFixture : ::testing::Test {
  tvrl_base::TempDir dir = std::move(*tvrl_base::TempDir::create("renderd-pieces-"));
  model::RenderJob job;
  std::vector<std::uint32_t> frames{30, 30, 15};

  void SetUp() override {
    job.root = dir.path() / "deck.tavpro";
    job.template_id = "data_focus_v1";
    job.lang = "en";
    for (std::uint32_t n = 1; n <= 3; ++n) {
      model::RenderSlide s;
      s.slide = n;
      s.png = "source/slides_png/slide_00" + std::to_string(n) + ".png";
      s.timeline = "cache/timeline/en/slide_00" + std::to_string(n) + ".json";
      s.audio = "cache/audio/en/slide_00" + std::to_string(n) + ".wav";
      s.actions.push_back(model::RenderAction{"zoom_and_highlight", std::array<double, 4>{0.1, 0.1, 0.3, 0.3},
                                              1.5, "glow_amber", std::nullopt, std::nullopt, std::nullopt});
      write(job.root / s.png, "PNG " + std::to_string(n));
      write(job.root / s.audio, "RIFF " + std::to_string(n));
      write(job.root / s.timeline,
            timeline(n, frames[n - 1],
                     n == 2 ? R"(,"transition":{"effect":"iris","before_ms":300,"after_ms":300})" : ""));
      job.slides.push_back(s);
    }
  }

  // The job's browser job, as the plan builds it once.
  model::BrowserJob browser() {
    auto out = model::browser_job(job, "t");
    EXPECT_TRUE(out.ok()) << out.error().display();
    return out.ok() ? std::move(*out) : model::BrowserJob{};
  }

  std::vector<std::string> identities(const std::string& encoder = "x264") {
    auto plans = plan_pieces(job, browser(), frames, encoder);
    EXPECT_TRUE(plans.ok()) << plans.error().display();
    std::vector<std::string> out;
    if (plans.ok()) {
      for (const PiecePlan& p : *plans) out.push_back(p.identity);
    }
    return out;
  }
};

// Slide 2's transition (9 frames before and after its start) is a piece of
// its own between the slides' own pieces; a slide that starts inside a piece
// names a key frame there.
TEST_F(PiecesFixture, EachPieceHoldsTheFramesThatShowTheSame) {
  struct Expected {
    std::uint32_t slide, first, frames;
    bool transition;
    std::vector<std::uint32_t> key_frames;
  };
  const auto into = [](std::uint32_t before_ms, std::uint32_t after_ms) {
    return R"(,"transition":{"effect":"iris","before_ms":)" + std::to_string(before_ms) + R"(,"after_ms":)" +
           std::to_string(after_ms) + "}";
  };
  const struct {
    const char* name;
    std::vector<std::uint32_t> frames;
    std::vector<std::string> transitions;  // per slide
    std::vector<Expected> pieces;
  } cases[] = {
      {"a transition into slide 2",
       {30, 30, 15},
       {"", into(300, 300), ""},
       {{1, 0, 21, false, {}}, {2, 21, 18, true, {9}}, {2, 39, 21, false, {}}, {3, 60, 15, false, {}}}},
      {"cuts only",
       {30, 30, 15},
       {"", "", ""},
       {{1, 0, 30, false, {}}, {2, 30, 30, false, {}}, {3, 60, 15, false, {}}}},
      // Slide 2 (frames 30-39) lies inside both transitions: it has no piece of its
      // own, and where the windows overlap (31-38) the one into slide 2 is drawn.
      {"a slide the transitions take whole",
       {30, 10, 30},
       {"", into(300, 300), into(300, 300)},
       {{1, 0, 21, false, {}}, {2, 21, 18, true, {9}}, {3, 39, 10, true, {1}}, {3, 49, 21, false, {}}}},
      // Slide 2's own 691 frames (39-729) in pieces of 10 s from their start.
      {"a slide longer than 10 s",
       {30, 700, 15},
       {"", into(300, 300), ""},
       {{1, 0, 21, false, {}},
        {2, 21, 18, true, {9}},
        {2, 39, 300, false, {}},
        {2, 339, 300, false, {}},
        {2, 639, 91, false, {}},
        {3, 730, 15, false, {}}}},
      {"a transition into the last slide that ends the video",
       {30, 30, 9},
       {"", "", into(300, 300)},
       {{1, 0, 30, false, {}}, {2, 30, 21, false, {}}, {3, 51, 18, true, {9}}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    frames = c.frames;
    for (std::uint32_t n = 1; n <= 3; ++n)
      write(job.root / job.slides[n - 1].timeline, timeline(n, frames[n - 1], c.transitions[n - 1]));
    auto plans = plan_pieces(job, browser(), frames, "x264");
    ASSERT_TRUE(plans.ok()) << plans.error().display();
    ASSERT_EQ(plans->size(), c.pieces.size());
    std::set<std::string> distinct;
    for (std::size_t i = 0; i < c.pieces.size(); ++i) {
      SCOPED_TRACE("piece " + std::to_string(i));
      const PiecePlan& p = (*plans)[i];
      EXPECT_EQ(p.slide, c.pieces[i].slide);
      EXPECT_EQ(p.first, c.pieces[i].first);
      EXPECT_EQ(p.frames, c.pieces[i].frames);
      EXPECT_EQ(p.transition, c.pieces[i].transition);
      EXPECT_EQ(p.key_frames, c.pieces[i].key_frames);
      EXPECT_TRUE(piece_file_name_valid(piece_file_name(p.identity))) << p.identity;
      distinct.insert(p.identity);
    }
    EXPECT_EQ(distinct.size(), c.pieces.size());
  }
  EXPECT_FALSE(piece_file_name_valid("piece_" + std::string(64, 'A') + ".mp4"));
  EXPECT_FALSE(piece_file_name_valid("piece_" + std::string(63, 'a') + ".mp4"));
}

TEST_F(PiecesFixture, AnIdentityChangesWithWhatItsPiecesShowAndNothingElse) {
  const std::vector<std::string> before = identities();
  const struct {
    const char* name;
    std::function<void()> change;
    std::vector<bool> changed;  // per piece
    std::string encoder = "x264";
  } cases[] = {
      {"the last slide's image",
       [&] { write(job.root / job.slides[2].png, "PNG 3b"); },
       {false, false, false, true}},
      // Slide 2's transition shows slide 1's last frames and its own first.
      {"the first slide's action", [&] { job.slides[0].actions[0].scale = 2.0; }, {true, true, false, false}},
      {"the second slide's words",
       [&] {
         write(
             job.root / job.slides[1].timeline,
             timeline(
                 2, 30,
                 R"(,"transition":{"effect":"iris","before_ms":300,"after_ms":300},)"
                 R"("subtitles":{"enabled":true,"mode":"line","cues":[{"start_ms":0,"end_ms":900,"lines":["Hi"]}]})"));
       },
       {false, true, true, false}},
      // Its effect shows in its own frames alone.
      {"the transition's effect",
       [&] {
         write(job.root / job.slides[1].timeline,
               timeline(2, 30, R"(,"transition":{"effect":"fade_cross","before_ms":300,"after_ms":300})"));
       },
       {false, true, false, false}},
      {"the second slide's timeline",
       [&] {
         write(job.root / job.slides[1].timeline,
               timeline(2, 30, R"(,"transition":{"effect":"iris","before_ms":200,"after_ms":300})"));
       },
       {true, true, false, false}},
      {"a base image and its parts",
       [&] {
         job.slides[2].base = "cache/base/slide_003.png";
         write(job.root / *job.slides[2].base, "BASE 3");
         job.slides[2].parts.push_back({5, {1, 2, 3, 4}});
       },
       {false, false, false, true}},
      {"a base image's bytes",
       [&] {
         job.slides[2].base = "cache/base/slide_003.png";
         write(job.root / *job.slides[2].base, "BASE 3b");
         job.slides[2].parts.push_back({5, {1, 2, 3, 4}});
       },
       {false, false, false, true}},
      // A build step's image, as a slide's cache/slides_base/slide_NNN-<key>.png.
      {"a build step's image",
       [&] {
         job.slides[2].base = "cache/base/slide_003.png";
         write(job.root / *job.slides[2].base, "BASE 3");
         job.slides[2].parts.push_back({5, {1, 2, 3, 4}});
         job.slides[2].steps.push_back({{5}, "cache/slides_base/slide_003-k1.png"});
         write(job.root / job.slides[2].steps[0].png, "STEP 3");
       },
       {false, false, false, true}},
      {"the content rectangle",
       [&] {
         job.slides[2].content_rect = model::ContentRect{0, 60, 1920, 960};
       },
       {false, false, false, true}},
      {"the language", [&] { job.lang = "ja"; }, {true, true, true, true}},
      {"the template", [&] { job.template_id = "corporate_clean_v1"; }, {true, true, true, true}},
      {"the subtitle switch", [&] { job.subtitles = false; }, {true, true, true, true}},
      {"the encoder", [] {}, {true, true, true, true}, "x264 -crf 20"},
      // Neither reaches the page: the audio goes to the soundtrack, the number only names the slide.
      {"a slide's audio",
       [&] { write(job.root / job.slides[1].audio, "RIFF 2b"); },
       {false, false, false, false}},
      {"a slide's number and file names",
       [&] {
         job.slides[2].slide = 9;
         job.slides[2].png = "source/slides_png/slide_009.png";
         write(job.root / job.slides[2].png, "PNG 3");
       },
       {false, false, false, false}},
      {"the project folder",
       [&] {
         fs::rename(job.root, dir.path() / "moved");
         job.root = dir.path() / "moved";
       },
       {false, false, false, false}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const model::RenderJob saved = job;
    c.change();
    const std::vector<std::string> after = identities(c.encoder);
    ASSERT_EQ(after.size(), 4u);
    for (std::size_t i = 0; i < 4; ++i) EXPECT_EQ(after[i] != before[i], c.changed[i]) << "piece " << i;
    if (job.root != saved.root) fs::rename(job.root, saved.root);
    job = saved;
    for (std::uint32_t n = 1; n <= 3; ++n) {
      write(job.root / job.slides[n - 1].png, "PNG " + std::to_string(n));
      write(job.root / job.slides[n - 1].audio, "RIFF " + std::to_string(n));
    }
    write(job.root / job.slides[1].timeline,
          timeline(2, 30, R"(,"transition":{"effect":"iris","before_ms":300,"after_ms":300})"));
    ASSERT_EQ(identities(), before);
  }
}

// The identity takes the slide's part of the job as a whole, so a build
// step's image counts by its bytes and a step by what it hides.
TEST_F(PiecesFixture, ABuildStepsImageCountsByItsBytes) {
  model::RenderSlide& third = job.slides[2];
  third.base = "cache/base/slide_003.png";
  write(job.root / *third.base, "BASE 3");
  third.parts = {{5, {1, 2, 3, 4}}, {6, {5, 6, 7, 8}}};
  third.steps.push_back({{5}, "cache/slides_base/slide_003-k1.png"});
  const fs::path step = job.root / third.steps[0].png;
  write(step, "STEP 3");
  const std::vector<std::string> before = identities();
  write(step, "STEP 3b");
  std::vector<std::string> after = identities();
  EXPECT_EQ(after[0], before[0]);
  EXPECT_EQ(after[1], before[1]);
  EXPECT_EQ(after[2], before[2]);
  EXPECT_NE(after[3], before[3]) << "the step image's bytes";
  write(step, "STEP 3");
  ASSERT_EQ(identities(), before);
  third.steps[0].hidden = {5, 6};
  EXPECT_NE(identities()[3], before[3]) << "the elements the step hides";
  third.steps[0].hidden = {5};
  // Renamed with the same bytes: the same picture.
  third.steps[0].png = "cache/slides_base/slide_003-k2.png";
  write(job.root / third.steps[0].png, "STEP 3");
  EXPECT_EQ(identities(), before);
}

TEST_F(PiecesFixture, AnIdentityKnowsWhereThePieceStandsInTheFades) {
  const std::vector<std::string> before = identities();
  // Without slide 3, slide 2 ends the video and fades out.
  job.slides.pop_back();
  frames.pop_back();
  const std::vector<std::string> shorter = identities();
  ASSERT_EQ(shorter.size(), 3u);
  EXPECT_EQ(shorter[0], before[0]);
  EXPECT_EQ(shorter[1], before[1]);  // the transition stays as far from the end
  EXPECT_NE(shorter[2], before[2]);
  // Without slide 2, slide 3 stands where it stood (not in a fade) and
  // shows no transition; slide 1 no longer shares one.
  job = model::RenderJob{};
  SetUp();
  frames = {30, 30, 15};
  job.slides.erase(job.slides.begin() + 1);
  frames.erase(frames.begin() + 1);
  const std::vector<std::string> without_second = identities();
  ASSERT_EQ(without_second.size(), 2u);
  EXPECT_EQ(without_second[1], before[3]);
  EXPECT_NE(without_second[0], before[0]);  // slide 2's transition no longer takes its last frames
}

TEST_F(PiecesFixture, AFrameCountOrATimelineMissingForASlideFails) {
  const model::BrowserJob read = browser();
  frames.pop_back();
  EXPECT_FALSE(plan_pieces(job, read, frames, "x264").ok());
  frames.push_back(15);
  ASSERT_TRUE(plan_pieces(job, read, frames, "x264").ok());
  model::BrowserJob shorter = read;
  shorter.slides.pop_back();
  EXPECT_FALSE(plan_pieces(job, shorter, frames, "x264").ok());
}

// Saved projects keep frames by the fingerprint and pieces by their
// identities: the same job gives the same values, and the page the same
// document, as the renderer has given them so far (a change here makes every
// project's cache anew and belongs to a change of what the pages show).
TEST_F(PiecesFixture, TheFingerprintIdentitiesAndPageStayAsSavedProjectsHaveThem) {
  model::RenderSlide& third = job.slides[2];
  third.base = "cache/slides_base/slide_003.png";
  write(job.root / *third.base, "BASE 3");
  third.parts = {{5, {1, 2, 3, 4}}, {6, {5, 6, 7, 8}}};
  third.steps.push_back({{5}, "cache/slides_base/slide_003-k1.png"});
  write(job.root / third.steps[0].png, "STEP 3");
  third.content_rect = model::ContentRect{0, 60, 1920, 960};
  auto fingerprint = html::renderer_fingerprint(job);
  ASSERT_TRUE(fingerprint.ok()) << fingerprint.error().display();
  auto browser = model::browser_job(job, "tok");
  ASSERT_TRUE(browser.ok()) << browser.error().display();
  auto document = html::renderer_document(*browser);
  ASSERT_TRUE(document.ok()) << document.error().display();
  EXPECT_EQ(*fingerprint, "ee6d984b671860637124b1017a5d2a5cefe33286323bc43f1f751d7faf9b46d3");
  EXPECT_EQ(tvrl_base::sha256_hex(*document),
            "95e7894ec60af3d155765236225399934531ce8056275102f0c609f831f3cc15");
  EXPECT_EQ(identities(), (std::vector<std::string>{
                              "03158380c281590e65afc2383d9377adf37acf8a42636eeab01e4d86d5f74109",
                              "4d96ef4e2b5e82a0f36a5e0eca694322d1ad8bca8a43b5cc1331c27c0257e1f1",
                              "7393d6ea76f84ad08b041e0f8770f439a3e99e154fbafcae525cacbfd1895432",
                              "d246944a995c451c582279e92e0b4909f5b3fa1b91e5347710065aa85fdc2df7",
                          }));
}

}  // namespace
}  // namespace tvrl_renderd::pipeline
