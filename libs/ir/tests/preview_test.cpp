/*
 * Checks what a project hands to speech synthesis and to the preview for one slide. The synthesis
 * input gathers the plan, the spoken text, their hashes and the transition time that follows; the
 * preview uses the same hashes in an estimated timeline, or takes a stored timeline and turns its
 * frames into milliseconds. Errors of the synthesis input pass through the preview unchanged.
 * Other tests fix the JSON form of previews, the mapping of renderer errors to application errors,
 * and the order of the audio hashes.
 */
#include "tvrl_ir/preview.hpp"

#include <gtest/gtest.h>

#include "fixture.hpp"
#include "tvrl_ir/export.hpp"
#include "tvrl_ir/project.hpp"

namespace tavrel::ir {
namespace {

using testing::section;
using tvrl_base::json::compact;
using tvrl_binder::model::ActionType;
using tvrl_binder::story::Lang;
namespace re = tvrl_renderd::error;

Project three(const std::string& story) {
  auto g = testing::geometry();
  return Project("p1", "Review", story, g, {}, "data_focus_v1");
}

// The value is half of the transition into the following slide, in whole milliseconds: 700 gives
// 350, and 701 also gives 350 because the division rounds down. A slide's own transition does not
// count, so the last slide gets 0 although its own lasts 700 ms.
TEST(SynthesisInputTest, NextTransitionHalf) {
  struct Case {
    const char* name;
    std::string story;
    std::uint32_t slide;
    std::uint32_t half;
  } cases[] = {
      {"before 700 ms", section(1, "A.") + section(2, "[transition: fade_cross 700ms] B."), 1, 350},
      {"before 701 ms", section(1, "A.") + section(2, "[transition: fade_cross 701ms] B."), 1, 350},
      {"last slide", section(1, "A.") + section(2, "[transition: fade_cross 700ms] B."), 2, 0},
      {"next with effect none", section(1, "A.") + section(2, "[transition: none] B.") + section(3, "C."), 1, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Project p = three(c.story);
    auto in = p.synthesis_input(c.slide);
    ASSERT_TRUE(in.ok()) << in.error().text();
    EXPECT_EQ(in->next_transition_half_ms, c.half);
  }
}

// Each hash covers a different thing, so one can change without the others: the plan's YAML, the
// script section, and the spoken text together with its language.
TEST(SynthesisInputTest, HashesAndLanguage) {
  const Project p = testing::project(testing::script("en"));
  auto in = p.synthesis_input(2);
  ASSERT_TRUE(in.ok());
  EXPECT_EQ(in->slide, 2u);
  EXPECT_EQ(in->lang, Lang::En);
  EXPECT_EQ(in->plan, p.storyboard().slides[1]);
  EXPECT_EQ(in->storyboard_hash, sha256_hex(in->plan.to_yaml()));
  EXPECT_EQ(in->story_hash, *p.snapshot(2).slides[0].section_hash);
  EXPECT_EQ(in->speech_hash, tvrl_binder::bind::speech_hash(in->spoken, Lang::En));
  EXPECT_EQ(in->spoken, p.compiled().spoken.at(2));

  // Slide 3 is in the deck but has no section, and slide 9 is not in the deck. Both give the same
  // error, and the preview must repeat it exactly.
  for (std::uint32_t slide : {3u, 9u}) {
    auto missing = p.synthesis_input(slide);
    ASSERT_FALSE(missing.ok());
    EXPECT_EQ(missing.error(), AppError::make("E402", "error.ir.slide_not_found", "slide=" + std::to_string(slide)));
    auto preview = p.preview_with(slide, true, std::nullopt);
    ASSERT_FALSE(preview.ok());
    EXPECT_EQ(preview.error(), missing.error());
  }
}

// Both directives in slide 1 are invalid, so two diagnostics come back, and the detail is their
// messages joined by a line feed. The code is E401 here, unlike the E402 for a slide that has no
// section.
TEST(SynthesisInputTest, ASectionWithErrorsAnswersItsErrors) {
  const Project p = testing::project(testing::section(1, "Welcome. [bogus: 1] [pause: soon]", "en") +
                                     testing::section(2, "Revenue grew.", "en"));
  auto bad = p.synthesis_input(1);
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().code, "E401");
  EXPECT_EQ(bad.error().message_key, "error.ir.story_invalid");
  ASSERT_EQ(bad.error().diagnostics.size(), 2u);
  for (const auto& d : bad.error().diagnostics) {
    EXPECT_EQ(d.slide, std::optional<std::uint32_t>(1));
    EXPECT_TRUE(d.is_error());
  }
  EXPECT_EQ(bad.error().detail, bad.error().diagnostics[0].message + "\n" + bad.error().diagnostics[1].message);
  auto preview = p.preview_with(1, true, std::nullopt);
  ASSERT_FALSE(preview.ok());
  EXPECT_EQ(preview.error(), bad.error());

  // The other slides are untouched: slide 2 previews, slide 3 has no section at all.
  EXPECT_TRUE(p.preview_with(2, true, std::nullopt).ok());
  EXPECT_EQ(p.synthesis_input(3).error(), AppError::make("E402", "error.ir.slide_not_found", "slide=3"));
}

TEST(SynthesisInputTest, AnEmptyScriptHasNoSlides) {
  const Project empty = three("");
  EXPECT_TRUE(empty.audio_hashes().empty());
  EXPECT_FALSE(empty.synthesis_input(1).ok());
}

// Frames are counted at 30 per second, so the result is frame * 1000 / 30, rounded down: frame 1
// is 33.3 and gives 33. The product for frame 4294968 is 4294968000, just past the 32-bit range,
// so it needs wider arithmetic to reach 143165600. For the largest frame even the quotient does
// not fit, and the result is held at 4294967295.
TEST(FrameMs, RoundsDownWithoutWrapping) {
  struct Case {
    std::uint32_t frame;
    std::uint32_t ms;
  } cases[] = {{0, 0}, {1, 33}, {45, 1500}, {4294968, 143165600u}, {4294967295u, 4294967295u}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.frame);
    EXPECT_EQ(frame_ms(c.frame), c.ms);
  }
}

// Without a stored timeline the preview builds an estimate: there is no audio URL, and the engine
// version reads "estimate". The three hashes must equal those of the synthesis input for the same
// slide.
TEST(PreviewTest, EstimateForASlide) {
  const Project p = testing::project();
  auto pv = p.preview_with(2, true, std::nullopt);
  ASSERT_TRUE(pv.ok()) << pv.error().text();
  EXPECT_TRUE(pv->estimated);
  EXPECT_FALSE(pv->audio_url);
  EXPECT_EQ(pv->timeline.audio.file, "cache/audio/slide_002.wav");
  const auto& in = pv->timeline.inputs;
  EXPECT_EQ(in.engine_version, "estimate");
  EXPECT_EQ(in.audio_hash, std::string(64, '0'));
  EXPECT_EQ(in.tts_engine, tvrl_binder::model::TtsEngine::Kokoro);
  EXPECT_EQ(in.speech_confidence, tvrl_binder::model::Confidence::Low);
  EXPECT_EQ(in.synthesis_revision, 2u);
  EXPECT_EQ(in.timeline_revision, 3u);
  auto synth = p.synthesis_input(2);
  ASSERT_TRUE(synth.ok());
  EXPECT_EQ(in.storyboard_hash, synth->storyboard_hash);
  EXPECT_EQ(in.story_hash, synth->story_hash);
  EXPECT_EQ(in.speech_hash, synth->speech_hash);
  EXPECT_EQ(pv->timeline.subtitles.enabled, true);
  EXPECT_EQ(pv->render_actions.size(), p.storyboard().slides[1].actions.size());
  EXPECT_EQ(pv->template_, *tvrl_renderd::model::template_tokens("data_focus_v1"));

  const Json j = to_json(*pv);
  // Keys are collected in iteration order, so the comparison fixes their order as well as their
  // names. It also shows that previous and next are left out when unset.
  std::vector<std::string> keys;
  for (const auto& [k, v] : j.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"slide", "lang", "estimated", "audio_url", "timeline", "actions",
                                            "render_actions", "template"}));
  EXPECT_EQ(compact(j).rfind(R"({"slide":2,"lang":"zh","estimated":true,"audio_url":null,"timeline":{)", 0), 0u);
  // The nested timeline must serialize to the same text as the timeline's own writer, so the two
  // forms cannot drift apart.
  EXPECT_EQ(compact(j["timeline"]), pv->timeline.to_json_compact());

  auto quiet = p.preview_with(2, false, std::nullopt);
  ASSERT_TRUE(quiet.ok());
  EXPECT_FALSE(quiet->timeline.subtitles.enabled);

  // The language of the section selects the engine: the Chinese script above gave Kokoro, and the
  // Japanese one gives Voicevox.
  const Project ja = testing::project(testing::script("ja"));
  auto jp = ja.preview_with(1, true, std::nullopt);
  ASSERT_TRUE(jp.ok());
  EXPECT_EQ(jp->timeline.inputs.tts_engine, tvrl_binder::model::TtsEngine::Voicevox);
  EXPECT_EQ(jp->lang, Lang::Ja);

  // The slide number in the file name is padded to three digits but not cut to them: slide 2 gives
  // 002, and slide 1000 keeps all four.
  const Project big("p", "n", section(1000, "Far."), {{1000, {}}}, {}, "data_focus_v1");
  auto far = big.preview_with(1000, true, std::nullopt);
  ASSERT_TRUE(far.ok()) << far.error().text();
  EXPECT_EQ(far->timeline.audio.file, "cache/audio/slide_1000.wav");
}

