#include "support/media.hpp"

#include <turbojpeg.h>
#include <zlib.h>
#include <cmath>
#include <functional>
#include <map>
#include <mutex>

namespace tvrl_renderd::testing {

namespace {

std::string be32(std::uint32_t v) {
  return std::string{static_cast<char>(v >> 24), static_cast<char>(v >> 16), static_cast<char>(v >> 8),
                     static_cast<char>(v)};
}

std::string le(std::uint32_t v, int bytes) {
  std::string out;
  for (int i = 0; i < bytes; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
  return out;
}

std::string chunk(const std::string& type, const std::string& data) {
  const std::string body = type + data;
  const auto crc = static_cast<std::uint32_t>(
      ::crc32(0, reinterpret_cast<const Bytef*>(body.data()), static_cast<uInt>(body.size())));
  return be32(static_cast<std::uint32_t>(data.size())) + body + be32(crc);
}

}  // namespace

std::string solid_png(unsigned char level) {
  std::string raw;
  const std::string row = std::string(1, '\0') + std::string(1920 * 3, static_cast<char>(level));
  for (int y = 0; y < 1080; ++y) raw += row;
  uLongf packed_size = ::compressBound(static_cast<uLong>(raw.size()));
  std::string packed(packed_size, '\0');
  ::compress2(reinterpret_cast<Bytef*>(packed.data()), &packed_size, reinterpret_cast<const Bytef*>(raw.data()),
              static_cast<uLong>(raw.size()), 1);
  packed.resize(packed_size);
  const std::string header = be32(1920) + be32(1080) + std::string("\x08\x02\x00\x00\x00", 5);
  return std::string("\x89PNG\r\n\x1a\n", 8) + chunk("IHDR", header) + chunk("IDAT", packed) + chunk("IEND", "");
}

std::string tone_wav(std::uint32_t ms, double hz) {
  const std::uint32_t samples = ms * 24;
  std::string data;
  data.reserve(samples * 2);
  for (std::uint32_t i = 0; i < samples; ++i) {
    const double v = 0.3 * std::sin(2.0 * 3.141592653589793 * hz * i / 24000.0);
    const auto s = static_cast<std::int16_t>(std::lround(v * 32767.0));
    data += le(static_cast<std::uint16_t>(s), 2);
  }
  return "RIFF" + le(36 + static_cast<std::uint32_t>(data.size()), 4) + "WAVE" + "fmt " + le(16, 4) + le(1, 2) +
         le(1, 2) + le(24000, 4) + le(48000, 4) + le(2, 2) + le(16, 2) + "data" +
         le(static_cast<std::uint32_t>(data.size()), 4) + data;
}

std::string rgb_jpeg(const std::string& rgb, int width, int height, int subsamp, int quality) {
  tjhandle handle = tjInitCompress();
  if (handle == nullptr) return {};
  unsigned char* out = nullptr;
  unsigned long size = 0;
  const int made = tjCompress2(handle, reinterpret_cast<const unsigned char*>(rgb.data()), width, 0, height,
                               TJPF_RGB, &out, &size, subsamp, quality, 0);
  std::string jpeg = made == 0 ? std::string(reinterpret_cast<const char*>(out), size) : std::string();
  tjFree(out);
  tjDestroy(handle);
  return jpeg;
}

std::string label_jpeg(const std::string& label) {
  // Made once per label: tests ask for the same labels again and again.
  static std::mutex mu;
  static std::map<std::string, std::string> made;
  std::lock_guard<std::mutex> lock(mu);
  if (const auto it = made.find(label); it != made.end()) return it->second;
  const std::size_t h = std::hash<std::string>{}(label);
  std::string rgb;
  rgb.reserve(std::size_t{1920} * 1080 * 3);
  for (int i = 0; i < 1920 * 1080; ++i) {
    for (int c = 0; c < 3; ++c) rgb.push_back(static_cast<char>((h >> (8 * c)) & 0xFF));
  }
  return made.emplace(label, rgb_jpeg(rgb, 1920, 1080, TJSAMP_420)).first->second;
}

}  // namespace tvrl_renderd::testing
