/*
 * Checks how per-slide motion and plan overrides are laid over a storyboard. Small builders make
 * slides whose actions either aim at a target box or do not, and the tests hand them to
 * apply_overrides with a map of motions and a map of replacement plans. The result holds a new
 * storyboard and the notices, while the input storyboard stays as it was. The plan map is taken by
 * reference and loses the entries that no longer fit, so the tests look at it after the call as
 * well.
 */
#include "tvrl_ir/overrides.hpp"

#include <gtest/gtest.h>

namespace tavrel::ir {
namespace {

using tvrl_binder::model::Action;
using tvrl_binder::model::ActionType;
using tvrl_binder::model::Box;
using tvrl_binder::model::Highlight;
using tvrl_binder::model::HighlightStyle;
using tvrl_binder::model::SlidePlan;
using tvrl_binder::model::Storyboard;

// Fills the fields that the motion kinds keep, replace or clear, so a test can tell a cleared
// field from one that was empty from the start.
Action targeted(ActionType type, std::optional<Highlight> h = std::nullopt) {
  Action a;
  a.type = type;
  a.trigger_word = "w";
  a.duration_ms = 1200;
  a.target_bbox = Box{0.1, 0.2, 0.3, 0.4};
  a.scale = 1.5;
  a.highlight = std::move(h);
  a.element_spid = 4;
  return a;
}

// Has no target box, so a motion that aims at something passes it by.
Action overview() {
  Action a;
  a.type = ActionType::CameraOverview;
  a.duration_ms = 800;
  return a;
}

// The default hash "h" is what a plan override's base hash must equal to count as fresh; passing
// std::nullopt builds a plan without a hash.
SlidePlan plan(std::uint32_t slide, std::vector<Action> actions, std::optional<std::string> hash = "h") {
  SlidePlan p;
  p.slide_index = slide;
  p.template_ = "data_focus_v1";
  p.source_hash = std::move(hash);
  p.actions = std::move(actions);
  return p;
}

Storyboard board(std::vector<SlidePlan> plans) {
  Storyboard sb;
  sb.schema_version = "1.0";
  sb.project = {"n", 30, "1920x1080", "1"};
  sb.slides = std::move(plans);
  return sb;
}

TEST(ApplyOverrides, ZoomWithStyleReplacesHighlightsOfTargetedActionsOnly) {
  // The custom colour shows that the highlight is replaced as a whole: the result is GlowAmber
  // with no colour, not GlowAmber in #112233.
  const Highlight colored{HighlightStyle::UnderlineRed, std::string("#112233")};
  const Storyboard sb = board({plan(1, {targeted(ActionType::PanAndZoom, colored),
                                        targeted(ActionType::Reveal), overview()})});
  PlanOverrides plans;
  const Applied out = apply_overrides(sb, {{1, {MotionKind::ZoomAndHighlight, HighlightStyle::GlowAmber}}}, plans);
  ASSERT_EQ(out.storyboard.slides[0].actions.size(), 3u);
  // Action 0 came with a highlight and action 1 without, yet both end with the same one.
  for (int i = 0; i < 2; ++i) {
    const Action& a = out.storyboard.slides[0].actions[i];
    EXPECT_EQ(a.type, ActionType::ZoomAndHighlight);
    EXPECT_EQ(a.highlight, (Highlight{HighlightStyle::GlowAmber, std::nullopt}));
    EXPECT_EQ(a.scale, 1.5);
    EXPECT_EQ(a.element_spid, 4u);
  }
  EXPECT_EQ(out.storyboard.slides[0].actions[2], overview());
  EXPECT_TRUE(out.notices.empty());
}

// When the override names no style, an existing highlight stays together with its colour, and an
// action that lacks one gets PulseBorderTeal.
TEST(ApplyOverrides, PanWithoutStyleKeepsAHighlightAndFillsAMissingOne) {
  const Highlight colored{HighlightStyle::UnderlineRed, std::string("#112233")};
  const Storyboard sb =
      board({plan(1, {targeted(ActionType::ZoomAndHighlight, colored), targeted(ActionType::Reveal)})});
  PlanOverrides plans;
  const Applied out = apply_overrides(sb, {{1, {MotionKind::PanAndZoom, std::nullopt}}}, plans);
  const auto& acts = out.storyboard.slides[0].actions;
  EXPECT_EQ(acts[0].type, ActionType::PanAndZoom);
  EXPECT_EQ(acts[0].highlight, colored);
  EXPECT_EQ(acts[1].type, ActionType::PanAndZoom);
  EXPECT_EQ(acts[1].highlight, (Highlight{HighlightStyle::PulseBorderTeal, std::nullopt}));
}

// The GlowAmber in slide 1's override has no effect, because a callout ends up without a
// highlight. Slide 2 has no action with a target box, so it stays equal to its input and a notice
// reports it.
TEST(ApplyOverrides, CalloutDropsHighlightAndNeedsATarget) {
  const Storyboard sb = board({plan(1, {targeted(ActionType::ZoomAndHighlight,
                                                 Highlight{HighlightStyle::GlowAmber, std::nullopt})}),
                               plan(2, {overview()})});
  PlanOverrides plans;
  const MotionOverrides motions{{1, {MotionKind::CalloutArrow, HighlightStyle::GlowAmber}},
                                {2, {MotionKind::CalloutArrow, std::nullopt}}};
  const Applied out = apply_overrides(sb, motions, plans);
  EXPECT_EQ(out.storyboard.slides[0].actions[0].type, ActionType::CalloutArrow);
  EXPECT_FALSE(out.storyboard.slides[0].actions[0].highlight);
  EXPECT_EQ(out.storyboard.slides[1], sb.slides[1]);
  EXPECT_EQ(out.notices, (std::vector<Notice>{{2, "notice.motion_no_target", ""}}));
}

// Slide 5 sits at position 0 of the board, so the override is matched by slide_index and not by
// position. An empty action list also counts as having no target.
TEST(ApplyOverrides, NoTargetNoticeForEveryAimingKind) {
  for (MotionKind kind : {MotionKind::ZoomAndHighlight, MotionKind::PanAndZoom, MotionKind::CalloutArrow}) {
    SCOPED_TRACE(static_cast<int>(kind));
    PlanOverrides plans;
    const Applied out = apply_overrides(board({plan(5, {})}), {{5, {kind, std::nullopt}}}, plans);
    EXPECT_EQ(out.notices, (std::vector<Notice>{{5, "notice.motion_no_target", ""}}));
  }
}

// An overview needs no target, so even slide 2, which has no actions, raises no notice. The
// trigger word and element_spid survive the change, and the style in slide 1's override is
// ignored.
TEST(ApplyOverrides, OverviewClearsTargetScaleAndHighlightWithoutNotice) {
  Action reveal = targeted(ActionType::Reveal, Highlight{HighlightStyle::ShadowFocus, std::nullopt});
  const Storyboard sb = board({plan(1, {reveal, overview()}), plan(2, {})});
  PlanOverrides plans;
  const MotionOverrides motions{{1, {MotionKind::CameraOverview, HighlightStyle::GlowAmber}},
                                {2, {MotionKind::CameraOverview, std::nullopt}}};
  const Applied out = apply_overrides(sb, motions, plans);
  const Action& a = out.storyboard.slides[0].actions[0];
  EXPECT_EQ(a.type, ActionType::CameraOverview);
  EXPECT_FALSE(a.target_bbox);
  EXPECT_FALSE(a.scale);
  EXPECT_FALSE(a.highlight);
  EXPECT_EQ(a.trigger_word, "w");
  EXPECT_EQ(a.element_spid, 4u);
  EXPECT_EQ(out.storyboard.slides[0].actions[1], overview());
  EXPECT_TRUE(out.notices.empty());
}

// A fresh plan override wins over a motion for the same slide. A stale one is erased from the map
// and reported, and the motion then applies to the storyboard's own plan.
TEST(ApplyOverrides, PlanOverrides) {
  SlidePlan replacement = plan(1, {overview(), overview()});
  const Storyboard sb = board({plan(1, {targeted(ActionType::Reveal)}), plan(2, {targeted(ActionType::Reveal)}),
                               plan(3, {targeted(ActionType::Reveal)}, std::nullopt)});
  const MotionOverrides motions{{1, {MotionKind::CalloutArrow, std::nullopt}},
                                {2, {MotionKind::CalloutArrow, std::nullopt}},
                                {3, {MotionKind::CalloutArrow, std::nullopt}}};

  struct Case {
    const char* name;
    // Compared with the source_hash of the plan in the storyboard, not with that of the
    // replacement, which is "h" in each row. Two absent hashes match; one absent hash does not
    // match a present one.
    std::optional<std::string> base_hash;
    std::uint32_t slide;
    bool fresh;
  } cases[] = {
      {"fresh", "h", 1, true},
      {"stale", "other", 1, false},
      {"both hashes absent", std::nullopt, 3, true},
      {"override hash absent", std::nullopt, 1, false},
      {"plan hash absent", "h", 3, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SlidePlan p = replacement;
    p.slide_index = c.slide;
    PlanOverrides plans{{c.slide, {p, c.base_hash}}};
    const Applied out = apply_overrides(sb, motions, plans);
    // The board lists slides 1 to 3 without gaps, so the slide number less one is the index.
    const SlidePlan& got = out.storyboard.slides[c.slide - 1];
    if (c.fresh) {
      EXPECT_EQ(got, p);
      EXPECT_EQ(plans.size(), 1u);
      EXPECT_TRUE(out.notices.empty());
    } else {
      EXPECT_EQ(got.actions[0].type, ActionType::CalloutArrow) << "the motion applies";
      EXPECT_TRUE(plans.empty());
      EXPECT_EQ(out.notices, (std::vector<Notice>{{c.slide, "notice.plan_stale", ""}}));
    }
  }
}

// Slide 3 is not on the board, so its plan override is erased without a notice, and the motion for
// the absent slide 9 is passed over just as quietly. The notices for slides 1, 2 and 4 come from
// two different maps but are merged into one ascending order.
TEST(ApplyOverrides, OrphanedPlanOverrideGoesSilentlyAndNoticesComeInSlideOrder) {
  const Storyboard sb = board({plan(1, {}), plan(2, {}), plan(4, {})});
  PlanOverrides plans{{2, {plan(2, {overview()}), "old"}}, {3, {plan(3, {}), "h"}}};
  const MotionOverrides motions{{1, {MotionKind::PanAndZoom, std::nullopt}},
                                {4, {MotionKind::ZoomAndHighlight, std::nullopt}},
                                {9, {MotionKind::ZoomAndHighlight, std::nullopt}}};
  // No override here can take effect, so this copy serves twice: the input must still equal it,
  // and so must the output.
  const Storyboard before = sb;
  const Applied out = apply_overrides(sb, motions, plans);
  EXPECT_TRUE(plans.empty());
  EXPECT_EQ(out.notices, (std::vector<Notice>{{1, "notice.motion_no_target", ""},
                                              {2, "notice.plan_stale", ""},
                                              {4, "notice.motion_no_target", ""}}));
  EXPECT_EQ(sb, before);
  EXPECT_EQ(out.storyboard, before);
}

}  // namespace
}  // namespace tavrel::ir
