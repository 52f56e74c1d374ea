/*
 * Lays stored overrides over a compiled storyboard. A whole plan is tried first and a motion only
 * where no usable plan exists, so a plan hides a motion on the same slide. The storyboard is
 * copied, but the caller's plan map is pruned in place.
 */
#include "tvrl_ir/overrides.hpp"

namespace tavrel::ir {

namespace {

using tvrl_binder::model::Action;
using tvrl_binder::model::ActionType;
using tvrl_binder::model::Highlight;
using tvrl_binder::model::HighlightStyle;

// Changes the plan's actions by the motion; false when nothing was aimed at.
bool apply_motion(std::vector<Action>& actions, const MotionOverride& m) {
  // An overview needs no target, so this branch reports success even for an empty list; other
  // kinds touch just the actions with a box.
  if (m.kind == MotionKind::CameraOverview) {
    for (Action& a : actions) {
      if (a.type == ActionType::CameraOverview) continue;
      a.type = ActionType::CameraOverview;
      a.target_bbox.reset();
      a.scale.reset();
      a.highlight.reset();
    }
    return true;
  }
  bool targeted = false;
  for (Action& a : actions) {
    if (!a.target_bbox) continue;
    targeted = true;
    switch (m.kind) {
      case MotionKind::ZoomAndHighlight:
      case MotionKind::PanAndZoom:
        a.type = m.kind == MotionKind::ZoomAndHighlight ? ActionType::ZoomAndHighlight
                                                        : ActionType::PanAndZoom;
        // A highlight in the override wins, then the action's own; the teal pulse fills in when
        // neither exists.
        if (m.highlight) {
          a.highlight = Highlight{*m.highlight, std::nullopt};
        } else if (!a.highlight) {
          a.highlight = Highlight{HighlightStyle::PulseBorderTeal, std::nullopt};
        }
        break;
      case MotionKind::CalloutArrow:
        a.type = ActionType::CalloutArrow;
        a.highlight.reset();
        break;
      case MotionKind::CameraOverview:
        break;
    }
  }
  return targeted;
}

}  // namespace

Json to_json(const MotionOverride& m) {
  Json j = Json::object();
  j["kind"] = tvrl_binder::wire_name(m.kind);
  if (m.highlight) j["highlight"] = tvrl_binder::wire_name(*m.highlight);
  return j;
}

Applied apply_overrides(const tvrl_binder::model::Storyboard& storyboard,
                        const MotionOverrides& motions, PlanOverrides& plans) {
  Applied out{storyboard, {}};
  // Plans for slides no longer in the storyboard go first, without a notice.
  for (auto it = plans.begin(); it != plans.end();) {
    bool present = false;
    for (const auto& plan : out.storyboard.slides) present = present || plan.slide_index == it->first;
    it = present ? std::next(it) : plans.erase(it);
  }
  for (auto& plan : out.storyboard.slides) {
    const std::uint32_t n = plan.slide_index;
    if (const auto po = plans.find(n); po != plans.end()) {
      // A plan counts only while the slide's source hash equals the one it was based on. Otherwise
      // it is erased with a notice, and control falls through to the motion override.
      if (po->second.base_hash == plan.source_hash) {
        plan = po->second.plan;
        continue;
      }
      plans.erase(po);
      out.notices.push_back(Notice{n, "notice.plan_stale", ""});
    }
    const auto mo = motions.find(n);
    if (mo == motions.end()) continue;
    if (!apply_motion(plan.actions, mo->second)) {
      out.notices.push_back(Notice{n, "notice.motion_no_target", ""});
    }
  }
  return out;
}

}  // namespace tavrel::ir
