// The font set the office converter sees, as fontconfig configuration.
// Internal to the render module.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

namespace tvrl_pptx::render {

// The configuration file fontconfig would load for this process (FONTCONFIG_FILE
// or the built-in default), absolute; none when there is no such file.
std::optional<std::filesystem::path> system_fonts_config();

// fontconfig text: the cache folder when given, the system configuration
// (system_config) when given, the fonts folder when given, then aliases that
// give Office faces without a free clone their metric-compatible or nearest
// installed face. Paths are written as UTF-8 (U+FFFD for other bytes), escaped.
// The deck's own fonts (deck_fonts) come after the fonts folder.
std::string fonts_conf_text(const std::optional<std::filesystem::path>& system_config,
                            const std::optional<std::filesystem::path>& fonts,
                            const std::optional<std::filesystem::path>& cache,
                            const std::optional<std::filesystem::path>& deck_fonts = std::nullopt);

}  // namespace tvrl_pptx::render
