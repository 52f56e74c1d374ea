// A piece's frames fed to its encoder: each capture JPEG decoded once in this
// process to the encoder's raw picture (see ffmpeg::piece_args), and a frame
// whose bytes equal the one before it sent as that picture again, undecoded.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string_view>
#include <vector>

#include "tvrl_base/result.hpp"
#include "tvrl_renderd/error.hpp"
#include "tvrl_renderd/ffmpeg.hpp"

namespace tvrl_renderd::ffmpeg {

class PieceFeed {
 public:
  // Nothing starts until the first frame: its size is the piece's. Each
  // frame number in key_frames (counted from the piece's first) is also a key
  // frame (see piece_args).
  PieceFeed(std::uint32_t fps, std::filesystem::path output, std::filesystem::path ffmpeg,
            Ffmpeg::OnProgress progress = {}, std::vector<std::uint32_t> key_frames = {});
  PieceFeed(const PieceFeed&) = delete;
  PieceFeed& operator=(const PieceFeed&) = delete;
  // Abandons an unfinished encode as ~Ffmpeg does.
  ~PieceFeed();

  // One frame's JPEG; `frame` names it in errors. The first starts the
  // encoder (fails as Ffmpeg::start_piece). Io at `frame` for bytes that do
  // not decode or a size other than the first frame's; otherwise fails as
  // Ffmpeg::write_frame. After a failure the feed takes no more frames.
  Result<void, RenderError> add(std::string_view jpeg, const std::filesystem::path& frame);
  // Reads the frame file whole (Io at its path) and adds it.
  Result<void, RenderError> add_file(const std::filesystem::path& frame);
  // As Ffmpeg::interrupt, safe to call from another thread at any time, also
  // before the encoder starts: a later add then fails.
  void interrupt();
  // As Ffmpeg::finish; "no frames" when none was added.
  Result<void, RenderError> finish();

 private:
  struct State;
  Result<void, RenderError> take(std::string_view jpeg, const std::filesystem::path& frame);
  std::unique_ptr<State> state_;
};

}  // namespace tvrl_renderd::ffmpeg
