/*
 * Turns JPEG bytes into packed limited-range 4:2:0 pictures. Both entry points pass through
 * read_header first, which refuses the layouts and sizes the conversion cannot take. Decoding then
 * unpacks the JPEG's own planes into buffers the decoder keeps, and carries each plane into the
 * caller's string through a lookup table that changes the range. Chroma goes one of three ways:
 * filled as neutral, mapped sample for sample, or averaged down. The tables are shared by all
 * decoders, while the plane buffers belong to one decoder and are overwritten by its next decode.
 */
#include "jpeg_frames.hpp"

#include <turbojpeg.h>
#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <string>

namespace tvrl_renderd::jpeg {

using tvrl_base::err;

namespace {

// Full range (0-255) to limited range (luma 16-235, chroma 16-240 about 128).
struct RangeTables {
  std::array<std::uint8_t, 256> luma{};
  std::array<std::uint8_t, 256> chroma{};
};

// Built on the first call; a function-local static is initialised once even when several threads
// arrive together, and is only read afterwards.
const RangeTables& range_tables() {
  static const RangeTables tables = [] {
    RangeTables t;
    for (int v = 0; v < 256; ++v) {
      // Luma 0 becomes 16, 255 becomes 235, and 128 becomes 16 + round(109.93) = 126.
      t.luma[v] = static_cast<std::uint8_t>(16 + std::lround(v * 219.0 / 255.0));
      // Scaled about 128, so neutral stays exactly neutral: 0 gives 128 - 112 = 16 and 255 gives
      // 128 + 112 = 240.
      t.chroma[v] = static_cast<std::uint8_t>(128 + std::lround((v - 128) * 224.0 / 255.0));
    }
    return t;
  }();
  return tables;
}

constexpr int kMaxSide = 8192;

struct Header {
  int width = 0;
  int height = 0;
  int subsamp = 0;
};

const unsigned char* bytes_of(std::string_view jpeg) {
  return reinterpret_cast<const unsigned char*>(jpeg.data());
}

std::uint8_t* bytes_of(std::string& s) { return reinterpret_cast<std::uint8_t*>(s.data()); }

// A decoder that failed to initialise is reported here, on its first use, since the constructor
// has no way to return an error.
Result<Header, std::string> read_header(void* handle, std::string_view jpeg) {
  if (handle == nullptr) return err(std::string("the JPEG decoder could not start"));
  Header h;
  int colorspace = 0;
  if (tjDecompressHeader3(handle, bytes_of(jpeg), static_cast<unsigned long>(jpeg.size()), &h.width,
                          &h.height, &h.subsamp, &colorspace) != 0) {
    return err(std::string(tjGetErrorStr2(handle)));
  }
  if (colorspace != TJCS_YCbCr && colorspace != TJCS_GRAY) {
    return err(std::string("a JPEG in neither YCbCr nor greyscale"));
  }
  // The subsampling later indexes the library's MCU tables, so a value outside them must stop
  // here.
  if (h.subsamp < 0 || h.subsamp >= TJ_NUMSAMP || h.width <= 0 || h.height <= 0) {
    return err(std::string("a JPEG of unknown layout"));
  }
  // A frame file may come with a project from elsewhere: its header sizes nothing beyond a frame.
  if (h.width > kMaxSide || h.height > kMaxSide) {
    return err("a JPEG of " + std::to_string(h.width) + "x" + std::to_string(h.height) + ", larger than " +
               std::to_string(kMaxSide) + "x" + std::to_string(kMaxSide));
  }
  return h;
}

// Each row of a plane through the table.
void map_plane(const std::uint8_t* src, int src_stride, std::uint8_t* dst, int width, int height,
               const std::array<std::uint8_t, 256>& table) {
  for (int y = 0; y < height; ++y) {
    const std::uint8_t* in = src + static_cast<std::size_t>(y) * src_stride;
    std::uint8_t* out = dst + static_cast<std::size_t>(y) * width;
    for (int x = 0; x < width; ++x) out[x] = table[in[x]];
  }
}

// A chroma plane of another subsampling (h_factor x v_factor luma pixels a
// sample) as 4:2:0: each sample the mean of those under its 2x2 luma pixels.
void to_420(const std::uint8_t* src, int src_stride, int h_factor, int v_factor, int width, int height,
            std::uint8_t* dst, const std::array<std::uint8_t, 256>& table) {
  const int cw = (width + 1) / 2;
  const int ch = (height + 1) / 2;
  for (int cy = 0; cy < ch; ++cy) {
    const int y0 = std::min(2 * cy, height - 1) / v_factor;
    const int y1 = std::min(2 * cy + 1, height - 1) / v_factor;
    const std::uint8_t* row0 = src + static_cast<std::size_t>(y0) * src_stride;
    // Clamping repeats the last row or column of an odd size. In 4:4:4 with width 5, cx = 2 reads
    // columns 4 and 4. In 4:2:2 (factors 2 and 1), cx = 1 reads column 1 twice in each of two
    // rows, which is the mean of those rows.
    const std::uint8_t* row1 = src + static_cast<std::size_t>(y1) * src_stride;
    std::uint8_t* out = dst + static_cast<std::size_t>(cy) * cw;
    for (int cx = 0; cx < cw; ++cx) {
      const int x0 = std::min(2 * cx, width - 1) / h_factor;
      const int x1 = std::min(2 * cx + 1, width - 1) / h_factor;
      const int sum = row0[x0] + row0[x1] + row1[x0] + row1[x1];
      // Adding 2 rounds to the nearest; the largest sum, 1020, still gives index 255.
      out[cx] = table[(sum + 2) / 4];
    }
  }
}

}  // namespace

std::size_t picture_bytes(FrameSize size) {
  const std::size_t w = size.width;
  const std::size_t h = size.height;
  // A 5x3 picture takes 15 + 2 * 3 * 2 = 27 bytes.
  return w * h + 2 * ((w + 1) / 2) * ((h + 1) / 2);
}

Decoder::Decoder() : handle_(tjInitDecompress()) {}

Decoder::~Decoder() {
  if (handle_ != nullptr) tjDestroy(handle_);
}

Result<FrameSize, std::string> Decoder::size(std::string_view jpeg) {
  auto header = read_header(handle_, jpeg);
  if (!header) return err(std::move(header).error());
  return FrameSize{static_cast<std::uint32_t>(header->width), static_cast<std::uint32_t>(header->height)};
}

Result<FrameSize, std::string> Decoder::decode(std::string_view jpeg, std::string& picture) {
  auto header = read_header(handle_, jpeg);
  if (!header) return err(std::move(header).error());
  const int w = header->width;
  const int h = header->height;
  const int s = header->subsamp;
  const int components = s == TJSAMP_GRAY ? 1 : 3;
  unsigned char* planes[3] = {nullptr, nullptr, nullptr};
  int strides[3] = {0, 0, 0};
  for (int i = 0; i < components; ++i) {
    // The library may pad a plane: luma 5 wide in 4:2:0 has a stride of 6. The copies below
    // therefore step by the stride but take only the picture's width.
    strides[i] = tjPlaneWidth(i, w, s);
    const int rows = tjPlaneHeight(i, h, s);
    if (strides[i] <= 0 || rows <= 0) return err(std::string(tjGetErrorStr2(handle_)));
    planes_[i].resize(static_cast<std::size_t>(strides[i]) * static_cast<std::size_t>(rows));
    planes[i] = bytes_of(planes_[i]);
  }
  if (tjDecompressToYUVPlanes(handle_, bytes_of(jpeg), static_cast<unsigned long>(jpeg.size()), planes, w,
                              strides, h, 0) != 0) {
    return err(std::string(tjGetErrorStr2(handle_)));
  }
  const FrameSize size{static_cast<std::uint32_t>(w), static_cast<std::uint32_t>(h)};
  // The caller's string is touched only once the decode has succeeded, so a failure leaves it as
  // it was.
  picture.resize(picture_bytes(size));
  const RangeTables& tables = range_tables();
  std::uint8_t* luma = bytes_of(picture);
  map_plane(planes[0], strides[0], luma, w, h, tables.luma);
  const int cw = (w + 1) / 2;
  const int ch = (h + 1) / 2;
  std::uint8_t* chroma[2] = {luma + static_cast<std::size_t>(w) * h,
                             luma + static_cast<std::size_t>(w) * h + static_cast<std::size_t>(cw) * ch};
  for (int i = 0; i < 2; ++i) {
    if (s == TJSAMP_GRAY) {
      // 128 is neutral in both ranges, so no table is needed.
      std::memset(chroma[i], 128, static_cast<std::size_t>(cw) * ch);
    } else if (s == TJSAMP_420) {
      map_plane(planes[i + 1], strides[i + 1], chroma[i], cw, ch, tables.chroma);
    } else {
      // An MCU's size divided by 8 is the luma pixels per chroma sample: 4:1:1 has MCUs of 32x8,
      // giving factors 4 and 1.
      to_420(planes[i + 1], strides[i + 1], tjMCUWidth[s] / 8, tjMCUHeight[s] / 8, w, h, chroma[i],
             tables.chroma);
    }
  }
  return size;
}

}  // namespace tvrl_renderd::jpeg
