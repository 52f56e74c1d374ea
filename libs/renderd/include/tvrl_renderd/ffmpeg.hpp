// ffmpeg encoder driver: finds ffmpeg, probes a working H.264 encoder once per
// executable, encodes raw yuv420p pictures from a pipe into a video-only piece
// (piece_feed.hpp feeds it the capture's JPEGs), encodes the soundtrack from
// the slide WAVs mixed by a filter graph, and joins pieces and soundtrack by
// copying.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tvrl_base/process.hpp"
#include "tvrl_base/result.hpp"
#include "tvrl_renderd/error.hpp"

namespace tvrl_renderd::ffmpeg {

using tvrl_base::Result;
using tvrl_renderd::error::RenderError;

// A picture's size in pixels.
struct FrameSize {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  bool operator==(const FrameSize&) const = default;
};

// One slide's audio: its WAV, the silence before it and the slide's length.
struct EncoderInput {
  std::filesystem::path wav;
  std::uint32_t lead_in_ms = 0;
  std::uint32_t frames = 0;
};

// This platform's H.264 encoders, tried in order.
std::vector<std::string> encoder_candidates();

// TVRL_VIDEO_ENCODER unchanged when set; else the first candidate that encodes
// a short test clip, remembered per executable for the life of the process.
// Fails with "no H.264 encoder works on this machine (<candidate>: <reason>...)".
Result<std::string, RenderError> select_encoder(const std::filesystem::path& ffmpeg);

// Each slide resampled to 48 kHz, delayed by its lead-in, padded and cut to
// its length, then all concatenated into [aout]. The WAVs are the inputs from
// first_input on.
std::string audio_filter(const std::vector<EncoderInput>& inputs, std::uint32_t fps,
                         std::size_t first_input = 1);

// The arguments of one piece: raw yuv420p pictures of video_size ("WxH")
// from the pipe to a video-only MP4 that opens on a key frame with a closed
// GOP and whose rate control restarts with the piece (constant quality with a
// cap), so its bytes depend on its frames alone; its track and movie count one
// tick a frame, so its duration is exactly its frames. The pictures are
// tagged as what the feed makes of a screenshot: sRGB (BT.709 primaries, the
// sRGB transfer) converted by BT.601 in limited range, chroma sited as in a
// JPEG; the tags go into the stream and the MP4 alike. Each frame number in
// key_frames (counted from the piece's first) is a key frame as well, no frame
// referring across it. Reports progress lines on standard output.
std::vector<std::string> piece_args(std::uint32_t fps, std::string_view video_size,
                                    const std::filesystem::path& output, std::string_view encoder,
                                    const std::vector<std::uint32_t>& key_frames = {});

// The arguments of the soundtrack: the slide WAVs mixed by audio_filter,
// encoded to AAC in an audio-only MP4. Reports progress lines on standard output.
std::vector<std::string> soundtrack_args(std::uint32_t fps, const std::vector<EncoderInput>& inputs,
                                         const std::filesystem::path& output);

// The arguments of the join: the pieces named by the concat list and the
// encoded soundtrack, both copied as they are, muxed into one MP4 with its
// index (moov) before the media data.
std::vector<std::string> join_args(const std::filesystem::path& list, const std::filesystem::path& soundtrack,
                                   const std::filesystem::path& output);

// The concat demuxer's list naming each piece by its file name (the pieces
// lie beside the list; names are plain, never quoted specially).
std::string concat_list(const std::vector<std::string>& piece_names);

// What decides a piece's bytes besides its frames: the executable and the
// piece arguments with the encoder chosen, the output and the frames' size
// left out. Fails as select_encoder.
Result<std::string, RenderError> piece_identity(std::uint32_t fps, const std::filesystem::path& ffmpeg);
// What decides the joined video's bytes besides its pieces and the audio:
// the executable, the soundtrack's and the join's arguments.
std::string join_identity(std::uint32_t fps, const std::vector<EncoderInput>& inputs,
                          const std::filesystem::path& ffmpeg);

class Ffmpeg {
 public:
  // The hint unchanged, else TVRL_FFMPEG unchanged, else the first existing
  // fixed install path; else "ffmpeg not found; set TVRL_FFMPEG".
  static Result<std::filesystem::path, RenderError> executable(
      const std::optional<std::filesystem::path>& hint);

