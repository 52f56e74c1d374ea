// Test media made in code: solid slide images, JPEG frames and tone WAVs.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace tvrl_renderd::testing {

// A 1920x1080 RGB PNG of one grey level.
std::string solid_png(unsigned char level);

// A 1920x1080 RGB PNG of vertical bands of equal width, one per colour
// (0xRRGGBB), from the left.
std::string bands_png(const std::vector<std::uint32_t>& colours);

// A rectangle of one colour (0xRRGGBB) in image pixels: [x, x + w) x [y, y + h).
struct Fill {
  int x = 0;
  int y = 0;
  int w = 0;
  int h = 0;
  std::uint32_t colour = 0;
};

// A 1920x1080 RGB PNG of one colour with these rectangles painted over it in order.
std::string fills_png(std::uint32_t background, const std::vector<Fill>& fills);

// A JPEG of packed RGB pixels (width * height * 3 bytes) with this chroma
// subsampling (TurboJPEG's TJSAMP_*); empty when it cannot be made.
std::string rgb_jpeg(const std::string& rgb, int width, int height, int subsamp, int quality = 95);

// A 1920x1080 JPEG (a frame's size) of one colour taken from the label, so
// that labels give different pictures.
std::string label_jpeg(const std::string& label);

// 24000 Hz mono 16-bit PCM: a sine tone of the given length.
std::string tone_wav(std::uint32_t ms, double hz = 440.0);

// The boxes of a small MP4 as ffmpeg lays one out: ftyp, the index (moov:
// a sound track, then a video track of `frames` samples lasting `duration`
// ticks of 1/timescale s, each track's one chunk in the media data) and the
// media data (mdat, ten bytes a frame), or the index last.
struct Mp4Layout {
  std::uint32_t frames = 5;
  std::uint32_t timescale = 15360;
  std::uint64_t duration = 2560;  // 5 frames at 30 fps
  bool index_first = true;
  bool wide_mdhd = false;   // a version 1 mdhd (64-bit times)
  bool large_mdat = false;  // the mdat's size in 64 bits
};
std::string small_mp4(const Mp4Layout& layout = {});

}  // namespace tvrl_renderd::testing
