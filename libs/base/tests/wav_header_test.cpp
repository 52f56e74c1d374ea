/*
 * Builds small WAV files in memory, damages one field or length at a time or a matching set of
 * them, and checks whether the header still agrees with the size. intact gets the whole bytes,
 * header_fits only the header and a separately given size.
 */
#include "tvrl_base/wav_header.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

namespace tvrl_base::wav {
namespace {

// Writes little-endian, lowest byte first, into a copy, so the good file can be reused for every
// case.
std::string with_u32(std::string b, std::size_t at, std::uint32_t v) {
  for (std::size_t i = 0; i < 4; ++i) b[at + i] = static_cast<char>((v >> (8 * i)) & 0xFF);
  return b;
}

std::string with_u16(std::string b, std::size_t at, std::uint16_t v) {
  b[at] = static_cast<char>(v & 0xFF);
  b[at + 1] = static_cast<char>(v >> 8);
  return b;
}

// A canonical PCM file of `data` bytes of samples.
std::string file(std::uint32_t data, std::uint32_t rate = 24000, std::uint16_t channels = 1, std::uint16_t bits = 16) {
  std::string b = "RIFF....WAVEfmt ....................data....";
  // The RIFF size leaves out its own first 8 bytes: 480 bytes of samples make a 524-byte file and
  // a size of 516.
  b = with_u32(b, 4, 36 + data);
  b = with_u32(b, 16, 16);
  b = with_u16(b, 20, 1);
  b = with_u16(b, 22, channels);
  b = with_u32(b, 24, rate);
  // For the defaults this is 24000 * 1 * 2 = 48000 bytes per second.
  b = with_u32(b, 28, rate * channels * (bits / 8));
  b = with_u16(b, 32, static_cast<std::uint16_t>(channels * (bits / 8)));
  b = with_u16(b, 34, bits);
  b = with_u32(b, 40, data);
  return b + std::string(data, '\x11');
}

TEST(WavHeader, MustAgreeWithTheFileSize) {
  const std::string good = file(480);
  struct Case {
    const char* name;
    std::string bytes;
    bool fits;
  };
  // The cases with no rate or no channels also zero the fields derived from them, so a mismatch
  // between those fields cannot be the reason for refusal. Half a stereo frame has 6 data bytes
  // where a frame takes 4.
  const Case cases[] = {
      {"whole", good, true},
      {"no samples", file(0), true},
      {"stereo 24-bit at 44100 Hz", file(6 * 10, 44100, 2, 24), true},
      {"empty file", "", false},
      {"header cut short", good.substr(0, 40), false},
      {"header only", good.substr(0, kHeaderBytes), false},
      {"truncated samples", good.substr(0, good.size() - 100), false},
      {"odd byte lost", good.substr(0, good.size() - 1), false},
      {"bytes appended", good + std::string(10, '\0'), false},
      {"data size lies", with_u32(good, 40, 48000), false},
      {"riff size lies", with_u32(good, 4, 1), false},
      {"byte rate lies", with_u32(good, 28, 1), false},
      {"block align lies", with_u16(good, 32, 4), false},
      {"zero rate", with_u32(with_u32(good, 24, 0), 28, 0), false},
      {"bits not whole bytes", with_u16(with_u16(good, 34, 12), 32, 1), false},
      {"no channels", with_u16(with_u16(with_u32(good, 28, 0), 32, 0), 22, 0), false},
      {"half a stereo frame", file(6, 24000, 2, 16).substr(0, 44) + std::string(6, '\0'), false},
      {"not RIFF", "RIFX" + good.substr(4), false},
      {"not PCM", with_u16(good, 20, 3), false},
      {"text, not audio", std::string(good.size(), 'x'), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(intact(c.bytes), c.fits);
  }
  // The header alone decides, given the real size.
  EXPECT_TRUE(header_fits(good.substr(0, kHeaderBytes), good.size()));
  EXPECT_FALSE(header_fits(good.substr(0, kHeaderBytes), good.size() + 2));
  // Cut to 32 bits this size would equal the right one, so the comparison has to use all 64.
  EXPECT_FALSE(header_fits(good.substr(0, kHeaderBytes), (std::uint64_t{1} << 32) + good.size()));
}

}  // namespace
}  // namespace tvrl_base::wav
