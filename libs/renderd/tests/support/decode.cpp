/*
 * Runs a program and reduces ffmpeg's framemd5 report to one hash per frame, so videos can be
 * compared by their decoded pictures.
 */
#include "support/decode.hpp"

#include <gtest/gtest.h>

#include <sstream>

#include "tvrl_base/process.hpp"

namespace tvrl_renderd::testing {

std::string run_out(const std::filesystem::path& program, const std::vector<std::string>& args) {
  tvrl_base::Command cmd;
  cmd.program = program;
  cmd.args = args;
  auto run = tvrl_base::run(cmd);
  // This check does not stop the test: a program that ran but failed still yields its output, one
  // that never started an empty string.
  EXPECT_TRUE(run.ok() && run->status.success()) << (run.ok() ? run->err : run.error().message);
  return run.ok() ? run->out : std::string();
}

std::vector<std::string> framemd5s(const std::string& framemd5) {
  std::vector<std::string> out;
  std::istringstream lines(framemd5);
  for (std::string line; std::getline(lines, line);) {
    // Header lines start with "#". The hash is the last comma-separated field, kept with any space
    // before it.
    if (!line.empty() && line[0] != '#') out.push_back(line.substr(line.rfind(',') + 1));
  }
  return out;
}

std::vector<std::string> decoded_frames(const std::filesystem::path& ffmpeg, const std::filesystem::path& video) {
  return framemd5s(
      run_out(ffmpeg, {"-loglevel", "error", "-i", video.native(), "-map", "0:v", "-f", "framemd5", "-"}));
}

}  // namespace tvrl_renderd::testing