  // Called from a reader thread with each progress value ffmpeg reports:
  // frames encoded for a piece, milliseconds of output written otherwise.
  using OnProgress = std::function<void(std::uint64_t)>;

  // Starts a piece encode of pictures of this size fed by write_frame, each
  // write one whole yuv420p picture (paths made absolute, so no path reads as
  // an option or a protocol), with key frames also at key_frames (see
  // piece_args). Fails as select_encoder, or "spawn: <error>".
  static Result<Ffmpeg, RenderError> start_piece(std::uint32_t fps, FrameSize size,
                                                 const std::filesystem::path& output,
                                                 const std::filesystem::path& ffmpeg,
                                                 OnProgress progress = {},
                                                 const std::vector<std::uint32_t>& key_frames = {});
  // Starts the soundtrack encode (see soundtrack_args); it reads no frames.
  // Fails with "spawn: <error>".
  static Result<Ffmpeg, RenderError> start_soundtrack(std::uint32_t fps,
                                                      const std::vector<EncoderInput>& inputs,
                                                      const std::filesystem::path& output,
                                                      const std::filesystem::path& ffmpeg,
                                                      OnProgress progress = {});
  // Starts the join of the pieces in list with the soundtrack (see join_args).
  static Result<Ffmpeg, RenderError> start_join(const std::filesystem::path& list,
                                                const std::filesystem::path& soundtrack,
                                                const std::filesystem::path& output,
                                                const std::filesystem::path& ffmpeg,
                                                OnProgress progress = {});

  Ffmpeg(Ffmpeg&&) noexcept;
  Ffmpeg& operator=(Ffmpeg&&) noexcept;
  Ffmpeg(const Ffmpeg&) = delete;
  Ffmpeg& operator=(const Ffmpeg&) = delete;
  // Abandons an unfinished encode: closes its input, kills its process group
  // and reaps it. Nothing happens after finish.
  ~Ffmpeg();

  // Kills the process group without touching the pipe or reaping, so a
  // write_frame or finish blocked in another thread returns; release or
  // finish reaps. Safe to call while either runs.
  void interrupt();

  // "stdin closed", or "frame pipe: <error>". A pipe whose reader is gone
  // (ffmpeg ended, or closed its input) reaps the process and fails as
  // finish does when it ended unsuccessfully (killed: "the encoder was
  // stopped by signal ..."); finish then answers "process missing".
  Result<void, RenderError> write_frame(std::string_view bytes);
  // Ends the input and waits: "process missing", "wait: <error>"; for a
  // process ended by a signal "the encoder was stopped by signal <n>
  // (<name>)", then its trimmed standard error after ": " if it wrote any.
  // A process that says its disk or quota is full (the system's text of
  // ENOSPC or EDQUOT) fails, whatever its exit status, as
  // RenderError::no_space at its output with "ffmpeg failed: " and that
  // text. Else for an unsuccessful exit the trimmed standard error, or
  // "unknown encoder error".
  Result<void, RenderError> finish();
  // What the process wrote on standard error, trimmed; complete once finish
  // has returned (ffmpeg may report a failed write and still exit 0).
  std::string standard_error() const;

 private:
  struct Running;
  explicit Ffmpeg(std::unique_ptr<Running> running);
  static Result<Ffmpeg, RenderError> spawn(const std::filesystem::path& ffmpeg, std::vector<std::string> args,
                                           std::filesystem::path output, bool frames_in, OnProgress progress,
                                           const char* progress_key);
  void abandon();
  std::unique_ptr<Running> running_;
};

}  // namespace tvrl_renderd::ffmpeg
