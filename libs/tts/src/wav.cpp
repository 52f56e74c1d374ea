#include "tvrl_tts/wav.hpp"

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

char* put_text(char* p, const char (&text)[5]) {
  for (int i = 0; i < 4; ++i) *p++ = text[i];
  return p;
}

std::int16_t to_pcm(float x) {
  if (std::isnan(x)) return 0;
  if (x < -1.0f) x = -1.0f;
  if (x > 1.0f) x = 1.0f;
  return static_cast<std::int16_t>(std::round(x * 32767.0f));
}

std::uint32_t get_le(std::string_view b, std::size_t at, std::size_t bytes) {
  std::uint32_t v = 0;
  for (std::size_t i = 0; i < bytes; ++i) {
    v |= static_cast<std::uint32_t>(static_cast<unsigned char>(b[at + i])) << (8 * i);
  }
  return v;
}

}  // namespace

bool header_fits(std::string_view head, std::uint64_t file_size) {
  if (head.size() < kHeaderBytes || file_size < kHeaderBytes) return false;
  if (head.substr(0, 4) != "RIFF" || head.substr(8, 8) != "WAVEfmt " || head.substr(36, 4) != "data") return false;
  if (get_le(head, 4, 4) != file_size - 8 || get_le(head, 40, 4) != file_size - kHeaderBytes) return false;
  if (get_le(head, 16, 4) != 16 || get_le(head, 20, 2) != 1) return false;
  const std::uint32_t channels = get_le(head, 22, 2);
  const std::uint32_t rate = get_le(head, 24, 4);
  const std::uint32_t bits = get_le(head, 34, 2);
  if (channels == 0 || rate == 0 || bits == 0 || bits % 8 != 0) return false;
  const std::uint64_t align = std::uint64_t{channels} * (bits / 8);
  if (get_le(head, 32, 2) != align || get_le(head, 28, 4) != std::uint64_t{rate} * align) return false;
  return (file_size - kHeaderBytes) % align == 0;
}

std::string encode(std::span<const float> samples, std::uint32_t rate) {
  const auto data_bytes = static_cast<std::uint32_t>(samples.size() * 2);
  std::string out(44 + std::size_t{data_bytes}, '\0');
  char* p = out.data();
  p = put_text(p, "RIFF");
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
  p = put_u32(p, data_bytes);
  for (float x : samples) p = put_u16(p, static_cast<std::uint16_t>(to_pcm(x)));
  return out;
}

}  // namespace tvrl_tts::wav
