// A written MP4's index read from its own boxes, so that a video ffmpeg
// reports as written (it exits 0 after a failed rewrite that moves the index
// to the front) is known complete before it replaces anything.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>

#include "tvrl_base/result.hpp"

namespace tvrl_renderd::mp4 {

using tvrl_base::Result;

// What the index says of the video track.
struct VideoTrack {
  std::uint64_t samples = 0;    // frames (stsz or stz2)
  std::uint32_t timescale = 0;  // ticks a second (mdhd)
  std::uint64_t duration = 0;   // in those ticks (mdhd)
};

// The video track of the regular file at path (a link is not followed) when
// its top-level boxes cover it exactly, the first an ftyp, and one moov of at
// most 64 MiB stands before the first mdat, holding a video track whose every
// chunk lies inside an mdat. Otherwise a short reason ("no index (moov)",
// "a box runs past the end of the file", ...), or the system's text when the
// file cannot be read. Reads the headers of the top-level boxes and the moov
// alone: time linear in the index, whatever the file holds.
Result<VideoTrack, std::string> read_video_track(const std::filesystem::path& path);

// The same, and the video is exactly `frames` frames at fps: that many
// samples lasting frames / fps seconds. The reason otherwise.
Result<void, std::string> expect_video(const std::filesystem::path& path, std::uint64_t frames,
                                       std::uint32_t fps);

}  // namespace tvrl_renderd::mp4
