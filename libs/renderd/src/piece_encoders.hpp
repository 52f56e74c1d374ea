// The piece encoders: each piece to make encoded by an ffmpeg of its own as
// its frames arrive (decoded here, see piece_feed.hpp), several at once, its
// frames hashed on the way.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <unordered_set>
#include <vector>

#include "tvrl_renderd/output_file.hpp"
#include "tvrl_renderd/piece_feed.hpp"
#include "tvrl_renderd/pieces.hpp"
#include "tvrl_renderd/render_request.hpp"

#include "frame_store.hpp"

namespace tvrl_renderd::pipeline {

// What an encoded piece gives back: its frames' hash and its file.
struct EncodedPiece {
  std::string frame_hash;
  output::FileDigest file;
};
// Called once per finished piece, from an encoder's thread.
using OnPiece = std::function<Result<void, RenderError>(const PiecePlan&, const EncodedPiece&)>;

// Encodes the pieces on threads of their own, each piece once its frames are
// present, several at once; a piece's frames go to its encoder in order as
// soon as each and all before it are present (read from the store as its
// frame files alone), and are hashed on the way.
// The frames to capture are awaited until the capture says each is there,
// whatever the folder holds of them now; the others are kept frames, taken
// once present. Frames are waited for until capture is over; from then on a
// missing frame is an error. A finished piece is flushed to disk, renamed
// into place and handed to on_piece.
class PieceEncoders {
 public:
  PieceEncoders(const FrameStore& frames, const std::vector<std::uint32_t>& awaited, std::vector<PiecePlan> pieces,
                unsigned slots, const std::filesystem::path& exe, std::uint32_t fps, const CancelCheck& cancel,
                const std::function<bool()>& may_write, OnPiece on_piece);
  PieceEncoders(const PieceEncoders&) = delete;
  PieceEncoders& operator=(const PieceEncoders&) = delete;
  ~PieceEncoders();

  // An awaited frame is stored.
  void arrived(std::uint32_t frame);
  // Capture has ended: every frame is present, or none will come.
  void capture_over();
  // Ends the encoding early: running encoders are killed, so a blocked write returns.
  void stop();
  // Some piece failed with an error of its own (not by stop).
  bool failed() const { return failed_.load(std::memory_order_acquire); }
  // Frames the encoders have reported done, over every piece.
  std::uint64_t encoded() const;
  // Waits for the end; the first error of any piece.
  Result<void, RenderError> join();

 private:
  bool wait_present(std::uint32_t f);
  void set_progress(std::size_t index, std::uint64_t frames);
  std::optional<RenderError> encode(std::size_t index);
  bool stopping();
  void run();

  const FrameStore& frames_;
  std::filesystem::path work_;
  std::vector<PiecePlan> pieces_;
  std::filesystem::path exe_;
  std::uint32_t fps_;
  CancelCheck cancel_;
  std::function<bool()> may_write_;
  OnPiece on_piece_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::uint64_t generation_ = 0;          // guarded by mu_
  std::unordered_set<std::uint32_t> awaited_;  // guarded by mu_
  bool over_ = false;                     // guarded by mu_
  bool stopped_ = false;                  // guarded by mu_
  std::size_t finished_ = 0;              // guarded by mu_
  std::set<ffmpeg::PieceFeed*> running_;  // guarded by mu_
  std::vector<std::uint64_t> progress_;   // guarded by mu_
  std::optional<RenderError> error_;      // guarded by mu_
  std::atomic<std::size_t> next_{0};
  std::atomic<bool> failed_{false};
  std::vector<std::thread> threads_;  // last: started once every member is ready
};

}  // namespace tvrl_renderd::pipeline
