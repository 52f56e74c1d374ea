/*
 * Checks the WAV encoder by reading its output back byte by byte, so a change in header layout,
 * rounding or gap handling shows up as a wrong field or sample. Two small readers pull
 * little-endian numbers out of the encoded string for comparison with expected values. Other tests
 * hold encode, silence and with_gaps against each other and against the stored-audio check in
 * tvrl_base.
 */
#include "tvrl_tts/wav.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <vector>

#include "tvrl_base/wav_header.hpp"

namespace tvrl_tts::wav {
namespace {

// Lowest byte first, as RIFF stores numbers. The cast to unsigned char keeps a byte of 0x80 or
// more from being sign-extended over the higher bits.
std::uint32_t u32_at(const std::string& b, std::size_t at) {
  std::uint32_t v = 0;
  for (std::size_t i = 0; i < 4; ++i) v |= std::uint32_t{static_cast<unsigned char>(b[at + i])} << (8 * i);
  return v;
}

// Samples follow the 44-byte header, two bytes each, low byte first: sample 3 lies at bytes 50 and
// 51.
std::int16_t sample_at(const std::string& b, std::size_t i) {
  const std::size_t at = 44 + 2 * i;
  return static_cast<std::int16_t>(static_cast<unsigned char>(b[at]) |
                                   (static_cast<unsigned char>(b[at + 1]) << 8));
}

TEST(Wav, HeaderAndSamples) {
  struct Case {
    const char* name;
    std::vector<float> samples;
    std::vector<std::int16_t> pcm;
  };
  const float nan = std::nanf("");
  // Full scale is 32767 on both sides, so -1.0 gives -32767, not -32768. 0.5 * 32767 = 16383.5
  // rounds away from zero, larger values are clamped and NaN becomes 0.
  const Case cases[] = {
      {"empty", {}, {}},
      {"limits and rounding", {1.0f, -1.0f, 0.5f, 1.7f, nan, -0.5f}, {32767, -32767, 16384, 32767, 0, -16384}},
      {"clamp below and tiny", {-3.0f, 1e-6f, -1e-6f, 0.0f, -0.0f}, {-32767, 0, 0, 0, 0}},
      {"infinities", {INFINITY, -INFINITY}, {32767, -32767}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string b = encode(c.samples, 24000);
    ASSERT_EQ(b.size(), 44 + 2 * c.samples.size());
    EXPECT_EQ(b.substr(0, 4), "RIFF");
    EXPECT_EQ(u32_at(b, 4), 36 + 2 * c.samples.size());
    EXPECT_EQ(b.substr(8, 8), "WAVEfmt ");
    EXPECT_EQ(u32_at(b, 16), 16u);
    EXPECT_EQ(u32_at(b, 20), 0x00010001u);  // PCM, mono
    EXPECT_EQ(u32_at(b, 24), 24000u);
    EXPECT_EQ(u32_at(b, 28), 48000u);
    EXPECT_EQ(u32_at(b, 32), 0x00100002u);  // block align 2, 16 bits
    EXPECT_EQ(b.substr(36, 4), "data");
    EXPECT_EQ(u32_at(b, 40), 2 * c.samples.size());
    for (std::size_t i = 0; i < c.pcm.size(); ++i) EXPECT_EQ(sample_at(b, i), c.pcm[i]) << "sample " << i;
  }
}

TEST(Wav, OneSecondAndOtherRates) {
  const std::vector<float> second(24000, 0.25f);
  const std::string b = encode(second, 24000);
  EXPECT_EQ(b.size(), 48044u);
  EXPECT_EQ(u32_at(b, 28), 48000u);
  EXPECT_EQ(sample_at(b, 23999), 8192);  // 8191.75 rounds up

  const std::string other = encode(second, 44100);
  EXPECT_EQ(u32_at(other, 24), 44100u);
  EXPECT_EQ(u32_at(other, 28), 88200u);
}

TEST(Wav, EncodedFilesFitTheStoredAudioCheck) {
  for (std::size_t n : {0u, 1u, 24000u}) {
    SCOPED_TRACE(n);
    const std::string b = encode(std::vector<float>(n, 0.5f), 24000);
    EXPECT_TRUE(tvrl_base::wav::intact(b));
    // One byte short must be refused, even without samples, where the cut falls in the header.
    EXPECT_FALSE(tvrl_base::wav::intact(b.substr(0, b.size() - 1)));
  }
}

TEST(Wav, SilenceIsTheEncodingOfZeros) {
  for (std::size_t n : {0u, 1u, 24000u}) {
    SCOPED_TRACE(n);
    EXPECT_EQ(silence(n, 24000), encode(std::vector<float>(n, 0.0f), 24000));
  }
}


TEST(Wav, GapsOfSilenceAreInsertedInPlace) {
  const std::vector<float> samples = {0.5f, -0.5f, 0.25f, 1.0f};
  const std::string file = encode(samples, 24000);
  // Gap positions count the original samples, so earlier insertions do not shift later ones: {2,
  // 2} still lands before 8192 after {0, 1}. A position past the end appends. One behind the point
  // already reached inserts there, which is why {1, 1} after {3, 1} ends up before 32767.
  struct Case {
    const char* name;
    std::vector<Gap> gaps;
    std::vector<std::int16_t> pcm;
  } cases[] = {
      {"none", {}, {16384, -16384, 8192, 32767}},
      {"start, middle and end", {{0, 1}, {2, 2}, {4, 1}}, {0, 16384, -16384, 0, 0, 8192, 32767, 0}},
      {"two at one place", {{1, 1}, {1, 1}}, {16384, 0, 0, -16384, 8192, 32767}},
      {"past the end, and before an earlier one", {{3, 1}, {1, 1}, {99, 2}},
       {16384, -16384, 8192, 0, 0, 32767, 0, 0}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string out = with_gaps(file, c.gaps);
    ASSERT_EQ(out.size(), 44 + 2 * c.pcm.size());
    EXPECT_TRUE(tvrl_base::wav::intact(out));
    EXPECT_EQ(out.substr(0, 4), "RIFF");
    EXPECT_EQ(u32_at(out, 24), 24000u);
    std::vector<std::int16_t> pcm;
    for (std::size_t i = 0; i < c.pcm.size(); ++i) pcm.push_back(sample_at(out, i));
    EXPECT_EQ(pcm, c.pcm);
  }
  // Silence alone is what silence() writes.
  EXPECT_EQ(with_gaps(encode({}, 24000), std::vector<Gap>{{0, 48000}}), silence(48000, 24000));
}

}  // namespace
}  // namespace tvrl_tts::wav
