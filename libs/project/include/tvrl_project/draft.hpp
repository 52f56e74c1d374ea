// The first narration script of a new project, written from the deck model alone:
// front matter per visible slide, a transition line and the slide's builds.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "tvrl_base/result.hpp"
#include "tvrl_binder/story.hpp"
#include "tvrl_pptx/geometry.hpp"
#include "tvrl_project/error.hpp"

namespace tvrl_project::draft {

tvrl_base::Result<std::string, error::ProjectError> initial_story(const tvrl_pptx::geometry::Deck& deck,
                                                                  tvrl_binder::story::Lang lang,
                                                                  tvrl_binder::story::VoiceStyle style);

// The text as one YAML scalar: plain where that reads back as the same text,
// else quoted. Failure: Hardware "story title scalar: ...".
tvrl_base::Result<std::string, error::ProjectError> yaml_scalar(std::string_view text);

// "left", "right", "up" or "down" for a deck's transition direction.
std::string_view native_direction(const std::optional<std::string>& dir);

}  // namespace tvrl_project::draft