// A stored timeline is passed on as it is, together with its audio URL, and the preview is no
// longer marked as estimated. Frames 1 and 45 become 33 ms and 1500 ms.
TEST(PreviewTest, StoredTimelineGivesTheActions) {
  const Project p = testing::project();
  tvrl_binder::model::Timeline t;
  t.schema_version = "1.1";
  t.slide_index = 2;
  t.fps = 30;
  tvrl_binder::model::FrameEvent first;
  first.action_index = 0;
  first.start_frame = 1;
  first.end_frame = 45;
  tvrl_binder::model::FrameEvent skipped;
  // The plan has no action with index 7, so this event is left out of the preview's actions and
  // does not fail the call.
  skipped.action_index = 7;
  t.events = {first, skipped};
  auto pv = p.preview_with(2, true, StoredTimeline{t, "data:audio/wav;base64,AAAA"});
  ASSERT_TRUE(pv.ok());
  EXPECT_FALSE(pv->estimated);
  EXPECT_EQ(pv->audio_url, "data:audio/wav;base64,AAAA");
  EXPECT_EQ(pv->timeline, t);
  ASSERT_EQ(pv->actions.size(), 1u);
  const tvrl_binder::model::Action& a = p.storyboard().slides[1].actions[0];
  EXPECT_EQ(pv->actions[0].start_ms, 33u);
  EXPECT_EQ(pv->actions[0].end_ms, 1500u);
  EXPECT_EQ(pv->actions[0].type, a.type);
  EXPECT_EQ(pv->actions[0].bbox, a.target_bbox);
  EXPECT_EQ(compact(to_json(*pv)).rfind(R"({"slide":2,"lang":"zh","estimated":false,"audio_url":"data:)", 0), 0u);
}

// Unset optional fields are written as null and not dropped, while scale is written as 1.0 when
// nothing sets it. The box becomes an array of four numbers.
TEST(PreviewTest, PreviewActionJson) {
  PreviewAction bare;
  bare.action_index = 1;
  bare.type = ActionType::CameraOverview;
  bare.start_ms = 0;
  bare.end_ms = 10;
  EXPECT_EQ(compact(to_json(bare)),
            R"({"action_index":1,"type":"camera_overview","start_ms":0,"end_ms":10,"bbox":null,"scale":1.0,)"
            R"("highlight":null,"trigger_word":null})");
  PreviewAction full = bare;
  full.type = ActionType::ZoomAndHighlight;
  full.bbox = tvrl_binder::model::Box{0.1, 0.2, 0.3, 0.4};
  full.scale = 1.4;
  full.highlight = tvrl_binder::model::HighlightStyle::GlowAmber;
  full.trigger_word = "营收";
  EXPECT_EQ(compact(to_json(full)),
            R"({"action_index":1,"type":"zoom_and_highlight","start_ms":0,"end_ms":10,"bbox":[0.1,0.2,0.3,0.4],)"
            R"("scale":1.4,"highlight":"glow_amber","trigger_word":"营收"})");

  Preview outer;
  // Neighbouring previews hang off the outer one through owning pointers. Their keys appear only
  // when the pointer is set, unlike the optional fields of an action, which become null.
  outer.next = std::make_unique<Preview>();
  outer.next->slide = 3;
  const Json j = to_json(outer);
  EXPECT_FALSE(j.contains("previous"));
  ASSERT_TRUE(j.contains("next"));
  EXPECT_EQ(j["next"]["slide"], 3);
}

TEST(PreviewTest, RendererFailuresMapToTheErrorRecord) {
  // The project is built even with an unknown template name; the failure appears when a preview is
  // asked for.
  const Project nope("p", "n", section(1, "A."), testing::geometry(), {}, "nope");
  auto pv = nope.preview_with(1, true, std::nullopt);
  ASSERT_FALSE(pv.ok());
  EXPECT_EQ(pv.error(), AppError::make("E402", "error.render.failed", "template not found: nope"));

  tvrl_binder::model::SlidePlan plan;
  tvrl_binder::model::Action a;
  a.type = ActionType::ZoomAndHighlight;
  a.target_bbox = tvrl_binder::model::Box{0.1, 0.2, 0.3, 0.4};
  // The three-digit colour form is refused when the render actions are built, with the offending
  // value quoted in the detail.
  a.highlight = tvrl_binder::model::Highlight{tvrl_binder::model::HighlightStyle::GlowAmber, std::string("#FFF")};
  plan.actions = {a};
  auto bad = export_::render_actions(plan);
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error(), AppError::make("E501", "error.render.failed", "CDP protocol error: bad highlight color \"#FFF\""));

  // The same plan passes once the colour has six digits, so the colour alone caused the failure
  // above. A plan with no actions is valid too.
  plan.actions[0].highlight->color = "#0F766E";
  auto good = export_::render_actions(plan);
  ASSERT_TRUE(good.ok());
  ASSERT_EQ(good->size(), 1u);
  EXPECT_EQ((*good)[0].color, "#0F766E");
  EXPECT_TRUE(export_::render_actions(tvrl_binder::model::SlidePlan{}).ok());
}

