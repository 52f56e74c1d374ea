// The eleven project phases and the moves allowed between them.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>

#include "tvrl_base/result.hpp"
#include "tvrl_project/error.hpp"

namespace tvrl_project::state {

enum class ProjectState : std::uint8_t {
  Created,
  Importing,
  Analyzing,
  Scripting,
  Storyboarding,
  Voicing,
  TimelineReady,
  Rendering,
  Done,
  Failed,
  Cancelled,
};

inline constexpr std::size_t kStateCount = 11;

// The JSON and journal name: "created", "timeline_ready", ...
std::string_view name(ProjectState s);
// Exact, case-sensitive name match.
std::optional<ProjectState> from_name(std::string_view name);

// Bit n set: the move to the phase at position n is allowed.
std::uint16_t allowed_mask(ProjectState from);

// The target when the table allows the move, else IllegalTransition.
tvrl_base::Result<ProjectState, error::ProjectError> transition(ProjectState from, ProjectState to);

}  // namespace tvrl_project::state
