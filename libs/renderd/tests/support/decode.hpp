// What ffmpeg and ffprobe tell of a video, for tests that compare decoded frames.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace tvrl_renderd::testing {

// The standard output of a program run to its end; the test fails when it cannot start or
// exits with an error.
std::string run_out(const std::filesystem::path& program, const std::vector<std::string>& args);

// The MD5 of each frame in ffmpeg's framemd5 output, in order.
std::vector<std::string> framemd5s(const std::string& framemd5);

// The MD5 of every decoded frame of the video's video streams, in order.
std::vector<std::string> decoded_frames(const std::filesystem::path& ffmpeg, const std::filesystem::path& video);

}  // namespace tvrl_renderd::testing
