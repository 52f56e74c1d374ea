#include <gtest/gtest.h>
#include <filesystem>
#include <string>
#include <vector>

#include "tvrl_base/fs.hpp"
#include "tvrl_llm/draft.hpp"

#include "support/deck_builders.hpp"
#include "support/fake_model.hpp"
#include "support/llama_standin.hpp"

namespace tavrel::draft {
namespace {

namespace fs = std::filesystem;
using tavrel::translate::testing::Box;
using tavrel::translate::testing::element;
using tavrel::translate::testing::FakeModel;
using tavrel::translate::testing::slide;
using tvrl_base::json::Json;

// A description is cut from where it begins to the end, provided that it directly follows a
// sentence end or a line break. One at the very start stays, since nothing would be left before
// it, and one after a space stays as well.
TEST(RecapCut, ScreenDescriptionsAfterASentenceEnd) {
  struct Case {
    std::string narration;
    std::string expected;
  };
  const Case cases[] = {
      {"数字が伸びました。画面には棒グラフが表示されています。", "数字が伸びました。"},
      {"Sales grew. On the slide you can see a chart.", "Sales grew. On the slide you can see a chart."},
      {"Sales grew.\nOn the slide you can see a chart.", "Sales grew."},
      {"画面上の数字が伸びました。", "画面上の数字が伸びました。"},
      {"The slide shows sales.\nOn the slide we see more.", "The slide shows sales."},
      {"营收增长。 本页展示图表。", "营收增长。 本页展示图表。"},  // a space before the phrase
      {"营收增长！本页展示图表。", "营收增长！"},
      {"", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.narration);
    EXPECT_EQ(recap_cut(c.narration), c.expected);
  }
}

// Longer than 40 characters and with a focus marker, so the rule for short narration does not
// apply and the slide's position and template decide.
const std::string kLong = "[focus: el_a] Revenue grew strongly in every region this year, and costs fell.";

// Long narration gets a preset picked by template and position, though not on slide 9 of 10 or in
// a deck of 6. Short narration without a marker gets the dip instead, whatever the template.
TEST(Transition, DirectiveRules) {
  struct Case {
    const char* name;
    std::string narration;
    std::uint32_t slide;
    std::size_t visible;
    std::string template_id;
    std::string prefix;  // expected directive, "" for none
  };
  const Case cases[] = {
      {"slide 1 never", "Hi", 1, 10, "education_warm_v1", ""},
      {"3 of 10 warm", kLong, 3, 10, "education_warm_v1", "[transition: split vertical 900ms] "},
      {"9 of 10", kLong, 9, 10, "education_warm_v1", ""},
      {"8 of 10", kLong, 8, 10, "data_focus_v1", "[transition: iris 800ms] "},
      {"6 visible", kLong, 3, 6, "education_warm_v1", ""},
      {"short without marker", "Short one.", 2, 3, "data_focus_v1", "[transition: dip 900ms] "},
      {"empty", "", 2, 3, "corporate_clean_v1", "[transition: dip 900ms] "},
      {"short with marker", "[focus: el_a] Short.", 2, 3, "data_focus_v1", ""},
      {"already has one", "[transition: fade 500ms] Short.", 2, 10, "data_focus_v1", ""},
      {"41 characters", std::string(41, 'x'), 2, 3, "data_focus_v1", ""},
      {"40 characters", std::string(40, 'x'), 2, 3, "data_focus_v1", "[transition: dip 900ms] "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Comparing with prefix plus narration also proves that the narration itself is left
    // unchanged.
    EXPECT_EQ(with_transition(c.narration, c.slide, c.visible, c.template_id), c.prefix + c.narration);
  }
}

TEST(Transition, CorporateEverySixthSlide) {
  std::vector<std::string> got;
  for (std::uint32_t n = 1; n <= 21; ++n) {
    const std::string out = with_transition(kLong, n, 21, "corporate_clean_v1");
    // Cutting the narration's length off the end leaves the added directive with its trailing
    // space, which is why the expected strings end in a space.
    if (out != kLong) got.push_back(std::to_string(n) + " " + out.substr(0, out.size() - kLong.size()));
  }
  // Slides 7, 13 and 19 are those where n - 1 is a multiple of 6, slide 1 excepted, and the two
  // presets take turns.
  EXPECT_EQ(got, (std::vector<std::string>{"7 [transition: iris 1000ms] ", "13 [transition: zoom_in 1000ms] ",
                                           "19 [transition: iris 1000ms] "}));
}

TEST(Transition, AllPresetsOfBothColumns) {
  const std::vector<std::string> warm = {
      "iris 1000ms",     "split vertical 900ms", "zoom_in 1000ms",   "push left 900ms",
      "wipe down 900ms", "dip white 900ms",      "cover up 900ms",   "zoom_out 900ms",
      "wipe left 900ms", "push right 900ms",     "uncover up 900ms", "split horizontal 900ms"};
  const std::vector<std::string> data = {"fade_cross 700ms", "push left 800ms",   "wipe up 700ms",
                                         "dip black 700ms",  "cover right 800ms", "split vertical 700ms",
                                         "iris 800ms",       "zoom_in 800ms",     "uncover left 700ms",
                                         "push up 800ms",    "wipe right 700ms",  "zoom_out 800ms"};
  // Fourteen steps over twelve presets make the list wrap: slide 14 has index 12, and 12 mod 12 =
  // 0 gives the first preset again. The deck size of 30 keeps these slides well away from its end.
  for (std::uint32_t i = 0; i < 14; ++i) {
    SCOPED_TRACE(i);
    const std::uint32_t n = i + 2;  // index (n - 2) mod 12, wrapping after 12
    EXPECT_EQ(with_transition(kLong, n, 30, "education_warm_v1"),
              "[transition: " + warm[i % 12] + "] " + kLong);
    EXPECT_EQ(with_transition(kLong, n, 30, "data_focus_v1"), "[transition: " + data[i % 12] + "] " + kLong);
  }
}

// Builds a deck of empty slides with no images. The tests hand finish_draft() their own slide, so
// the deck mainly supplies the slide count and the template.
SlideDrafter drafter(std::string template_id, std::size_t slides) {
  SlideDrafter d;
  d.template_id = std::move(template_id);
  d.lang = tvrl_binder::story::Lang::En;
  for (std::uint32_t n = 1; n <= slides; ++n) d.deck.slides.push_back(slide(n, {}));
  return d;
}

// Hiding a slide removes its number but does not renumber the others.
TEST(FinishDraft, VisibleSlideNumbersSkipHiddenSlides) {
  SlideDrafter d = drafter("data_focus_v1", 4);
  d.deck.slides[1].hidden = true;
  EXPECT_EQ(d.slide_numbers(), (std::vector<std::uint32_t>{1, 3, 4}));
}

// Slide 2 with a title, a text shape and a picture without text. The ids matter: shape_2 appears
// under the alias el_shape2 and pic_3 under el_pic3.
const tvrl_pptx::geometry::Slide& picture_slide() {
  static const auto s = slide(2, {element("title_1", "shape", "Results", Box{0.05, 0.04, 0.9, 0.1}, "title"),
                                  element("shape_2", "shape", "Revenue grew 20%", Box{0.1, 0.3, 0.4, 0.2}),
                                  element("pic_3", "pic", "", Box{0.5, 0.3, 0.4, 0.5})});
  return s;
}

// With neither model nor analysis, the body is the slide's own text. The picture has nothing to
// say, so it gets no marker and its alias is left out of the map too.
TEST(FinishDraft, WithoutAnalysisNoPictureKeepsAMarker) {
  const SlideDrafter d = drafter("data_focus_v1", 3);
  const auto& s = picture_slide();
  const SlideDraft got = d.finish_draft(s, nullptr, std::nullopt, std::nullopt, candidates(s));
  EXPECT_EQ(got.aliases, (AliasMap{{"el_shape2", "shape_2"}}));
  EXPECT_EQ(got.title, "Results");
  EXPECT_EQ(got.body, "Results\n[focus: el_shape2] Revenue grew 20%\n");
}

TEST(FinishDraft, FailingModelFallsBackToTheSlideText) {
  const SlideDrafter d = drafter("data_focus_v1", 3);
  const auto& s = picture_slide();
  FakeModel m;
  // Two failures are scripted because the model is asked twice; the log must name the second one,
  // which shows that the last error is the one reported.
  m.fail("completion: boom");
  m.fail("completion: boom again");
  ::testing::internal::CaptureStderr();
  const SlideDraft got =
      d.finish_draft(s, &m, std::string("data:image/png;base64,QUJD"), std::nullopt, candidates(s));
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("TVRL draft: slide 2 model failed (E204 error.project.draft_failed: completion: "
                     "boom again); using slide text\n"),
            std::string::npos)
      << err;
  // The same body as in the test without a model, so a failing model costs the wording but not the
  // slide.
  EXPECT_EQ(got.body, "Results\n[focus: el_shape2] Revenue grew 20%\n");
}

// Follows one model answer through the finishing steps: the last line is cut as a description of
// the screen, the phrase "Revenue grew" places the shape's marker, and the picture from the
// analysis gets a glow marker on the next sentence. No transition is added, as the corporate
// template first uses one on slide 7.
TEST(FinishDraft, ModelDraftGetsMarkersPictureAndTransition) {
  SlideDrafter d = drafter("corporate_clean_v1", 8);
  const auto& s = picture_slide();
  SlideAnalysis analysis;
  analysis.pictures = {{"el_pic3", "Regional sales"}};
  FakeModel m;
  m.answer(
      R"({"title":"Quarterly results","narration":"Revenue grew by a fifth. Every region sold more.\nOn the slide you see a chart.","focus":[{"alias":"el_shape2","phrase":"Revenue grew"}]})");
  const SlideDraft got =
      d.finish_draft(s, &m, std::string("data:image/png;base64,QUJD"), analysis, candidates(s));
  EXPECT_EQ(got.title, "Quarterly results");
  EXPECT_EQ(got.aliases, (AliasMap{{"el_pic3", "pic_3"}, {"el_shape2", "shape_2"}}));
  EXPECT_EQ(got.body,
            "[focus: el_shape2] Revenue grew by a fifth. [focus: el_pic3 | glow] Every region sold more.");
  ASSERT_EQ(m.requests.size(), 1u);
  EXPECT_NE(m.requests[0].content[1]["text"].get<std::string>().find("for slide 2 of 8 in English"),
            std::string::npos);
}

// Through the real client and the stand-in server.
TEST(FinishDraft, MultimodalRequestThroughTheStandin) {
  // Declared first so that it is destroyed last, after the model that uses files in this
  // directory.
  auto tmp = tvrl_base::TempDir::create("tvrl-draft-");
  ASSERT_TRUE(tmp.ok());
  const fs::path dir = tmp->path();
  tavrel::translate::testing::write_text(dir / "model.gguf", "model");
  tavrel::translate::testing::write_text(dir / "mmproj.gguf", "projector");
  const fs::path log = dir / "log.jsonl";
  Json script = Json::array({Json::object(
      {{"match", "Write a complete corporate-training narration"},
       {"content",
        R"({"title":"Results","narration":"Revenue grew by a fifth this quarter.","focus":[{"alias":"el_shape2","phrase":"Revenue grew"}]})"}})});
  tavrel::translate::testing::write_text(dir / "script.json", tvrl_base::json::compact(script));
  tavrel::translate::testing::ScopedEnv env_log("TVRL_STANDIN_LOG", log.string());
  tavrel::translate::testing::ScopedEnv env_script("TVRL_STANDIN_SCRIPT", (dir / "script.json").string());
  tavrel::translate::testing::ScopedEnv env_life("TVRL_STANDIN_LIFETIME_S", "60");

  // The braces fill LlmPaths and Waits by position, so reordering their fields would change the
  // meaning here. No stop callback is given, and spawn_with() tests for that before calling it.
  auto model = tavrel::translate::LlamaTranslator::start_inner(
      {tavrel::translate::testing::standin_llama_server(), dir / "model.gguf"}, dir / "mmproj.gguf",
      {std::chrono::seconds(10), std::chrono::milliseconds(50), std::chrono::seconds(10)});
  ASSERT_TRUE(model.ok()) << model.error();
  const SlideDrafter d = drafter("data_focus_v1", 3);
  const auto& s = picture_slide();
  const SlideDraft got = d.finish_draft(s, &*model, std::string("data:image/png;base64,iVBORw0KGgo="),
                                        std::nullopt, candidates(s));
  EXPECT_EQ(got.body, "[focus: el_shape2] Revenue grew by a fifth this quarter.");
  const auto completions = tavrel::translate::testing::requests_to(log, "/completion");
  // No analysis is requested by finish_draft() itself, so a single completion is expected.
  ASSERT_EQ(completions.size(), 1u);
  // The data URL's prefix must be gone, because complete_json() sends just the part after the
  // comma.
  EXPECT_NE(completions[0]["body"].get<std::string>().find("\"multimodal_data\":[\"iVBORw0KGgo=\"]"),
            std::string::npos);
  const auto starts = tavrel::translate::testing::read_log(log);
  ASSERT_FALSE(starts.empty());
  // The program name is argv[0], followed by "-m" and the model path, which puts the projector
  // option at index 3.
  EXPECT_EQ(starts[0]["argv"][3], "--mmproj");
}

}  // namespace
}  // namespace tavrel::draft
