/*
 * Builds PNG, MP4, WAV and JPEG bytes in memory and returns them as strings. The PNG makers fill
 * 1080 raw rows and end in rows_png, which deflates them and wraps them in checksummed chunks. The
 * MP4 maker nests length-prefixed boxes from the inside out, since a box's size is known only once
 * its payload exists. Strings serve as byte buffers, so literals with zero bytes carry an explicit
 * length. Only label_jpeg keeps state between calls, a cache under a mutex.
 */
#include "support/media.hpp"

#include <turbojpeg.h>
#include <zlib.h>
#include <algorithm>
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

// Lowest byte first, as WAV stores its numbers: le(24000, 4) gives C0 5D 00 00.
std::string le(std::uint32_t v, int bytes) {
  std::string out;
  for (int i = 0; i < bytes; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
  return out;
}

std::string chunk(const std::string& type, const std::string& data) {
  // The CRC covers the type and the data but not the length, and the length counts the data alone,
  // so IEND has length 0 and still a CRC.
  const std::string body = type + data;
  const auto crc = static_cast<std::uint32_t>(
      ::crc32(0, reinterpret_cast<const Bytef*>(body.data()), static_cast<uInt>(body.size())));
  return be32(static_cast<std::uint32_t>(data.size())) + body + be32(crc);
}

// A 1920x1080 RGB PNG of these 1080 rows (a filter byte and 1920 pixels each).
std::string rows_png(const std::string& raw) {
  // packed_size goes in as the buffer's capacity (zlib's worst case) and comes back as the bytes
  // used, hence the resize after the call.
  uLongf packed_size = ::compressBound(static_cast<uLong>(raw.size()));
  std::string packed(packed_size, '\0');
  ::compress2(reinterpret_cast<Bytef*>(packed.data()), &packed_size, reinterpret_cast<const Bytef*>(raw.data()),
              static_cast<uLong>(raw.size()), 1);
  packed.resize(packed_size);
  const std::string header = be32(1920) + be32(1080) + std::string("\x08\x02\x00\x00\x00", 5);
  return std::string("\x89PNG\r\n\x1a\n", 8) + chunk("IHDR", header) + chunk("IDAT", packed) + chunk("IEND", "");
}

// A 1920x1080 RGB PNG of one row (a filter byte and 1920 pixels) repeated.
std::string rgb_png(const std::string& row) {
  std::string raw;
  for (int y = 0; y < 1080; ++y) raw += row;
  return rows_png(raw);
}

}  // namespace

std::string solid_png(unsigned char level) {
  // Filter byte 0 means "no filter", so the pixel bytes stand for themselves.
  return rgb_png(std::string(1, '\0') + std::string(1920 * 3, static_cast<char>(level)));
}

std::string bands_png(const std::vector<std::uint32_t>& colours) {
  std::string row(1, '\0');
  for (std::size_t x = 0; x < 1920; ++x) {
    // Scales x to a band index, rounding down: with 3 colours, x = 639 gives 0 and x = 640 gives
    // 1. The list must hold at least one colour.
    const std::uint32_t c = colours[x * colours.size() / 1920];
    for (int shift : {16, 8, 0}) row.push_back(static_cast<char>((c >> shift) & 0xFF));
  }
  return rgb_png(row);
}

std::string fills_png(std::uint32_t background, const std::vector<Fill>& fills) {
  constexpr int kRow = 1 + 1920 * 3;
  // The zero fill also sets every row's filter byte to 0; paint never touches those.
  std::string raw(static_cast<std::size_t>(kRow) * 1080, '\0');
  auto paint = [&](int x0, int y0, int x1, int y1, std::uint32_t c) {
    // Clamping cuts off what lies outside the image: x = -10 with w = 30 paints columns 0 to 19.
    for (int y = std::max(y0, 0); y < std::min(y1, 1080); ++y) {
      for (int x = std::max(x0, 0); x < std::min(x1, 1920); ++x) {
        // The + 1 steps over the row's filter byte: pixel (2, 1) starts at 5761 + 1 + 6 = 5768.
        const std::size_t at = static_cast<std::size_t>(y) * kRow + 1 + static_cast<std::size_t>(x) * 3;
        raw[at] = static_cast<char>((c >> 16) & 0xFF);
        raw[at + 1] = static_cast<char>((c >> 8) & 0xFF);
        raw[at + 2] = static_cast<char>(c & 0xFF);
      }
    }
  };
  paint(0, 0, 1920, 1080, background);
  for (const Fill& f : fills) paint(f.x, f.y, f.x + f.w, f.y + f.h, f.colour);
  return rows_png(raw);
}

