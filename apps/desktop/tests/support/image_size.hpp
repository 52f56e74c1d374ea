// Pixel sizes read from image headers: a JPEG's frame header, a PNG's IHDR.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <utility>

namespace tavrel::testing {

// (width, height) from the first SOF0..SOF3 segment, or none.
inline std::optional<std::pair<std::uint32_t, std::uint32_t>> jpeg_size(std::string_view b) {
  const auto byte = [&](std::size_t i) { return static_cast<std::uint8_t>(b[i]); };
  if (b.size() < 4 || byte(0) != 0xFF || byte(1) != 0xD8) return std::nullopt;
  std::size_t i = 2;
  while (i + 9 < b.size()) {
    if (byte(i) != 0xFF) return std::nullopt;
    const std::uint8_t marker = byte(i + 1);
    const std::size_t length = (std::size_t{byte(i + 2)} << 8) | byte(i + 3);
    if (marker >= 0xC0 && marker <= 0xC3) {
      const std::uint32_t height = (std::uint32_t{byte(i + 5)} << 8) | byte(i + 6);
      const std::uint32_t width = (std::uint32_t{byte(i + 7)} << 8) | byte(i + 8);
      return std::make_pair(width, height);
    }
    i += 2 + length;
  }
  return std::nullopt;
}

// (width, height) of a PNG, or none.
inline std::optional<std::pair<std::uint32_t, std::uint32_t>> png_size(std::string_view b) {
  if (b.size() < 24 || b.substr(0, 8) != std::string_view("\x89PNG\r\n\x1a\n", 8) || b.substr(12, 4) != "IHDR") {
    return std::nullopt;
  }
  const auto be32 = [&](std::size_t i) {
    std::uint32_t v = 0;
    for (std::size_t k = 0; k < 4; ++k) v = (v << 8) | static_cast<std::uint8_t>(b[i + k]);
    return v;
  };
  return std::make_pair(be32(16), be32(20));
}

}  // namespace tavrel::testing
