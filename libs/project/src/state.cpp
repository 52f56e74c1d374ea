#include "tvrl_project/state.hpp"

#include <string>

namespace tvrl_project::state {

namespace {

constexpr std::array<std::string_view, kStateCount> kNames = {
    "created", "importing",      "analyzing", "scripting", "storyboarding", "voicing",
    "timeline_ready", "rendering", "done",     "failed",    "cancelled",
};

constexpr std::array<std::uint16_t, kStateCount> kMasks = {
    0x602,  // created -> importing, failed, cancelled
    0x604,  // importing -> analyzing, failed, cancelled
    0x608,  // analyzing -> scripting, failed, cancelled
    0x610,  // scripting -> storyboarding, failed, cancelled
    0x720,  // storyboarding -> voicing, done, failed, cancelled
    0x640,  // voicing -> timeline_ready, failed, cancelled
    0x690,  // timeline_ready -> storyboarding, rendering, failed, cancelled
    0x700,  // rendering -> done, failed, cancelled
    0x690,  // done -> storyboarding, rendering, failed, cancelled
    0x0FF,  // failed -> created ... rendering
    0x0FF,  // cancelled -> created ... rendering
};

}  // namespace

std::string_view name(ProjectState s) { return kNames[static_cast<std::size_t>(s)]; }

std::optional<ProjectState> from_name(std::string_view n) {
  for (std::size_t i = 0; i < kNames.size(); ++i) {
    if (kNames[i] == n) return static_cast<ProjectState>(i);
  }
  return std::nullopt;
}

std::uint16_t allowed_mask(ProjectState from) { return kMasks[static_cast<std::size_t>(from)]; }

tvrl_base::Result<ProjectState, error::ProjectError> transition(ProjectState from, ProjectState to) {
  const auto bit = static_cast<unsigned>(to);
  if ((allowed_mask(from) >> bit) & 1U) return to;
  return tvrl_base::err(error::ProjectError::illegal_transition(std::string(name(from)),
                                                                std::string(name(to))));
}

}  // namespace tvrl_project::state
