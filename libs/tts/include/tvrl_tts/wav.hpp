// Slide audio files: 16-bit mono PCM WAV with the canonical 44-byte header
// (tvrl_base::wav::header_fits checks a stored one).
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace tvrl_tts::wav {

// The complete file for the samples at the given rate. Each sample is clamped
// to -1..1, scaled by 32767 in single precision and rounded half away from
// zero; NaN becomes 0. Never fails; the 32-bit size fields hold at most
// kMaxSamples samples, which the caller stays below.
std::string encode(std::span<const float> samples, std::uint32_t rate);

// The most samples one file can hold (its RIFF size field is 32 bits).
inline constexpr std::uint64_t kMaxSamples = 2147483629;

// The file of `count` zero samples (at most kMaxSamples), the same bytes
// encode gives for that many zeros, without building the samples first.
std::string silence(std::uint64_t count, std::uint32_t rate);

// A run of `count` zero samples placed before sample `at` of the input.
struct Gap {
  std::uint64_t at = 0;
  std::uint64_t count = 0;
};

// The file made by encode (16-bit mono, canonical header) with the gaps'
// silence inserted, in one allocation of the result's size. Gaps are taken in
// order; `at` beyond the end counts as the end and an `at` before an earlier
// one as that one's. The caller keeps the total within kMaxSamples.
std::string with_gaps(std::string_view file, std::span<const Gap> gaps);

}  // namespace tvrl_tts::wav
