/*
 * Covers the edits that reach a project through its storyboard: a whole replaced YAML text, or a
 * motion set on one slide. A changed YAML plan is kept as a plan override and a set motion as a
 * motion override, and the tests follow which of the two wins, which survives a later edit and
 * which is dropped. The YAML texts are mostly made by altering the project's own to_yaml() output,
 * so they stay valid except for the one change under test. The later tests cover the spread of
 * edits over language variants, the mapping from a path to a line, and validation without storing.
 */
#include "tvrl_ir/storyboard.hpp"

#include <gtest/gtest.h>

#include "fixture.hpp"
#include "tvrl_binder/yaml_value.hpp"
#include "tvrl_ir/workspace.hpp"

namespace tavrel::ir {
namespace {

using tvrl_base::json::compact;
using tvrl_binder::model::ActionType;

// Replaces the first occurrence of `from` after `after` in text.
std::string replaced(std::string text, const std::string& from, const std::string& to, std::size_t after = 0) {
  // If `after` is itself npos from a failed search, this finds nothing either: the failure is
  // recorded and the text comes back unchanged.
  const std::size_t at = text.find(from, after);
  EXPECT_NE(at, std::string::npos) << from << "\n" << text;
  if (at != std::string::npos) text.replace(at, from.size(), to);
  return text;
}

// Puts a 2 in front of the first duration found from the entry of slide 2 onwards, so 1500 would
// become 21500. That is enough to make the plan differ while the YAML stays valid.
std::string slide2_changed(const Project& p) {
  const std::string yaml = p.storyboard().to_yaml();
  return replaced(yaml, "duration_ms: ", "duration_ms: 2", yaml.find("- slide_index: 2"));
}

// Indexes by position, so it needs a full snapshot with slides numbered from 1 without gaps; at()
// throws for anything beyond the list.
const SlideView& view(const IrSnapshot& s, std::uint32_t slide) { return s.slides.at(slide - 1); }

// Expects only that the call itself succeeds. A refused text is not a failed call: it comes back
// as a result with `applied` false and its errors filled in.
UpdateStoryboardResult replace(Project& p, const std::string& yaml) {
  auto r = p.update_storyboard(ReplaceYaml{yaml});
  EXPECT_TRUE(r.ok());
  return r.ok() ? std::move(*r) : UpdateStoryboardResult{};
}

TEST(ReplaceYaml, AChangedPlanBecomesAnOverrideAndTheSameTextKeepsIt) {
  Project p = testing::project();
  // The motion is set first so that the slide has both kinds of override. The YAML plan wins, as
  // the motion source below shows, but the motion stays stored.
  p.set_shared_motion(2, MotionOverride{MotionKind::PanAndZoom, std::nullopt});
  const UpdateStoryboardResult first = replace(p, slide2_changed(p));
  EXPECT_TRUE(first.applied);
  EXPECT_TRUE(first.warnings.empty());
  ASSERT_EQ(p.plans().count(2), 1u);
  // The override remembers the source hash of the slide it was made for.
  EXPECT_EQ(p.plans().at(2).base_hash, p.compiled().storyboard.slides[1].source_hash);
  EXPECT_EQ(view(first.ir, 2).motion.source, MotionSource::Yaml);
  EXPECT_EQ(first.new_hash, first.ir.storyboard_hash);
  EXPECT_EQ(first.new_hash, p.snapshot().storyboard_hash);

  const PlanOverrides before = p.plans();
  // The project's own text still contains the changed plan, so sending it back must neither drop
  // the override nor alter it.
  const UpdateStoryboardResult same = replace(p, p.storyboard().to_yaml());
  EXPECT_TRUE(same.applied);
  EXPECT_TRUE(same.warnings.empty());
  EXPECT_EQ(p.plans(), before);
  EXPECT_EQ(p.motions().size(), 1u);

  // Only a source_hash typed differently: unchanged, so the override goes.
  Project q = testing::project();
  const std::string yaml = q.storyboard().to_yaml();
  const std::string hash = *q.storyboard().slides[0].source_hash;
  replace(q, replaced(yaml, hash, std::string(64, 'b')));
  EXPECT_TRUE(q.plans().empty());
}

TEST(ReplaceYaml, ComparisonNotices) {
  Project p = testing::project();
  const std::string yaml = p.storyboard().to_yaml();
  const UpdateStoryboardResult named = replace(p, replaced(yaml, "name: Review", "name: Other"));
  EXPECT_EQ(compact(to_json(named.warnings)),
            R"([{"message_key":"notice.project_fields_ignored","detail":"/project"}])");
  EXPECT_TRUE(p.plans().empty());

  // Slide 1 left out, slide 99 added: slide 1 keeps what it had.
  const std::size_t two = yaml.find("- slide_index: 2");
  const std::size_t one = yaml.find("- slide_index: 1");
  // Takes everything to the end of the text, which works because slide 2 is the last entry: slide
  // 3 has no section and so no entry. The copy dates from before the overrides set below.
  std::string slide2 = yaml.substr(two);
  std::string edited = yaml.substr(0, one) + slide2 + replaced(slide2, "slide_index: 2", "slide_index: 99");
  p.set_shared_motion(2, MotionOverride{MotionKind::CameraOverview, std::nullopt});
  replace(p, slide2_changed(p));  // a plan override on slide 2, to check it is stored again
  const UpdateStoryboardResult r = replace(p, edited);
  EXPECT_TRUE(r.applied);
  // The notices come in a fixed order, the unknown slide ahead of the missing one.
  EXPECT_EQ(compact(to_json(r.warnings)),
            R"([{"slide":99,"message_key":"notice.slide_unknown_in_yaml","detail":""},)"
            R"({"slide":1,"message_key":"notice.slide_missing_in_yaml","detail":""}])");
  EXPECT_EQ(p.storyboard().slides[0], p.compiled().storyboard.slides[0]);
}

TEST(ReplaceYaml, RefusedTextsChangeNothing) {
  Project p = testing::project();
  p.set_shared_motion(2, MotionOverride{MotionKind::CameraOverview, std::nullopt});
  const std::string yaml = p.storyboard().to_yaml();
  const std::string hash = p.snapshot().storyboard_hash;

  // The first line of the original, its schema version, is cut off and replaced by four lines. The
  // bad version stands on the fourth, so the expected line shows that comments and blank lines are
  // counted.
  const std::string version = "# edited\n#\n\nschema_version: \"9.9\"\n" + yaml.substr(yaml.find('\n') + 1);
  const UpdateStoryboardResult r = replace(p, version);
  EXPECT_FALSE(r.applied);
  EXPECT_EQ(compact(to_json(r.errors)),
            R"([{"source":"storyboard","code":"E401","severity":"error","line":4,)"
            R"("message":"schema_version 9.9 不受支持"}])");
  // After a refusal the hash is that of the storyboard still in force, not of the refused text.
  EXPECT_EQ(r.new_hash, hash);
  EXPECT_TRUE(r.repairs.empty());
  EXPECT_TRUE(r.warnings.empty());

  const std::string broken = "schema_version: '1.0'\nslides: [\n  - a\n  b: c\n";
  const UpdateStoryboardResult not_yaml = replace(p, broken);
  EXPECT_FALSE(not_yaml.applied);
  ASSERT_EQ(not_yaml.errors.size(), 1u);
  // The expected line is taken from the YAML reader itself, not written down here. The check that
  // it lies beyond 1 makes sure that a fallback to the first line could not pass.
  auto reader = tvrl_binder::yaml::read_value(broken);
  ASSERT_FALSE(reader.ok());
  EXPECT_GT(reader.error().line, 1u);
  EXPECT_EQ(not_yaml.errors[0].line, reader.error().line);
  EXPECT_EQ(not_yaml.errors[0].code, "E401");
  EXPECT_FALSE(not_yaml.errors[0].slide);
  EXPECT_EQ(not_yaml.errors[0].source, ProblemSource::Storyboard);

  // !!int is refused by the reader: one problem, no slide.
  const UpdateStoryboardResult tagged = replace(p, replaced(yaml, "fps: 30", "fps: !!int 30"));
  ASSERT_EQ(tagged.errors.size(), 1u);
  EXPECT_FALSE(tagged.errors[0].slide);

  // A blocking schema finding names its line and the entry's slide_index.
  const std::size_t two = yaml.find("- slide_index: 2");
  const std::size_t type = yaml.find("- type:", two);
  const std::size_t eol = yaml.find('\n', type);
  std::string blocking = yaml;
  // Inserts a key right below the type of the first action of slide 2, indented by four spaces so
  // that it belongs to the same action.
  blocking.insert(eol + 1, "    occurrence: 0\n");
  const UpdateStoryboardResult blocked = replace(p, blocking);
  ASSERT_EQ(blocked.errors.size(), 1u) << compact(to_json(blocked.errors));
  // rfind with position 0 tests for a prefix. The path counts entries from 0, so /slides/1 is the
  // second entry, while the problem names the slide_index written there, which is 2.
  EXPECT_EQ(blocked.errors[0].message.rfind("/slides/1/actions/0/occurrence:", 0), 0u);
  EXPECT_EQ(blocked.errors[0].slide, 2u);
  std::size_t line = 1;
  for (std::size_t i = 0; i <= eol; ++i) line += blocking[i] == '\n';
  EXPECT_EQ(blocked.errors[0].line, line);

  EXPECT_EQ(p.snapshot().storyboard_hash, hash);
  EXPECT_TRUE(p.plans().empty());
}

TEST(SetMotion, ClearsThePlanOverrideAndRefusesUnknownSlides) {
  Project p = testing::project();
  replace(p, slide2_changed(p));
  ASSERT_EQ(p.plans().size(), 1u);
  // Setting no motion clears the plan override as well, which brings the storyboard back to the
  // compiled one.
  auto cleared = p.update_storyboard(SetMotion{2, std::nullopt});
  ASSERT_TRUE(cleared.ok());
  EXPECT_TRUE(cleared->applied);
  EXPECT_TRUE(p.plans().empty());
  EXPECT_EQ(p.storyboard(), p.compiled().storyboard);

  // A zoom on a slide without a target is accepted with a notice. It stays stored, which is why
  // one motion is still counted at the end.
  auto aimless = p.update_storyboard(SetMotion{1, MotionOverride{MotionKind::ZoomAndHighlight, std::nullopt}});
  ASSERT_TRUE(aimless.ok());
  EXPECT_EQ(compact(to_json(aimless->warnings)),
            R"([{"slide":1,"message_key":"notice.motion_no_target","detail":""}])");

  const std::string yaml = p.storyboard().to_yaml();
  // Slide 3 is in the geometry but has no section, and slide 9 does not exist; both are refused
  // with the same error.
  for (std::uint32_t slide : {3u, 9u}) {
    auto missing = p.update_storyboard(SetMotion{slide, MotionOverride{MotionKind::CameraOverview, std::nullopt}});
    ASSERT_FALSE(missing.ok());
    EXPECT_EQ(missing.error(), AppError::make("E402", "error.ir.slide_not_found", "slide=" + std::to_string(slide)));
  }
  EXPECT_EQ(p.storyboard().to_yaml(), yaml);
  EXPECT_EQ(p.motions().size(), 1u);
}

TEST(SetMotion, TemplateAndForkDropPlanOverrides) {
  Project p = testing::project();
  p.set_shared_motion(1, MotionOverride{MotionKind::CameraOverview, std::nullopt});
  replace(p, slide2_changed(p));
  p.set_template("data_focus_v1");
  EXPECT_EQ(p.plans().size(), 1u);
  // The fork gets the very same script and still starts without plan overrides, so they are
  // dropped even when no slide has changed.
  EXPECT_TRUE(p.fork(p.story_md()).plans().empty());
  EXPECT_EQ(p.fork(p.story_md()).motions(), p.motions());
  p.set_template("corporate_clean_v1");
  EXPECT_TRUE(p.plans().empty());
  EXPECT_EQ(p.motions().size(), 1u);
}

TEST(SetMotion, StaleOverrideAfterANarrationEdit) {
  Project p = testing::project();
  replace(p, slide2_changed(p));
  // The focus directive stays and only the words differ, yet the plan override is dropped with a
  // notice. The next edit finds nothing left to drop, so the notice is gone again.
  auto edit = p.update_story(2, "[focus: chart_1] Revenue grew a lot.", std::nullopt);
  ASSERT_TRUE(edit.ok());
  EXPECT_EQ(compact(to_json(edit->ir.notices)), R"([{"slide":2,"message_key":"notice.plan_stale","detail":""}])");
  EXPECT_TRUE(p.plans().empty());
  ASSERT_TRUE(p.update_story(2, "[focus: chart_1] Revenue grew.", std::nullopt).ok());
  EXPECT_TRUE(p.notices().empty());
}

TEST(WorkspaceStoryboard, MotionSpreadsYamlStays) {
  workspace::Workspace ws(testing::project(), tvrl_binder::story::Lang::Zh);
  ws.variants.emplace(tvrl_binder::story::Lang::En, ws.variant_from_story(testing::script("en")));
  // A reference into the workspace, so that the edits made through `ws` below can be seen on this
  // project.
  Project& en = ws.variants.at(tvrl_binder::story::Lang::En).project;
  // Edits the English project directly, past the workspace. The revision checked below is 2,
  // matching the two updates that went through `ws`.
  replace(en, slide2_changed(en));
  const std::string en_md = en.story_md();

  auto yaml = ws.update_storyboard(ReplaceYaml{slide2_changed(ws.active_variant().project)});
  ASSERT_TRUE(yaml.ok());
  EXPECT_EQ(ws.active_variant().project.plans().size(), 1u);
  EXPECT_EQ(en.plans().size(), 1u);

  // Unlike the YAML text, which went only to the active variant, a motion reaches every variant
  // and clears the plan overrides there, including the one made separately for English.
  auto motion = ws.update_storyboard(SetMotion{2, MotionOverride{MotionKind::CalloutArrow, std::nullopt}});
  ASSERT_TRUE(motion.ok());
  EXPECT_EQ(motion->ir.languages_rev, 2u);
  EXPECT_EQ(motion->ir.active_lang, tvrl_binder::story::Lang::Zh);
  for (const auto& [lang, v] : ws.variants) {
    EXPECT_EQ(v.project.motions().at(2).kind, MotionKind::CalloutArrow);
    EXPECT_TRUE(v.project.plans().empty());
  }
  EXPECT_EQ(en.story_md(), en_md);
  EXPECT_EQ(ws.languages().at(1).untranslated, 2u);
}

TEST(LineForPath, Table) {
  // The third line ends in CRLF to show that such an ending counts as one line break.
  const std::string text =
      "schema_version: '1.0'\n"           // 1
      "project:\n"                        // 2
      "  name: n\r\n"                     // 3
      "slides:\n"                         // 4
      "- slide_index: 1\n"                // 5
      "  actions:\n"                      // 6
      "  - type: camera_overview\n"       // 7
      "    duration_ms: 1500\n"           // 8
      "- slide_index: 3\n"                // 9
      "  template: t\n"                   // 10
      "  actions:\n"                      // 11
      "  - type: zoom_and_highlight\n"    // 12
      "    trigger_word: x\n"             // 13
      "    duration_ms: 900\n"            // 14
      "    highlight:\n"                  // 15
      "      style: glow_amber\n"         // 16
      "  - type: reveal\n"                // 17
      "    duration_ms: 1\n";             // 18
  struct Case {
    const char* path;
    std::size_t line;
  } cases[] = {
      {"/slides/1/actions/0/duration_ms", 14},
      {"/slides/+1/actions/+1/duration_ms", 18},
      {"/slides/1/actions/0/type", 12},
      {"/slides/1/actions/0/highlight/style", 16},
      {"/slides/1/actions/0/notes", 12},
      {"/slides/1/actions/5/type", 9},
      {"/slides/1/actions/x/type", 9},
      {"/slides/1/template", 9},
      {"/slides/0", 5},
      {"/slides/2", 1},
      {"/project/name", 2},
      {"project/fps", 2},
      {"//name", 3},
      {"/nosuch", 1},
      {"", 1},
      {"/", 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(line_for_path(text, c.path), c.line);
  }
  EXPECT_EQ(line_for_path("", "/project"), 1u);
}

TEST(Validate, ScriptAndStoryboardTexts) {
  Project p = testing::project();
  const ValidateResult clean = p.validate(std::nullopt, std::nullopt, std::nullopt);
  EXPECT_TRUE(clean.errors.empty());

  // Slide 1 gets an error and slide 2 a warning, so asking for slide 2 alone must drop the first
  // and keep the second.
  const std::string broken = testing::section(1, "[nosuch] a") + testing::section(2, "Wait [pause: 9000].");
  const ValidateResult story = p.validate(std::nullopt, std::string_view(broken), std::nullopt);
  ASSERT_EQ(story.errors.size(), 1u);
  EXPECT_EQ(story.errors[0].code, "STORY003");
  ASSERT_EQ(story.warnings.size(), 1u);
  EXPECT_EQ(story.warnings[0].code, "STORY004");
  EXPECT_EQ(p.validate(2u, std::string_view(broken), std::nullopt).errors.size(), 0u);
  EXPECT_EQ(p.validate(2u, std::string_view(broken), std::nullopt).warnings.size(), 1u);

  // Problems without slide stay when one slide is asked for.
  const ValidateResult yaml = p.validate(2u, std::nullopt, std::string_view("a: [\n"));
  ASSERT_EQ(yaml.errors.size(), 1u);
  EXPECT_EQ(yaml.errors[0].source, ProblemSource::Storyboard);
  // The texts were passed in for checking only, so the project still has the script it started
  // with.
  EXPECT_EQ(p.story_md(), testing::script());
}

}  // namespace
}  // namespace tavrel::ir
