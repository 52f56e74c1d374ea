/*
 * Worker threads take piece indexes from a shared counter, and each feeds one piece at a time,
 * frame by frame, to its own ffmpeg. The capturing side calls arrived for each stored frame and
 * capture_over at the end; both wake workers blocked in wait_present. The first failure is stored
 * and stops the other workers, and join then reports it. mu_ guards the shared progress and stop
 * state, and is not held while frames are read or encoded.
 */
#include "piece_encoders.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "tvrl_base/fs.hpp"
#include "tvrl_base/hash.hpp"
#include "tvrl_renderd/capture.hpp"
#include "tvrl_renderd/leftovers.hpp"

#include "step_reporter.hpp"

namespace tvrl_renderd::pipeline {

namespace fs = std::filesystem;

namespace {

// Syncing through a fresh descriptor still covers data that ffmpeg wrote. errno is saved before
// close can change it.
Result<void, RenderError> flush(const fs::path& file) {
  const int fd = ::open(file.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return tvrl_base::err(RenderError::io(file, std::error_code(errno, std::generic_category())));
  const int synced = ::fdatasync(fd);
  const int code = errno;
  ::close(fd);
  if (synced != 0) return tvrl_base::err(RenderError::io(file, std::error_code(code, std::generic_category())));
  return {};
}

}  // namespace

PieceEncoders::PieceEncoders(const FrameStore& frames, const std::vector<std::uint32_t>& awaited,
                             std::vector<PiecePlan> pieces, unsigned slots, const fs::path& exe, std::uint32_t fps,
                             const CancelCheck& cancel, const std::function<bool()>& may_write, OnPiece on_piece)
    : frames_(frames),
      work_(frames.work()),
      pieces_(std::move(pieces)),
      exe_(exe),
      fps_(fps),
      cancel_(cancel),
      may_write_(may_write),
      on_piece_(std::move(on_piece)),
      awaited_(awaited.begin(), awaited.end()) {
  progress_.assign(pieces_.size(), 0);
  // Between one thread and one per piece: 8 slots for 3 pieces start 3, and 0 slots start 1. With
  // no pieces none start, and join succeeds at once.
  const unsigned n = std::max(1u, std::min<unsigned>(slots, static_cast<unsigned>(pieces_.size())));
  for (unsigned i = 0; i < n && !pieces_.empty(); ++i) threads_.emplace_back([this] { run(); });
}

PieceEncoders::~PieceEncoders() {
  // Stops before joining; otherwise the joins would wait for frames that may never come.
  stop();
  for (auto& t : threads_) {
    if (t.joinable()) t.join();
  }
}

void PieceEncoders::arrived(std::uint32_t frame) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    awaited_.erase(frame);
    ++generation_;
  }
  cv_.notify_all();
}

void PieceEncoders::capture_over() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    over_ = true;
  }
  cv_.notify_all();
}

void PieceEncoders::stop() {
  std::lock_guard<std::mutex> lock(mu_);
  stopped_ = true;
  // Interrupting under mu_ keeps each pointer valid, since encode takes its encoder out of
  // running_ under the same lock before destroying it.
  for (ffmpeg::PieceFeed* e : running_) e->interrupt();
  cv_.notify_all();
}

std::uint64_t PieceEncoders::encoded() const {
  std::lock_guard<std::mutex> lock(mu_);
  std::uint64_t sum = 0;
  for (std::uint64_t n : progress_) sum += n;
  return sum;
}

Result<void, RenderError> PieceEncoders::join() {
  for (auto& t : threads_) {
    if (t.joinable()) t.join();
  }
  std::lock_guard<std::mutex> lock(mu_);
  if (error_) return tvrl_base::err(*error_);
  // Unfinished pieces without a stored error mean that stop ended the work, which is reported as
  // cancelled.
  if (finished_ < pieces_.size()) return tvrl_base::err(RenderError::cancelled());
  return {};
}

// False when stopped.
bool PieceEncoders::wait_present(std::uint32_t f) {
  for (;;) {
    std::unique_lock<std::mutex> lock(mu_);
    if (stopped_) return false;
    // Once capture is over the frame is not checked here; if it is missing, the read in encode
    // gives the error.
    if (over_) return true;
    // Remembered before unlocking: a frame that arrives during the unlocked checks changes
    // generation_, so the wait below ends at once instead of missing the wake-up.
    const std::uint64_t seen = generation_;
    const bool awaited = awaited_.count(f) != 0;
    lock.unlock();
    if (!awaited && frames_.present(f)) return true;
    if (cancelled(cancel_)) return false;
    lock.lock();
    // The timed wake is a fallback for a frame that arrives unannounced and for the cancel check.
    cv_.wait_for(lock, std::chrono::milliseconds(200),
                 [&] { return stopped_ || over_ || generation_ != seen; });
  }
}

