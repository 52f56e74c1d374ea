// Capture JPEGs decoded to the piece encoder's own picture format: planar
// YUV 4:2:0 (yuv420p) in limited range, so ffmpeg reads raw pictures and
// converts nothing.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "tvrl_base/result.hpp"
#include "tvrl_renderd/ffmpeg.hpp"

namespace tvrl_renderd::jpeg {

using ffmpeg::FrameSize;
using tvrl_base::Result;

// Bytes of a yuv420p picture: the luma plane, then the two chroma planes of
// half the width and height, rounded up; rows are packed.
std::size_t picture_bytes(FrameSize size);

// One decoder reused frame after frame. Not thread-safe.
class Decoder {
 public:
  Decoder();
  ~Decoder();
  Decoder(const Decoder&) = delete;
  Decoder& operator=(const Decoder&) = delete;

  // The picture's size from the JPEG's header; the decoder's text when it is
  // not a JPEG of YCbCr or greyscale.
  Result<FrameSize, std::string> size(std::string_view jpeg);
  // The whole JPEG into `picture`, resized to picture_bytes: full-range
  // YCbCr scaled to limited range as ffmpeg does it, chroma of any other
  // subsampling averaged to 4:2:0, greyscale given neutral chroma. Fails
  // with the decoder's text for bytes that do not decode cleanly (a warning
  // such as a truncated file counts as a failure).
  Result<FrameSize, std::string> decode(std::string_view jpeg, std::string& picture);

 private:
  void* handle_;           // tjhandle
  std::string planes_[3];  // the JPEG's own planes, before conversion
};

}  // namespace tvrl_renderd::jpeg
