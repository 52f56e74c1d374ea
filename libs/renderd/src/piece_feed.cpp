/*
 * Turns a sequence of JPEG frames into one encoded piece: each frame is decoded into a picture and
 * written to an encoder that starts only once the first frame has shown its size. add_file reads a
 * file and passes it to add, which calls take when the bytes differ from the frame before. One
 * State is shared by all calls; its lock covers only the encoder's start and interrupt, so frames
 * and finish must come from one thread at a time, while interrupt may come from another.
 */
#include "tvrl_renderd/piece_feed.hpp"

#include <mutex>
#include <optional>
#include <string>

#include "tvrl_base/fs.hpp"

#include "jpeg_frames.hpp"

namespace tvrl_renderd::ffmpeg {

namespace fs = std::filesystem;
using tvrl_base::err;

struct PieceFeed::State {
  State(std::uint32_t rate, fs::path out, fs::path program, Ffmpeg::OnProgress on_progress,
        std::vector<std::uint32_t> keys)
      : fps(rate),
        output(std::move(out)),
        exe(std::move(program)),
        progress(std::move(on_progress)),
        key_frames(std::move(keys)) {}

  std::uint32_t fps;
  fs::path output;
  fs::path exe;
  Ffmpeg::OnProgress progress;
  std::vector<std::uint32_t> key_frames;
  jpeg::Decoder decoder;
  std::string last_jpeg;  // the bytes `picture` was decoded from
  std::string picture;
  FrameSize size;
  // Set by a failed take or write and never cleared, so later frames are refused.
  bool failed = false;
  std::mutex mu;                  // orders interrupt against the encoder's start
  bool interrupted = false;       // guarded by mu
  std::optional<Ffmpeg> encoder;  // set once, under mu; its calls need no lock
};

namespace {

RenderError frame_error(const fs::path& frame, std::string text) {
  return RenderError::io(frame, tvrl_base::IoError{std::move(text), 0});
}

std::string size_text(FrameSize s) { return std::to_string(s.width) + "x" + std::to_string(s.height); }

}  // namespace

PieceFeed::PieceFeed(std::uint32_t fps, fs::path output, fs::path ffmpeg, Ffmpeg::OnProgress progress,
                     std::vector<std::uint32_t> key_frames)
    : state_(std::make_unique<State>(fps, std::move(output), std::move(ffmpeg), std::move(progress),
                                     std::move(key_frames))) {}

PieceFeed::~PieceFeed() = default;

// The new frame decoded into the picture; the first one starts the encoder at its size.
Result<void, RenderError> PieceFeed::take(std::string_view jpeg, const fs::path& frame) {
  State& s = *state_;
  auto size = s.decoder.size(jpeg);
  if (!size) return err(frame_error(frame, "cannot decode the JPEG: " + size.error()));
  // The encoder is started for one size, so a 1280x720 frame in a 1920x1080 piece is refused
  // before it is decoded.
  if (s.encoder && !(*size == s.size)) {
    return err(frame_error(frame, "a frame of " + size_text(*size) + " in a piece of " + size_text(s.size)));
  }
  if (auto decoded = s.decoder.decode(jpeg, s.picture); !decoded) {
    return err(frame_error(frame, "cannot decode the JPEG: " + decoded.error()));
  }
  // Stored only after a successful decode, so these bytes and the picture belong together.
  s.last_jpeg.assign(jpeg);
  if (s.encoder) return {};
  // Held until the encoder is in place: an interrupt comes either before the check below or after
  // the encoder can be reached. Without the lock it could fall between the two and be lost.
  std::lock_guard<std::mutex> lock(s.mu);
  if (s.interrupted) return err(RenderError::ffmpeg("stdin closed"));
  auto encoder = Ffmpeg::start_piece(s.fps, *size, s.output, s.exe, std::move(s.progress), s.key_frames);
  if (!encoder) return err(std::move(encoder).error());
  s.encoder.emplace(std::move(*encoder));
  s.size = *size;
  return {};
}

Result<void, RenderError> PieceFeed::add(std::string_view jpeg, const fs::path& frame) {
  State& s = *state_;
  if (s.failed) return err(RenderError::ffmpeg("stdin closed"));
  // A repeated frame skips the decode and writes the picture again. The encoder test covers an
  // empty first frame, which would equal the still empty last_jpeg.
  if (!s.encoder || jpeg != s.last_jpeg) {
    if (auto taken = take(jpeg, frame); !taken) {
      s.failed = true;
      return taken;
    }
  }
  auto written = s.encoder->write_frame(s.picture);
  if (!written) s.failed = true;
  return written;
}

Result<void, RenderError> PieceFeed::add_file(const fs::path& frame) {
  auto bytes = tvrl_base::read_file(frame);
  if (!bytes) return err(RenderError::io(frame, bytes.error()));
  return add(*bytes, frame);
}

void PieceFeed::interrupt() {
  std::lock_guard<std::mutex> lock(state_->mu);
  state_->interrupted = true;
  // Before the start there is nothing to stop; the flag alone makes take fail.
  if (state_->encoder) state_->encoder->interrupt();
}

Result<void, RenderError> PieceFeed::finish() {
  if (!state_->encoder) return err(RenderError::ffmpeg("no frames"));
  return state_->encoder->finish();
}

}  // namespace tvrl_renderd::ffmpeg
