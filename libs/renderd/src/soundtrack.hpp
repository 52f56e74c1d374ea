// The soundtrack, encoded into a temporary file of the work folder while the
// pieces are made; the encode is killed and its file removed with the object.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <vector>

#include "tvrl_renderd/ffmpeg.hpp"
#include "tvrl_renderd/render_request.hpp"

namespace tvrl_renderd::pipeline {

class Soundtrack {
 public:
  // Starts the encode (ffmpeg::Ffmpeg::start_soundtrack); fails as it does.
  static Result<std::unique_ptr<Soundtrack>, RenderError> start(
      const std::filesystem::path& work, std::uint32_t fps, const std::vector<ffmpeg::EncoderInput>& inputs,
      const std::filesystem::path& exe);
  Soundtrack(const Soundtrack&) = delete;
  Soundtrack& operator=(const Soundtrack&) = delete;
  ~Soundtrack();

  const std::filesystem::path& path() const { return path_; }
  // Milliseconds of the soundtrack encoded so far.
  std::uint64_t encoded_ms() const { return ms_.load(); }
  // Waits for the encode; a cancel ends it.
  Result<void, RenderError> finish(const CancelCheck& cancel);

 private:
  explicit Soundtrack(std::filesystem::path path) : path_(std::move(path)) {}
  std::filesystem::path path_;
  std::atomic<std::uint64_t> ms_{0};
  std::optional<ffmpeg::Ffmpeg> encoder_;
  bool finished_ = false;
};

}  // namespace tvrl_renderd::pipeline