namespace {

std::string box(const std::string& type, const std::string& payload) {
  // A box's size counts its own 8 header bytes, so an empty payload gives 8.
  return be32(static_cast<std::uint32_t>(8 + payload.size())) + type + payload;
}

std::string be64(std::uint64_t v) {
  return be32(static_cast<std::uint32_t>(v >> 32)) + be32(static_cast<std::uint32_t>(v));
}

// `chunk` is the file offset of the track's single chunk and hides the PNG function of that name
// here. The narrow mdhd keeps only the low 32 bits of the duration.
std::string track(const char* handler, std::uint32_t timescale, std::uint64_t duration, bool wide,
                  std::uint32_t samples, std::uint32_t chunk) {
  const std::string mdhd =
      wide ? std::string("\x01\0\0\0", 4) + be64(0) + be64(0) + be32(timescale) + be64(duration) + be32(0)
           : std::string(4, '\0') + be32(0) + be32(0) + be32(timescale) +
                 be32(static_cast<std::uint32_t>(duration)) + be32(0);
  const std::string hdlr = std::string(8, '\0') + handler + std::string(12, '\0') + "media" + '\0';
  // A common sample size of 0 says that a table with one size per sample follows; each entry is 10
  // bytes.
  std::string sizes = std::string(4, '\0') + be32(0) + be32(samples);
  for (std::uint32_t i = 0; i < samples; ++i) sizes += be32(10);
  const std::string stbl = box("stsz", sizes) + box("stco", std::string(4, '\0') + be32(1) + be32(chunk));
  const std::string minf = box("stbl", stbl);
  return box("trak", box("mdia", box("mdhd", mdhd) + box("hdlr", hdlr) + box("minf", minf)));
}

}  // namespace

std::string small_mp4(const Mp4Layout& l) {
  const std::string ftyp = box("ftyp", std::string("isom") + be32(512) + "isommp41");
  // The sound track's 4 samples of 10 bytes, which come first in the media data; the video chunk
  // starts right after them.
  const std::uint32_t sound_bytes = 40;
  const auto moov = [&](std::uint32_t media) {
    return box("moov",
               box("mvhd", std::string(100, '\0')) + track("soun", 48000, 48000, false, 4, media) +
                   track("vide", l.timescale, l.duration, l.wide_mdhd, l.frames, media + sound_bytes));
  };
  const std::string data(sound_bytes + std::size_t{10} * l.frames, 'm');
  // A size field of 1 tells the reader that the real size follows the type in 64 bits, which makes
  // the header 16 bytes instead of 8.
  const std::string mdat =
      l.large_mdat ? be32(1) + "mdat" + be64(16 + data.size()) + data : box("mdat", data);
  const std::size_t head = mdat.size() - data.size();
  if (l.index_first) {
    // The index holds file offsets that depend on its own length. Offsets take 4 bytes whatever
    // their value, so a trial build with 0 has the final length.
    const std::size_t index = moov(0).size();
    return ftyp + moov(static_cast<std::uint32_t>(ftyp.size() + index + head)) + mdat;
  }
  // With the index last, the offsets need only what stands before the media: 24 bytes of ftyp and
  // an 8-byte mdat header put sound at 32 and video at 72.
  return ftyp + mdat + moov(static_cast<std::uint32_t>(ftyp.size() + head));
}

std::string tone_wav(std::uint32_t ms, double hz) {
  // 24 samples per millisecond at 24000 Hz: 1000 ms gives 24000 samples, or 48000 bytes.
  const std::uint32_t samples = ms * 24;
  std::string data;
  data.reserve(samples * 2);
  for (std::uint32_t i = 0; i < samples; ++i) {
    // An amplitude of 0.3 peaks near 9830, well inside the 16-bit range.
    const double v = 0.3 * std::sin(2.0 * 3.141592653589793 * hz * i / 24000.0);
    const auto s = static_cast<std::int16_t>(std::lround(v * 32767.0));
    data += le(static_cast<std::uint16_t>(s), 2);
  }
  // The RIFF size leaves out its own tag and size field, so it is the 44 header bytes less 8, plus
  // the data. The byte rate 48000 is 24000 samples of 2 bytes.
  return "RIFF" + le(36 + static_cast<std::uint32_t>(data.size()), 4) + "WAVE" + "fmt " + le(16, 4) + le(1, 2) +
         le(1, 2) + le(24000, 4) + le(48000, 4) + le(2, 2) + le(16, 2) + "data" +
         le(static_cast<std::uint32_t>(data.size()), 4) + data;
}

std::string rgb_jpeg(const std::string& rgb, int width, int height, int subsamp, int quality) {
  tjhandle handle = tjInitCompress();
  if (handle == nullptr) return {};
  // A null buffer makes TurboJPEG allocate the output, so it must be copied out before tjFree
  // releases it.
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
  // Held through the encoding too, so two threads asking for one new label do not both make it;
  // other callers wait meanwhile.
  std::lock_guard<std::mutex> lock(mu);
  if (const auto it = made.find(label); it != made.end()) return it->second;
  // The hash's low 24 bits become the colour, lowest byte as red. Labels that share those bits get
  // the same picture.
  const std::size_t h = std::hash<std::string>{}(label);
  std::string rgb;
  rgb.reserve(std::size_t{1920} * 1080 * 3);
  for (int i = 0; i < 1920 * 1080; ++i) {
    for (int c = 0; c < 3; ++c) rgb.push_back(static_cast<char>((h >> (8 * c)) & 0xFF));
  }
  return made.emplace(label, rgb_jpeg(rgb, 1920, 1080, TJSAMP_420)).first->second;
}

}  // namespace tvrl_renderd::testing
