/*
 * Encodes the soundtrack into a randomly suffixed temporary file that lives as long as the object:
 * start launches the encoder, finish waits for it, and the destructor drops it before deleting the
 * file.
 */
#include "soundtrack.hpp"

#include "tvrl_renderd/leftovers.hpp"

#include "step_reporter.hpp"
#include "work_folder.hpp"

namespace tvrl_renderd::pipeline {

namespace fs = std::filesystem;
using tvrl_base::err;

Result<std::unique_ptr<Soundtrack>, RenderError> Soundtrack::start(
    const fs::path& work, std::uint32_t fps, const std::vector<ffmpeg::EncoderInput>& inputs,
    const fs::path& exe) {
  auto suffix = random_suffix();
  if (!suffix) return err(std::move(suffix).error());
  std::unique_ptr<Soundtrack> s(
      new Soundtrack(work / ("." + std::string(kSoundtrackFile) + ".tmp-" + *suffix)));
  // The callback holds a raw pointer, which stays valid after the return because only the
  // unique_ptr moves, not the object.
  auto started = ffmpeg::Ffmpeg::start_soundtrack(
      fps, inputs, s->path_, exe, [self = s.get()](std::uint64_t ms) { self->ms_.store(ms); });
  if (!started) return err(std::move(started).error());
  s->encoder_.emplace(std::move(*started));
  return s;
}

Soundtrack::~Soundtrack() {
  encoder_.reset();
  std::error_code ec;
  fs::remove(path_, ec);
}

Result<void, RenderError> Soundtrack::finish(const CancelCheck& cancel) {
  if (finished_) return {};
  CancelWatch watch(cancel, *encoder_);
  auto finished = encoder_->finish();
  // Cancellation is tested before the encoder's own result, so an interrupted encode is told as
  // cancelled and not as an encoder error.
  if (watch.end() || cancelled(cancel)) return err(RenderError::cancelled());
  if (!finished) return err(std::move(finished).error());
  finished_ = true;
  return {};
}

}  // namespace tvrl_renderd::pipeline
