// Slide audio files: 16-bit mono PCM WAV with the canonical 44-byte header.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace tvrl_tts::wav {

// The complete file for the samples at the given rate. Each sample is clamped
// to -1..1, scaled by 32767 in single precision and rounded half away from
// zero; NaN becomes 0. Never fails; the 32-bit size fields hold at most
// 2147483629 samples, which the caller stays below.
std::string encode(std::span<const float> samples, std::uint32_t rate);

// The canonical header's length: what `header_fits` reads.
inline constexpr std::size_t kHeaderBytes = 44;

// Whether `head` (the file's first bytes, at least 44) and the file's size
// describe a whole file of this kind: "RIFF" with the size less 8, "WAVE", a
// 16-byte PCM "fmt " chunk whose byte rate and block align follow from its
// channels, rate and whole-byte sample size, and a "data" chunk of the
// remaining bytes in whole frames. A short, truncated or padded file does not fit.
bool header_fits(std::string_view head, std::uint64_t file_size);

// header_fits over the whole file's bytes.
inline bool intact(std::string_view bytes) { return header_fits(bytes, bytes.size()); }

}  // namespace tvrl_tts::wav
