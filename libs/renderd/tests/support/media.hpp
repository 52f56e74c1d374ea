// Test media made in code: solid slide images, JPEG frames and tone WAVs.
#pragma once

#include <cstdint>
#include <string>

namespace tvrl_renderd::testing {

// A 1920x1080 RGB PNG of one grey level.
std::string solid_png(unsigned char level);

// A JPEG of packed RGB pixels (width * height * 3 bytes) with this chroma
// subsampling (TurboJPEG's TJSAMP_*); empty when it cannot be made.
std::string rgb_jpeg(const std::string& rgb, int width, int height, int subsamp, int quality = 95);

// A 1920x1080 JPEG (a frame's size) of one colour taken from the label, so
// that labels give different pictures.
std::string label_jpeg(const std::string& label);

// 24000 Hz mono 16-bit PCM: a sine tone of the given length.
std::string tone_wav(std::uint32_t ms, double hz = 440.0);

}  // namespace tvrl_renderd::testing