void PieceEncoders::set_progress(std::size_t index, std::uint64_t frames) {
  std::lock_guard<std::mutex> lock(mu_);
  // Capped at the piece's length, so encoded() never sums more than the planned frames.
  progress_[index] = std::min<std::uint64_t>(frames, pieces_[index].frames);
}

// A piece's frames into its own encoder; none when stopped or cancelled.
std::optional<RenderError> PieceEncoders::encode(std::size_t index) {
  const PiecePlan& piece = pieces_[index];
  auto suffix = random_suffix();
  if (!suffix) return std::move(suffix).error();
  const std::string name = piece_file_name(piece.identity);
  const fs::path temp = work_ / ("." + name + ".tmp-" + *suffix);
  if (!may_write_()) return RenderError::cancelled();
  ffmpeg::PieceFeed encoder(
      fps_, temp, exe_, [this, index](std::uint64_t n) { set_progress(index, n); }, piece.key_frames);
  // Declared after encoder and so destroyed before it: the pointer leaves running_ while the
  // encoder still exists. The temporary file is removed unless the rename succeeded.
  struct Cleanup {
    PieceEncoders& self;
    ffmpeg::PieceFeed* encoder;
    fs::path temp;
    bool keep = false;
    ~Cleanup() {
      {
        std::lock_guard<std::mutex> lock(self.mu_);
        self.running_.erase(encoder);
      }
      std::error_code ec;
      if (!keep) fs::remove(temp, ec);
    }
  } cleanup{*this, &encoder, temp};
  {
    std::lock_guard<std::mutex> lock(mu_);
    // A stop that came before this insert could not interrupt this encoder, so the flag is checked
    // under the same lock that registers it.
    if (stopped_) return std::nullopt;
    running_.insert(&encoder);
  }
  tvrl_base::Sha256 hash;
  for (std::uint32_t k = 0; k < piece.frames; ++k) {
    // A piece with first 120 and 30 frames takes frames 120 to 149, in order; the hash runs over
    // their bytes in that order.
    const std::uint32_t f = piece.first + k;
    if (cancelled(cancel_)) return RenderError::cancelled();
    if (!wait_present(f)) return stopping() ? std::nullopt : std::optional(RenderError::cancelled());
    const fs::path jpg = frames_.path(f, ".jpg");
    auto bytes = frames_.read(f, ".jpg");
    if (!bytes) return std::move(bytes).error();
    hash.update(*bytes);
    if (auto written = encoder.add(*bytes, jpg); !written) {
      // After a stop, a failed write is the expected result of the interrupt and not an error of
      // this piece.
      if (stopping()) return std::nullopt;
      return std::move(written).error();
    }
  }
  if (cancelled(cancel_)) return RenderError::cancelled();
  if (auto finished = encoder.finish(); !finished) {
    if (stopping()) return std::nullopt;
    return std::move(finished).error();
  }
  set_progress(index, piece.frames);
  // On disk before its name says it is whole: a crash leaves the whole piece or none.
  if (auto flushed = flush(temp); !flushed) return std::move(flushed).error();
  auto digest = output::digest_file(temp, {});
  if (!digest) return std::move(digest).error();
  // Asked again, since encoding may have taken long and the right to write may have ended
  // meanwhile.
  if (!may_write_()) return RenderError::cancelled();
  const fs::path final_path = work_ / name;
  std::error_code ec;
  fs::rename(temp, final_path, ec);
  if (ec) return RenderError::io(final_path, ec);
  // Set before on_piece_, so if that call fails the renamed file stays, but the piece is not
  // counted as finished.
  cleanup.keep = true;
  if (auto noted = on_piece_(piece, EncodedPiece{hash.finish_hex(), *digest}); !noted) {
    return std::move(noted).error();
  }
  std::lock_guard<std::mutex> lock(mu_);
  ++finished_;
  return std::nullopt;
}

bool PieceEncoders::stopping() {
  std::lock_guard<std::mutex> lock(mu_);
  return stopped_;
}

void PieceEncoders::run() {
  for (;;) {
    // The atomic counter gives each index to one worker only; an index past the end means no
    // pieces are left.
    const std::size_t index = next_.fetch_add(1);
    if (index >= pieces_.size() || stopping()) return;
    if (auto failure = encode(index)) {
      {
        std::lock_guard<std::mutex> lock(mu_);
        // Later failures, often caused by the stop that follows, do not replace the first.
        if (!error_) error_ = std::move(*failure);
      }
      failed_.store(true, std::memory_order_release);
      stop();
      return;
    }
  }
}

}  // namespace tvrl_renderd::pipeline
