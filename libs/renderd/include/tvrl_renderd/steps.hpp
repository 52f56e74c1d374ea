// Build steps of a slide: the sets of revealable elements it leaves out as its
// timeline plays, and whether the base image with the visible parts cut from
// the slide image shows such a set exactly.
#pragma once

#include <cstdint>
#include <vector>

#include "tvrl_base/json.hpp"
#include "tvrl_renderd/model.hpp"

namespace tvrl_renderd::steps {

// The elements left out at the slide's first frame, then after each reveal,
// build step or hide in the order they start; each set once, in order of
// first appearance, shape ids ascending; empty sets included. The renderer
// page's element rules: an element whose first event reveals it starts
// hidden, and an event that starts within the slide's entrance (its first
// `entrance_ms`: kIntroMs on the video's first slide, the second half of the
// transition into another; 0 for a cut) and not after the first word is in
// effect from the first frame. `timeline` is the slide's timeline as parsed;
// events it cannot read are skipped.
std::vector<std::vector<std::uint32_t>> hidden_sets(const std::vector<model::RenderAction>& actions,
                                                    const tvrl_base::json::Json& timeline,
                                                    std::uint32_t entrance_ms);

// The video's fade-in from black, as the renderer page plays it.
inline constexpr std::uint32_t kIntroMs = 300;

// The entrance of a slide: kIntroMs for the video's first, else the second
// half ("after_ms") of the timeline's transition, 0 without one.
std::uint32_t entry_ms(const tvrl_base::json::Json& timeline, bool first);

// True when a visible part's rectangle meets a hidden part's: the visible
// parts cut from the slide image would then carry some of a hidden element.
bool shows_hidden(const std::vector<model::RenderPart>& parts, const std::vector<std::uint32_t>& hidden);

}  // namespace tvrl_renderd::steps
