// The user's camera choices kept beside a compiled storyboard: a motion
// chosen per slide, and whole slide plans taken from a hand-edited storyboard
// text. apply_overrides lays both over a fresh compilation.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tvrl_base/json.hpp"
#include "tvrl_binder/model.hpp"
#include "tvrl_ir/problem.hpp"

namespace tavrel::ir {

enum class MotionKind : std::uint8_t { ZoomAndHighlight, PanAndZoom, CalloutArrow, CameraOverview };

struct MotionOverride {
  MotionKind kind = MotionKind::ZoomAndHighlight;
  std::optional<tvrl_binder::model::HighlightStyle> highlight;
  bool operator==(const MotionOverride&) const = default;
};

// Keys kind, then highlight when set.
Json to_json(const MotionOverride& m);

struct PlanOverride {
  tvrl_binder::model::SlidePlan plan;
  // The compiled plan's source_hash when the override was stored.
  std::optional<std::string> base_hash;
  bool operator==(const PlanOverride&) const = default;
};

using MotionOverrides = std::map<std::uint32_t, MotionOverride>;
using PlanOverrides = std::map<std::uint32_t, PlanOverride>;

struct Applied {
  tvrl_binder::model::Storyboard storyboard;
  std::vector<Notice> notices;  // in slide order
};

// A copy of the storyboard with the overrides laid over it. A fresh plan
// override replaces the slide's plan (its motion is then not applied); a
// stale one is removed from `plans` with "notice.plan_stale", and one whose
// slide has no plan is removed silently. A motion with nothing to aim at
// gives "notice.motion_no_target". Never fails.
Applied apply_overrides(const tvrl_binder::model::Storyboard& storyboard,
                        const MotionOverrides& motions, PlanOverrides& plans);

}  // namespace tavrel::ir

namespace tvrl_binder {

template <>
struct EnumNames<tavrel::ir::MotionKind> {
  static constexpr std::array<std::string_view, 4> wire = {"zoom_and_highlight", "pan_and_zoom",
                                                           "callout_arrow", "camera_overview"};
  static constexpr std::array<std::string_view, 4> variant = {"ZoomAndHighlight", "PanAndZoom",
                                                              "CalloutArrow", "CameraOverview"};
};

}  // namespace tvrl_binder
