// MP4 files made in code with the boxes a piece's index holds down to its
// sample description and sequence parameter set, no media.
#pragma once

#include <cstdint>
#include <string>

namespace tvrl_renderd::testing {

// An H.264 sequence parameter set NAL unit (baseline) of this picture size.
std::string sps_nal(std::uint32_t width, std::uint32_t height);

struct Mp4Index {
  std::uint32_t width = 1920;   // in the avc1 sample entry
  std::uint32_t height = 1080;
  std::uint32_t sps_width = 1920;  // what its SPS decodes to
  std::uint32_t sps_height = 1080;
  unsigned video_tracks = 1;
};
// ftyp, moov (its video tracks, each with an audio track's worth of other
// boxes beside) and an empty mdat.
std::string index_mp4(const Mp4Index& index = {});

}  // namespace tvrl_renderd::testing
