// The picture size a piece MP4 says it holds, read from its own index: the
// video track's sample description (avc1) and what its sequence parameter
// sets decode to. Our piece encoder writes both; a piece kept in a work
// folder someone sent is checked with them before it is joined.
#pragma once

#include <filesystem>
#include <optional>
#include <string_view>

#include "tvrl_renderd/ffmpeg.hpp"

namespace tvrl_renderd::pipeline {

// The size of every frame and piece of a render (the page's viewport).
inline constexpr ffmpeg::FrameSize kVideoSize{1920, 1080};

// The size of the MP4's video pictures, when it has exactly one video track
// whose sample description and every sequence parameter set of it give one
// size; none for anything else (a file that is not such an MP4 included).
// `mp4` is the whole file; only its boxes down to the sample description are
// read, each bounded by the box around it.
std::optional<ffmpeg::FrameSize> piece_picture_size(std::string_view mp4);

// The same for a file: its top-level boxes are walked and only the index
// (moov, at most 16 MiB) is read; none when it cannot be read as a regular
// file of its own.
std::optional<ffmpeg::FrameSize> piece_picture_size(const std::filesystem::path& file);

}  // namespace tvrl_renderd::pipeline
