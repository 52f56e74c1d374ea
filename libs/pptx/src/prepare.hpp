// The copy of a deck the office converter reads. Internal to the render module.
#pragma once

#include <filesystem>
#include <optional>
#include <vector>

#include "tvrl_pptx/render.hpp"

namespace tvrl_pptx::render {

struct PreparedDeck {
  bool copied = false;                 // the copy was written; otherwise the deck is converted as it is
  std::optional<fs::path> fonts;       // the folder holding the deck's unpacked embedded fonts
  std::vector<RenderWarning> warnings; // embedded fonts that cannot be used
};

// Unpacks the deck's embedded fonts into fonts_dir (created when there is one)
// and writes the copy when a slide, layout or master reads otherwise for the
// converter (converter_xml).
Result<PreparedDeck> prepare_deck(const fs::path& deck, const fs::path& copy, const fs::path& fonts_dir);

}  // namespace tvrl_pptx::render
