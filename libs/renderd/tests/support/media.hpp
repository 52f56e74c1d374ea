// Test media made in code: solid slide images and tone WAVs.
#pragma once

#include <cstdint>
#include <string>

namespace tvrl_renderd::testing {

// A 1920x1080 RGB PNG of one grey level.
std::string solid_png(unsigned char level);

// 24000 Hz mono 16-bit PCM: a sine tone of the given length.
std::string tone_wav(std::uint32_t ms, double hz = 440.0);

}  // namespace tvrl_renderd::testing
