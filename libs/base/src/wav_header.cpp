/*
 * Accepts a WAV header only in one fixed layout, a 16-byte fmt chunk with format 1 followed at
 * once by the data chunk, whose sizes agree with the file size. The length test comes first
 * because le reads without a bounds check.
 */
#include "tvrl_base/wav_header.hpp"

namespace tvrl_base::wav {
namespace {

std::uint32_t le(std::string_view b, std::size_t at, std::size_t bytes) {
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
  if (le(head, 4, 4) != file_size - 8 || le(head, 40, 4) != file_size - kHeaderBytes) return false;
  if (le(head, 16, 4) != 16 || le(head, 20, 2) != 1) return false;
  const std::uint32_t channels = le(head, 22, 2);
  const std::uint32_t rate = le(head, 24, 4);
  const std::uint32_t bits = le(head, 34, 2);
  if (channels == 0 || rate == 0 || bits == 0 || bits % 8 != 0) return false;
  const std::uint64_t align = std::uint64_t{channels} * (bits / 8);
  // 2 channels of 16 bits at 48000 Hz need align 4 and byte rate 192000. The 64-bit product cannot
  // wrap into a false match.
  if (le(head, 32, 2) != align || le(head, 28, 4) != std::uint64_t{rate} * align) return false;
  return (file_size - kHeaderBytes) % align == 0;
}

}  // namespace tvrl_base::wav