// Bad jobs, templates, assets and JSON share E402, while file access, browser, ffmpeg, network and
// cancellation each have a code of their own. An error wrapped with a browser log keeps the code
// of the error inside, E501.
TEST(RenderError, Table) {
  struct Case {
    re::RenderError error;
    const char* code;
    const char* key;
  } cases[] = {
      {re::RenderError::invalid("/j.json", "no slides"), "E402", "error.render.failed"},
      {re::RenderError::template_not_found("x"), "E402", "error.render.failed"},
      {re::RenderError::asset_outside_root("../a.png"), "E402", "error.render.failed"},
      {re::RenderError::json("/j.json", "bad"), "E402", "error.render.failed"},
      {re::RenderError::io("/j.json", std::make_error_code(std::errc::no_such_file_or_directory)), "E503",
       "error.render.failed"},
      {re::RenderError::chromium("gone"), "E501", "error.render.failed"},
      {re::RenderError::with_chrome_log(re::RenderError::cdp("x"), "tail"), "E501", "error.render.failed"},
      {re::RenderError::ffmpeg("exit 1"), "E502", "error.render.failed"},
      {re::RenderError::external_network("http://x"), "E504", "error.render.failed"},
      {re::RenderError::cancelled(), "E505", "error.export.cancelled"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.error.display());
    const AppError e = export_::render_error(c.error);
    EXPECT_EQ(e.code, c.code);
    EXPECT_EQ(e.message_key, c.key);
    // Cancelling is the one outcome with its own message key, and it carries no detail text.
    EXPECT_EQ(e.detail, c.error.is<re::Cancelled>() ? "" : c.error.display());
    EXPECT_TRUE(e.diagnostics.empty());
  }
}

TEST(AudioHashes, FollowStoryboardOrder) {
  // The sections are written out of order, so an entry placed by the wrong sequence would carry
  // another slide's hashes.
  const Project p = three(section(3, "C.") + section(1, "A.") + section(2, "B."));
  const auto entries = p.audio_hashes();
  ASSERT_EQ(entries.size(), p.storyboard().slides.size());
  for (std::size_t i = 0; i < entries.size(); ++i) {
    SCOPED_TRACE(i);
    // Looks up the slide by the number stored at this position, not by the position itself, then
    // requires the hashes to match what synthesis would get for that slide.
    const auto in = p.synthesis_input(p.storyboard().slides[i].slide_index);
    ASSERT_TRUE(in.ok());
    EXPECT_EQ(entries[i].slide, in->slide);
    EXPECT_EQ(entries[i].story_hash, in->story_hash);
    EXPECT_EQ(entries[i].speech_hash, in->speech_hash);
  }
}

}  // namespace
}  // namespace tavrel::ir
