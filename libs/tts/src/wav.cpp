/*
 * Builds mono 16-bit PCM WAV files in memory behind a fixed 44-byte header. The public functions
 * size the string first and then write through a moving pointer; the put_ helpers return the
 * position after what they wrote and check no bounds. with_gaps takes a file of this same layout
 * and rebuilds it with silence inserted.
 */
#include "tvrl_tts/wav.hpp"

#include <algorithm>
#include <cmath>

namespace tvrl_tts::wav {
namespace {

char* put_u32(char* p, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) *p++ = static_cast<char>((v >> (8 * i)) & 0xFF);
  return p;
}

char* put_u16(char* p, std::uint16_t v) {
  *p++ = static_cast<char>(v & 0xFF);
  *p++ = static_cast<char>(v >> 8);
  return p;
}

// The array type asks for a four-letter literal, whose closing zero is not written.
char* put_text(char* p, const char (&text)[5]) {
  for (int i = 0; i < 4; ++i) *p++ = text[i];
  return p;
}

std::int16_t to_pcm(float x) {
  // NaN would pass both clamps, and converting it to an integer is undefined, so it becomes
  // silence here.
  if (std::isnan(x)) return 0;
  if (x < -1.0f) x = -1.0f;
  if (x > 1.0f) x = 1.0f;
  // Full scale is symmetric: -1.0 gives -32767, and -32768 is not produced.
  return static_cast<std::int16_t>(std::round(x * 32767.0f));
}

char* put_header(char* p, std::uint32_t data_bytes, std::uint32_t rate) {
  p = put_text(p, "RIFF");
  // Counts the bytes after this field: the 44 of the header less the first 8, plus the data.
  p = put_u32(p, 36 + data_bytes);
  p = put_text(p, "WAVE");
  p = put_text(p, "fmt ");
  p = put_u32(p, 16);
  p = put_u16(p, 1);  // PCM
  p = put_u16(p, 1);  // mono
  p = put_u32(p, rate);
  p = put_u32(p, rate * 2);
  p = put_u16(p, 2);  // block align
  p = put_u16(p, 16);
  p = put_text(p, "data");
  return put_u32(p, data_bytes);
}

}  // namespace

std::string encode(std::span<const float> samples, std::uint32_t rate) {
  const auto data_bytes = static_cast<std::uint32_t>(samples.size() * 2);
  std::string out(44 + std::size_t{data_bytes}, '\0');
  char* p = put_header(out.data(), data_bytes, rate);
  for (float x : samples) p = put_u16(p, static_cast<std::uint16_t>(to_pcm(x)));
  return out;
}

std::string silence(std::uint64_t count, std::uint32_t rate) {
  if (count > kMaxSamples) count = kMaxSamples;
  const auto data_bytes = static_cast<std::uint32_t>(count * 2);
  std::string out(44 + std::size_t{data_bytes}, '\0');
  // Zero bytes are already silent samples, so the header is the one part left to write.
  put_header(out.data(), data_bytes, rate);
  return out;
}

std::string with_gaps(std::string_view file, std::span<const Gap> gaps) {
  constexpr std::size_t kHeader = 44;
  if (file.size() < kHeader) return std::string(file);
  const std::string_view data = file.substr(kHeader);
  const std::uint64_t samples = data.size() / 2;
  std::uint64_t added = 0;
  for (const Gap& g : gaps) added += g.count;
  std::uint64_t total = samples + added;
  if (total > kMaxSamples) total = kMaxSamples;
  // The rate sits at offset 24, where put_header places it.
  const std::uint32_t rate = static_cast<std::uint32_t>(static_cast<unsigned char>(file[24])) |
                             static_cast<std::uint32_t>(static_cast<unsigned char>(file[25])) << 8 |
                             static_cast<std::uint32_t>(static_cast<unsigned char>(file[26])) << 16 |
                             static_cast<std::uint32_t>(static_cast<unsigned char>(file[27])) << 24;
  const auto data_bytes = static_cast<std::uint32_t>(total * 2);
  std::string out(kHeader + std::size_t{data_bytes}, '\0');
  char* p = put_header(out.data(), data_bytes, rate);
  char* const end = out.data() + out.size();
  std::uint64_t from = 0;  // next input sample to copy
  auto copy_to = [&](std::uint64_t to) {
    // Once the output is full the minimum is 0, so the rest of the input is dropped.
    const std::size_t bytes = std::min<std::size_t>((to - from) * 2, static_cast<std::size_t>(end - p));
    std::copy_n(data.data() + from * 2, bytes, p);
    p += bytes;
    from = to;
  };
  for (const Gap& g : gaps) {
    // Positions count input samples. With 10 samples, a gap of 2 at 4 and one of 3 at 6, the
    // output is 4 samples, 2 zeros, 2 samples, 3 zeros and the last 4. A position before from
    // moves up to it, and one past the end moves back to the end.
    copy_to(std::clamp(g.at, from, samples));
    const std::size_t bytes = std::min<std::size_t>(g.count * 2, static_cast<std::size_t>(end - p));
    p += bytes;  // already zero
  }
  copy_to(samples);
  return out;
}

}  // namespace tvrl_tts::wav
