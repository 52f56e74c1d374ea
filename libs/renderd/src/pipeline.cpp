#include "tvrl_renderd/pipeline.hpp"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/file.h>
#include <unistd.h>
#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <limits>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include "tvrl_base/fs.hpp"
#include "tvrl_base/hash.hpp"
#include "tvrl_base/random.hpp"
#include "tvrl_base/unicode.hpp"
#include "tvrl_base/utf8.hpp"
#include "tvrl_renderd/browser_job.hpp"
#include "tvrl_renderd/chrome.hpp"
#include "tvrl_renderd/export_record.hpp"
#include "tvrl_renderd/ffmpeg.hpp"
#include "tvrl_renderd/html.hpp"
#include "tvrl_renderd/leftovers.hpp"
#include "tvrl_renderd/output_file.hpp"
#include "tvrl_renderd/pieces.hpp"
#include "tvrl_renderd/server.hpp"

namespace tvrl_renderd::pipeline {

namespace {

namespace fs = std::filesystem;
using tvrl_base::err;
using tvrl_base::json::Json;

constexpr const char* kFingerprintFile = "renderer.fingerprint";
constexpr const char* kConcatFile = "renderer.concat";
constexpr const char* kSoundtrackFile = "renderer.soundtrack";
constexpr auto kTick = std::chrono::milliseconds(250);

// "." + a piece's name (or the soundtrack's) + ".tmp-" + six characters: a
// piece or the soundtrack being encoded.
bool piece_temp_name(std::string_view name) {
  const std::size_t at = name.rfind(".tmp-");
  if (name.empty() || name[0] != '.' || at == std::string_view::npos || !temp_file_name(name)) return false;
  const std::string_view base = name.substr(1, at - 1);
  return piece_file_name_valid(base) || base == kSoundtrackFile;
}

// An integer written without fraction or exponent, below 2^32.
std::optional<std::uint32_t> plain_u32(const Json* v) {
  if (v == nullptr || !v->is_number_unsigned()) return std::nullopt;
  const auto n = v->get<std::uint64_t>();
  if (n > std::numeric_limits<std::uint32_t>::max()) return std::nullopt;
  return static_cast<std::uint32_t>(n);
}

// What the renderer itself writes into a work folder: the fingerprint, the
// export record, the leftovers record, frame files, and the temporary files
// of all of them.
bool renderer_file(const std::string& name) {
  for (const std::string& own : {std::string(kFingerprintFile), std::string(kExportRecordFile),
                                 std::string(kLeftoversFile), std::string(kConcatFile)}) {
    if (name == own || name.rfind("." + own + ".tmp-", 0) == 0) return true;
  }
  return frame_file_name(name) || piece_file_name_valid(name) || piece_temp_name(name);
}

// Refuses a work folder holding anything the renderer did not write there:
// it moves and deletes what it finds in it, so it must be its own.
Result<void, RenderError> check_own_folder(const fs::path& work) {
  const std::set<std::string> recorded = recorded_drop_folders(work);
  std::error_code ec;
  for (fs::directory_iterator it(work, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().native();
    std::error_code kind;
    const fs::file_status st = fs::symlink_status(it->path(), kind);
    // Gone since it was listed: a background deletion's own doing.
    if (st.type() == fs::file_type::not_found) continue;
    if (fs::is_regular_file(st) && renderer_file(name)) continue;
    if (fs::is_directory(st) && recorded.count(name) != 0) continue;
    return err(RenderError::io(
        work, tvrl_base::IoError{"not a render work folder: it holds \"" + tvrl_base::sanitize_utf8(name) +
                                     "\", which the renderer did not write; use an empty folder",
                                 0}));
  }
  if (ec) return err(RenderError::io(work, ec));
  return {};
}

// An exclusive flock on the work folder itself, held while it lives.
class WorkLock {
 public:
  // Waits while another render holds the folder; Cancelled when the check
  // says so meanwhile, Io when the folder cannot be opened or locked.
  static Result<WorkLock, RenderError> take(const fs::path& work, const CancelCheck& cancel) {
    const int fd = ::open(work.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return err(RenderError::io(work, std::error_code(errno, std::generic_category())));
    WorkLock lock(fd);
    while (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
      if (errno != EWOULDBLOCK && errno != EINTR) {
        return err(RenderError::io(work, std::error_code(errno, std::generic_category())));
      }
      if (cancel && cancel()) return err(RenderError::cancelled());
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return lock;
  }
  WorkLock(WorkLock&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
  WorkLock& operator=(WorkLock&&) = delete;
  ~WorkLock() {
    if (fd_ >= 0) ::close(fd_);
  }

 private:
  explicit WorkLock(int fd) : fd_(fd) {}
  int fd_ = -1;
};

// The temporary MP4 beside output, recorded in the outside record (none:
// unrecorded) before it is made and identified right after, and forgotten
// once it is committed or gone.
class RecordedOutput {
 public:
  static Result<RecordedOutput, RenderError> create(const fs::path& output, const fs::path& record,
                                                    const std::function<bool()>& may_write) {
    const fs::path dir = output.has_parent_path() ? output.parent_path() : fs::path(".");
    for (int attempt = 0;; ++attempt) {
      auto suffix = random_suffix();
      if (!suffix) return err(std::move(suffix).error());
      const fs::path temp = dir / ("." + output.filename().string() + ".tmp-" + *suffix);
      if (!may_write()) return err(RenderError::cancelled());
      if (!record.empty()) {
        if (auto noted = record_outside(record, temp); !noted) return err(std::move(noted).error());
      }
      auto made = output::PendingOutput::create_named(output, temp);
      if (made) {
        RecordedOutput out(record, std::move(*made));
        if (!record.empty()) {
          if (auto known = identify_outside(record, temp); !known) return err(std::move(known).error());
        }
        return out;
      }
      if (!record.empty()) forget_outside(record, temp);
      const auto* io = made.error().get<error::Io>();
      if (io == nullptr || io->code != std::errc::file_exists || attempt >= 16)
        return err(std::move(made).error());
    }
  }
  RecordedOutput(RecordedOutput&&) = default;
  RecordedOutput& operator=(RecordedOutput&&) = delete;
  ~RecordedOutput() {
    if (!file_) return;
    const fs::path temp = file_->path();
    file_.reset();
    if (!temp.empty() && !record_.empty()) forget_outside(record_, temp);
  }

  const fs::path& path() const { return file_->path(); }
  Result<void, RenderError> commit() {
    const fs::path temp = file_->path();
    auto committed = file_->commit();
    if (committed && !record_.empty()) forget_outside(record_, temp);
    return committed;
  }

 private:
  RecordedOutput(fs::path record, output::PendingOutput file)
      : record_(std::move(record)), file_(std::move(file)) {}
  fs::path record_;
  std::optional<output::PendingOutput> file_;
};

bool cancelled(const CancelCheck& cancel) { return cancel && cancel(); }

using Clock = std::chrono::steady_clock;

std::uint64_t ms_since(Clock::time_point t) {
  const auto d = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t).count();
  return d < 0 ? 0 : static_cast<std::uint64_t>(d);
}

// Step reports for the caller: the step, its counts, the elapsed time and,
// once a second of the step has moved its count, the time left at its rate.
class StepReporter {
 public:
  explicit StepReporter(const StepProgress& steps) : steps_(steps), start_(Clock::now()) {}

  void report(const char* step, std::uint64_t done, std::uint64_t total) {
    if (!steps_) return;
    std::lock_guard<std::mutex> lock(mu_);
    if (step_ != step) {
      step_ = step;
      step_start_ = Clock::now();
      step_done_ = done;
    }
    StepReport r;
    r.step = step;
    r.done = std::min(done, total);
    r.total = total;
    r.elapsed_ms = ms_since(start_);
    const std::uint64_t in_step = ms_since(step_start_);
    if (r.done > step_done_ && in_step >= 1000) {
      const double rate = static_cast<double>(r.done - step_done_) / static_cast<double>(in_step);
      r.left_ms = static_cast<std::uint64_t>(static_cast<double>(total - r.done) / rate);
    }
    steps_(r);
  }

 private:
  const StepProgress& steps_;
  Clock::time_point start_;
  std::mutex mu_;
  std::string step_;  // guarded by mu_
  Clock::time_point step_start_;
  std::uint64_t step_done_ = 0;
};

// Calls tick every kTick on a thread of its own until it is destroyed.
class Ticker {
 public:
  explicit Ticker(std::function<void()> tick) : tick_(std::move(tick)) {
    thread_ = std::thread([this] {
      std::unique_lock<std::mutex> lock(mu_);
      while (!over_) {
        lock.unlock();
        tick_();
        lock.lock();
        cv_.wait_for(lock, kTick, [this] { return over_; });
      }
    });
  }
  Ticker(const Ticker&) = delete;
  Ticker& operator=(const Ticker&) = delete;
  ~Ticker() {
    {
      std::lock_guard<std::mutex> lock(mu_);
      over_ = true;
    }
    cv_.notify_all();
    thread_.join();
  }

 private:
  std::function<void()> tick_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool over_ = false;  // guarded by mu_
  std::thread thread_;
};

// What an encoded piece gives back: its frames' hash and its file.
struct EncodedPiece {
  std::string frame_hash;
  output::FileDigest file;
};
using OnPiece = std::function<Result<void, RenderError>(const PiecePlan&, const EncodedPiece&)>;

// Encodes the pieces on threads of their own, each piece once its frames are
// present, several at once; a piece's frames go to its encoder in order as
// soon as each and all before it are present, and are hashed on the way.
// Frames are waited for until capture is over; from then on a missing frame
// is an error. A finished piece is renamed into place and handed to on_piece.
class PieceEncoders {
 public:
  PieceEncoders(const fs::path& work, std::vector<PiecePlan> pieces, unsigned slots, const fs::path& exe,
                std::uint32_t fps, const CancelCheck& cancel, const std::function<bool()>& may_write,
                OnPiece on_piece)
      : work_(work),
        pieces_(std::move(pieces)),
        exe_(exe),
        fps_(fps),
        cancel_(cancel),
        may_write_(may_write),
        on_piece_(std::move(on_piece)) {
    progress_.assign(pieces_.size(), 0);
    const unsigned n = std::max(1u, std::min<unsigned>(slots, static_cast<unsigned>(pieces_.size())));
    for (unsigned i = 0; i < n && !pieces_.empty(); ++i) threads_.emplace_back([this] { run(); });
  }
  PieceEncoders(const PieceEncoders&) = delete;
  PieceEncoders& operator=(const PieceEncoders&) = delete;
  ~PieceEncoders() {
    stop();
    for (auto& t : threads_) {
      if (t.joinable()) t.join();
    }
  }

  // Some frame may have become present.
  void nudge() {
    {
      std::lock_guard<std::mutex> lock(mu_);
      ++generation_;
    }
    cv_.notify_all();
  }
  // Capture has ended: every frame is present, or none will come.
  void capture_over() {
    {
      std::lock_guard<std::mutex> lock(mu_);
      over_ = true;
    }
    cv_.notify_all();
  }
  // Ends the encoding early: running encoders are killed, so a blocked write returns.
  void stop() {
    std::lock_guard<std::mutex> lock(mu_);
    stopped_ = true;
    for (ffmpeg::Ffmpeg* e : running_) e->interrupt();
    cv_.notify_all();
  }
  // Some piece failed with an error of its own (not by stop).
  bool failed() const { return failed_.load(std::memory_order_acquire); }
  // Frames the encoders have reported done, over every piece.
  std::uint64_t encoded() const {
    std::lock_guard<std::mutex> lock(mu_);
    std::uint64_t sum = 0;
    for (std::uint64_t n : progress_) sum += n;
    return sum;
  }

  // Waits for the end; the first error of any piece.
  Result<void, RenderError> join() {
    for (auto& t : threads_) {
      if (t.joinable()) t.join();
    }
    std::lock_guard<std::mutex> lock(mu_);
    if (error_) return err(*error_);
    if (finished_ < pieces_.size()) return err(RenderError::cancelled());
    return {};
  }

 private:
  // False when stopped.
  bool wait_present(std::uint32_t f) {
    for (;;) {
      std::unique_lock<std::mutex> lock(mu_);
      if (stopped_) return false;
      if (over_) return true;
      const std::uint64_t seen = generation_;
      lock.unlock();
      if (frame_present(work_, f)) return true;
      if (cancelled(cancel_)) return false;
      lock.lock();
      // The timed wake is a fallback for a frame that arrives unannounced and for the cancel check.
      cv_.wait_for(lock, std::chrono::milliseconds(200),
                   [&] { return stopped_ || over_ || generation_ != seen; });
    }
  }

  void set_progress(std::size_t index, std::uint64_t frames) {
    std::lock_guard<std::mutex> lock(mu_);
    progress_[index] = std::min<std::uint64_t>(frames, pieces_[index].frames);
  }

  // A piece's frames into its own encoder; none when stopped or cancelled.
  std::optional<RenderError> encode(std::size_t index) {
    const PiecePlan& piece = pieces_[index];
    auto suffix = random_suffix();
    if (!suffix) return std::move(suffix).error();
    const std::string name = piece_file_name(piece.identity);
    const fs::path temp = work_ / ("." + name + ".tmp-" + *suffix);
    if (!may_write_()) return RenderError::cancelled();
    auto started = ffmpeg::Ffmpeg::start_piece(fps_, temp, exe_,
                                               [this, index](std::uint64_t n) { set_progress(index, n); });
    if (!started) return std::move(started).error();
    ffmpeg::Ffmpeg& encoder = *started;
    struct Cleanup {
      PieceEncoders& self;
      ffmpeg::Ffmpeg* encoder;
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
      if (stopped_) return std::nullopt;
      running_.insert(&encoder);
    }
    tvrl_base::Sha256 hash;
    for (std::uint32_t k = 0; k < piece.frames; ++k) {
      const std::uint32_t f = piece.first + k;
      if (cancelled(cancel_)) return RenderError::cancelled();
      if (!wait_present(f)) return stopping() ? std::nullopt : std::optional(RenderError::cancelled());
      const fs::path jpg = frame_path(work_, f, ".jpg");
      auto bytes = tvrl_base::read_file(jpg);
      if (!bytes) return RenderError::io(jpg, bytes.error());
      hash.update(*bytes);
      if (auto written = encoder.write_frame(*bytes); !written) {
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
    auto digest = output::digest_file(temp, {});
    if (!digest) return std::move(digest).error();
    if (!may_write_()) return RenderError::cancelled();
    const fs::path final_path = work_ / name;
    std::error_code ec;
    fs::rename(temp, final_path, ec);
    if (ec) return RenderError::io(final_path, ec);
    cleanup.keep = true;
    if (auto noted = on_piece_(piece, EncodedPiece{hash.finish_hex(), *digest}); !noted) {
      return std::move(noted).error();
    }
    std::lock_guard<std::mutex> lock(mu_);
    ++finished_;
    return std::nullopt;
  }

  bool stopping() {
    std::lock_guard<std::mutex> lock(mu_);
    return stopped_;
  }

  void run() {
    for (;;) {
      const std::size_t index = next_.fetch_add(1);
      if (index >= pieces_.size() || stopping()) return;
      if (auto failure = encode(index)) {
        {
          std::lock_guard<std::mutex> lock(mu_);
          if (!error_) error_ = std::move(*failure);
        }
        failed_.store(true, std::memory_order_release);
        stop();
        return;
      }
    }
  }

  fs::path work_;
  std::vector<PiecePlan> pieces_;
  fs::path exe_;
  std::uint32_t fps_;
  CancelCheck cancel_;
  std::function<bool()> may_write_;
  OnPiece on_piece_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::uint64_t generation_ = 0;         // guarded by mu_
  bool over_ = false;                    // guarded by mu_
  bool stopped_ = false;                 // guarded by mu_
  std::size_t finished_ = 0;             // guarded by mu_
  std::set<ffmpeg::Ffmpeg*> running_;    // guarded by mu_
  std::vector<std::uint64_t> progress_;  // guarded by mu_
  std::optional<RenderError> error_;     // guarded by mu_
  std::atomic<std::size_t> next_{0};
  std::atomic<bool> failed_{false};
  std::vector<std::thread> threads_;  // last: started once every member is ready
};

// False when the commit check says the render must not replace the output.
bool may_commit(const CommitCheck& commit) { return !commit || commit(); }

// The recorded MP4 copied to output (or found there already). False when the
// recorded file is gone or differs from the record; then nothing was written.
// copied counts the bytes written so far.
Result<bool, RenderError> reuse_video(const VideoRecord& record, const fs::path& output,
                                      const fs::path& outside, const CancelCheck& cancel,
                                      const CommitCheck& commit, const std::function<bool()>& may_write,
                                      std::atomic<std::uint64_t>& copied_bytes) {
  std::error_code ec;
  const fs::path recorded(record.output);
  if (!fs::is_regular_file(recorded, ec) || fs::file_size(recorded, ec) != record.video.size || ec)
    return false;
  // The copy counts its blocks through the check asked before each of them.
  constexpr std::uint64_t kBlock = 1 << 20;
  const CancelCheck counting = [&] {
    if (cancelled(cancel)) return true;
    copied_bytes.store(std::min<std::uint64_t>(record.video.size, copied_bytes.load() + kBlock));
    return false;
  };
  if (fs::exists(output, ec) && fs::equivalent(recorded, output, ec)) {
    auto digest = output::digest_file(recorded, counting);
    if (!digest) {
      if (digest.error().is<error::Cancelled>()) return err(std::move(digest).error());
      return false;
    }
    return *digest == record.video;
  }
  auto pending = RecordedOutput::create(output, outside, may_write);
  if (!pending) return err(std::move(pending).error());
  auto copied = output::copy_file(recorded, pending->path(), counting);
  if (!copied) {
    // An unreadable record source only means joining; a failing target is the export's error.
    if (copied.error().is<error::Cancelled>()) return err(std::move(copied).error());
    const auto* io = copied.error().get<error::Io>();
    if (io != nullptr && io->path == recorded) return false;
    return err(std::move(copied).error());
  }
  if (*copied != record.video) return false;
  if (!may_write() || !may_commit(commit)) return err(RenderError::cancelled());
  if (auto committed = pending->commit(); !committed) return err(std::move(committed).error());
  return true;
}

// The recorded piece of this identity when its file is intact.
std::optional<PieceRecord> intact_piece(const ExportRecord& record, const fs::path& work,
                                        const PiecePlan& plan, const CancelCheck& cancel) {
  for (const PieceRecord& p : record.pieces) {
    if (p.identity != plan.identity || p.frames != plan.frames) continue;
    const fs::path file = work / piece_file_name(p.identity);
    std::error_code ec;
    if (!fs::is_regular_file(fs::symlink_status(file, ec)) || fs::file_size(file, ec) != p.file.size || ec) {
      return std::nullopt;
    }
    auto digest = output::digest_file(file, cancel);
    if (!digest || *digest != p.file) return std::nullopt;
    return p;
  }
  return std::nullopt;
}

// The video's identity: the join, the audio and every piece in order.
std::string video_identity(const std::string& join, const std::string& audio,
                           const std::vector<PiecePlan>& plans) {
  tvrl_base::Sha256 digest;
  digest.update("video 1\n" + join + "\n" + audio + "\n");
  for (const PiecePlan& p : plans) digest.update(p.identity + "\n");
  return digest.finish_hex();
}

// Keeps at most one piece per slide and language: this render's pieces for
// its language; for other languages those of slides still in the project
// (when known), the last recorded of each slide. The record is written first;
// then every piece file it does not name is removed.
void bound_pieces(ExportRecord& record, const fs::path& work, const std::string& lang,
                  const std::vector<PiecePlan>& plans, const WorkRules& rules) {
  std::set<std::string> current;
  for (const PiecePlan& p : plans) current.insert(p.identity);
  std::vector<PieceRecord> kept;
  std::set<std::pair<std::string, std::uint32_t>> seen;
  for (auto it = record.pieces.rbegin(); it != record.pieces.rend(); ++it) {
    const PieceRecord& p = *it;
    if (p.lang == lang) {
      if (current.count(p.identity) == 0) continue;
    } else {
      if (rules.slides &&
          std::find(rules.slides->begin(), rules.slides->end(), p.slide) == rules.slides->end()) {
        continue;
      }
      if (!seen.insert({p.lang, p.slide}).second) continue;
    }
    // One entry per identity.
    if (std::any_of(kept.begin(), kept.end(),
                    [&](const PieceRecord& k) { return k.identity == p.identity; })) {
      continue;
    }
    kept.push_back(p);
  }
  std::reverse(kept.begin(), kept.end());
  record.pieces = std::move(kept);
  if (!write_export_record(work, record)) return;
  std::set<std::string> named;
  for (const PieceRecord& p : record.pieces) named.insert(piece_file_name(p.identity));
  std::error_code ec;
  std::vector<fs::path> unnamed;
  for (fs::directory_iterator it(work, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().native();
    std::error_code kind;
    if (piece_file_name_valid(name) && named.count(name) == 0 &&
        fs::is_regular_file(it->symlink_status(kind))) {
      unnamed.push_back(it->path());
    }
  }
  for (const fs::path& p : unnamed) fs::remove(p, ec);
}

// Piece and soundtrack files being encoded when a render was killed; the work
// lock makes them nobody's now.
void remove_piece_temps(const fs::path& work) {
  std::error_code ec;
  std::vector<fs::path> old;
  for (fs::directory_iterator it(work, ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code kind;
    if (piece_temp_name(it->path().filename().native()) && fs::is_regular_file(it->symlink_status(kind))) {
      old.push_back(it->path());
    }
  }
  for (const fs::path& p : old) fs::remove(p, ec);
}

std::string absolute_text(const fs::path& p) {
  std::error_code ec;
  const fs::path a = fs::absolute(p, ec);
  return tvrl_base::sanitize_utf8((ec ? p : a).lexically_normal().native());
}

// Interrupts the encoder when the check turns true while it runs.
class CancelWatch {
 public:
  CancelWatch(const CancelCheck& cancel, ffmpeg::Ffmpeg& encoder) {
    if (!cancel) return;
    thread_ = std::thread([this, &cancel, &encoder] {
      std::unique_lock<std::mutex> lock(mu_);
      while (!over_) {
        if (cancel()) {
          fired_ = true;
          encoder.interrupt();
          return;
        }
        cv_.wait_for(lock, std::chrono::milliseconds(50), [this] { return over_; });
      }
    });
  }
  CancelWatch(const CancelWatch&) = delete;
  CancelWatch& operator=(const CancelWatch&) = delete;
  ~CancelWatch() { end(); }
  // Stops watching; true when the check fired.
  bool end() {
    {
      std::lock_guard<std::mutex> lock(mu_);
      over_ = true;
    }
    cv_.notify_all();
    if (thread_.joinable()) thread_.join();
    return fired_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool over_ = false;   // guarded by mu_
  bool fired_ = false;  // written by the thread, read after join
  std::thread thread_;
};

// The soundtrack encoded into a temporary file of the work folder while the
// pieces are made; the encode is killed and its file removed with the object.
class Soundtrack {
 public:
  static Result<std::unique_ptr<Soundtrack>, RenderError> start(
      const fs::path& work, std::uint32_t fps, const std::vector<ffmpeg::EncoderInput>& inputs,
      const fs::path& exe) {
    auto suffix = random_suffix();
    if (!suffix) return err(std::move(suffix).error());
    std::unique_ptr<Soundtrack> s(
        new Soundtrack(work / ("." + std::string(kSoundtrackFile) + ".tmp-" + *suffix)));
    auto started = ffmpeg::Ffmpeg::start_soundtrack(
        fps, inputs, s->path_, exe, [self = s.get()](std::uint64_t ms) { self->ms_.store(ms); });
    if (!started) return err(std::move(started).error());
    s->encoder_.emplace(std::move(*started));
    return s;
  }
  Soundtrack(const Soundtrack&) = delete;
  Soundtrack& operator=(const Soundtrack&) = delete;
  ~Soundtrack() {
    encoder_.reset();
    std::error_code ec;
    fs::remove(path_, ec);
  }

  const fs::path& path() const { return path_; }
  // Milliseconds of the soundtrack encoded so far.
  std::uint64_t encoded_ms() const { return ms_.load(); }
  // Waits for the encode; a cancel ends it.
  Result<void, RenderError> finish(const CancelCheck& cancel) {
    if (finished_) return {};
    CancelWatch watch(cancel, *encoder_);
    auto finished = encoder_->finish();
    if (watch.end() || cancelled(cancel)) return err(RenderError::cancelled());
    if (!finished) return err(std::move(finished).error());
    finished_ = true;
    return {};
  }

 private:
  explicit Soundtrack(fs::path path) : path_(std::move(path)) {}
  fs::path path_;
  std::atomic<std::uint64_t> ms_{0};
  std::optional<ffmpeg::Ffmpeg> encoder_;
  bool finished_ = false;
};

}  // namespace

Json to_json(const RenderSummary& s) {
  Json out = Json::object();
  out["frames"] = s.frames;
  out["captured"] = s.captured;
  out["reused"] = s.reused;
  out["resumed"] = s.resumed;
  out["workers"] = s.workers;
  out["frame_hash"] = s.frame_hash;
  out["external_requests"] = s.external_requests;
  out["output"] = s.output;
  return out;
}

std::string to_compact(const RenderSummary& s) { return tvrl_base::json::compact(to_json(s)); }

Result<SlideTiming, RenderError> read_timing(const fs::path& timeline, std::uint32_t fps) {
  auto text = tvrl_base::read_file(timeline);
  if (!text) return err(RenderError::io(timeline, text.error()));
  tvrl_base::json::ParseOptions options;
  options.last_key_wins = [](std::string_view) { return true; };
  auto doc = tvrl_base::json::parse(*text, options);
  if (!doc) return err(RenderError::json(timeline, doc.error().message));
  const Json& v = doc->value;
  const auto member = [&](const char* key) -> const Json* {
    if (!v.is_object()) return nullptr;
    const auto it = v.find(key);
    return it == v.end() ? nullptr : &*it;
  };
  const auto timeline_fps = plain_u32(member("fps"));
  if (!timeline_fps || *timeline_fps != fps) {
    return err(RenderError::invalid(timeline, "timeline fps differs from the job fps"));
  }
  const auto frames = plain_u32(member("duration_frames"));
  if (!frames || *frames == 0)
    return err(RenderError::invalid(timeline, "duration_frames missing (timeline 1.1)"));
  return SlideTiming{*frames, plain_u32(member("lead_in_ms")).value_or(0)};
}

Result<void, RenderError> prepare_work(const fs::path& work, const std::string& fingerprint) {
  std::error_code ec;
  fs::create_directories(work, ec);
  if (ec) return err(RenderError::io(work, ec));
  const fs::path file = work / kFingerprintFile;
  if (auto text = tvrl_base::read_file(file); text && tvrl_base::is_valid_utf8(*text)) {
    if (tvrl_base::trim_utf8(*text) == fingerprint) return {};
  }
  // The old fingerprint goes first and the new one comes last, so a crash in
  // between never pairs old frames with the new fingerprint.
  if (fs::remove(file, ec); ec) return err(RenderError::io(file, ec));
  for (fs::directory_iterator it(work, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().native();
    // The leftovers record still names what is to be removed; the record and
    // the pieces have identities of their own.
    if (!renderer_file(name) || name == kLeftoversFile || name == kExportRecordFile ||
        piece_file_name_valid(name) || it->is_directory(ec)) {
      continue;
    }
    std::error_code rm;
    fs::remove(it->path(), rm);
    if (rm) return err(RenderError::io(it->path(), rm));
  }
  if (ec) return err(RenderError::io(work, ec));
  if (auto w = tvrl_base::write_file_atomic(file, fingerprint + "\n"); !w)
    return err(RenderError::io(file, w.error()));
  return {};
}

Result<std::string, RenderError> page_token() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(since).count();
  char head[64];
  std::snprintf(head, sizeof head, "%x-%llx-", static_cast<unsigned>(::getpid()),
                static_cast<unsigned long long>(nanos < 0 ? 0 : nanos));
  auto random = tvrl_base::random_bytes(16);
  if (!random) return err(RenderError::cdp(random.error().message));
  return std::string(head) + tvrl_base::hex_lower(*random);
}

std::optional<std::string> external_requests(const std::vector<std::string>& urls, std::uint16_t port) {
  const std::string own = "http://127.0.0.1:" + std::to_string(port) + "/";
  std::string joined;
  for (const std::string& url : urls) {
    bool allowed = false;
    for (const std::string& prefix :
         {own, std::string("data:"), std::string("blob:"), std::string("about:")}) {
      allowed = allowed || url.rfind(prefix, 0) == 0;
    }
    if (allowed) continue;
    if (!joined.empty()) joined += ", ";
    joined += url;
  }
  if (joined.empty()) return std::nullopt;
  return joined;
}

unsigned encoder_slots(unsigned cores) { return std::clamp(cores / 2, 1u, 4u); }

Result<RenderSummary, RenderError> render(const model::RenderJob& job, const fs::path& output,
                                          const fs::path& work, const std::optional<fs::path>& chrome_hint,
                                          const std::optional<fs::path>& ffmpeg_hint,
                                          const Progress& progress, const CancelCheck& cancel,
                                          const CaptureOptions& capture, const CommitCheck& commit,
                                          const WorkRules& rules, const StepProgress& steps) {
  const std::function<bool()> may_write = [&rules] { return !rules.may_write || rules.may_write(); };
  if (!may_write()) return err(RenderError::cancelled());
  StepReporter reporter(steps);
  std::error_code ec;
  // The application's cache folder is made by its caller; only the last
  // level is made here, so a folder moved away is never made again.
  if (rules.own_cache) {
    fs::create_directory(work, ec);
  } else {
    fs::create_directories(work, ec);
  }
  if (ec) return err(RenderError::io(work, ec));
  auto work_lock = WorkLock::take(work, cancel);
  if (!work_lock) return err(std::move(work_lock).error());
  if (!may_write()) return err(RenderError::cancelled());
  remove_leftovers(work);
  if (!rules.outside_record.empty()) remove_outside_leftovers(rules.outside_record);
  if (!rules.own_cache) {
    if (auto own = check_own_folder(work); !own) return err(std::move(own).error());
  }
  auto fingerprint = html::renderer_fingerprint(job);
  if (!fingerprint) return err(std::move(fingerprint).error());
  if (!may_write()) return err(RenderError::cancelled());
  if (auto prepared = prepare_work(work, *fingerprint); !prepared) return err(std::move(prepared).error());
  remove_piece_temps(work);

  auto token = page_token();
  if (!token) return err(std::move(token).error());
  auto browser_job = model::browser_job(job, *token);
  if (!browser_job) return err(std::move(browser_job).error());
  auto document = html::renderer_document(*browser_job);
  if (!document) return err(std::move(document).error());

  std::vector<SlideTiming> timings;
  std::vector<std::uint32_t> slide_frames;
  std::uint64_t total64 = 0;
  for (const model::RenderSlide& slide : job.slides) {
    auto path = model::resolve_asset(job.root, slide.timeline);
    if (!path) return err(std::move(path).error());
    auto timing = read_timing(*path, job.fps);
    if (!timing) return err(std::move(timing).error());
    timings.push_back(*timing);
    slide_frames.push_back(timing->duration_frames);
    total64 += timing->duration_frames;
  }
  if (total64 > std::numeric_limits<std::uint32_t>::max()) {
    return err(RenderError::invalid(job.root, "the video has more than 4294967295 frames"));
  }
  const auto total = static_cast<std::uint32_t>(total64);

  std::vector<ffmpeg::EncoderInput> inputs;
  for (std::size_t i = 0; i < job.slides.size(); ++i) {
    auto audio = model::resolve_asset(job.root, job.slides[i].audio);
    if (!audio) return err(std::move(audio).error());
    inputs.push_back({*audio, timings[i].lead_in_ms, timings[i].duration_frames});
  }

  RenderSummary summary;
  summary.frames = total;
  summary.output = tvrl_base::sanitize_utf8(output.native());

  auto exe = ffmpeg::Ffmpeg::executable(ffmpeg_hint);
  if (!exe) return err(std::move(exe).error());
  auto piece_encoder = ffmpeg::piece_identity(job.fps, *exe);
  if (!piece_encoder) return err(std::move(piece_encoder).error());
  auto plans = plan_pieces(job, slide_frames, *piece_encoder);
  if (!plans) return err(std::move(plans).error());

  // An unreadable WAV only rules out the copy; the join then reports it.
  std::optional<std::string> video_id;
  if (auto digest = audio_digest(inputs, job.fps)) {
    video_id = video_identity(ffmpeg::join_identity(job.fps, inputs, *exe), *digest, *plans);
  }

  ExportRecord record = read_export_record(work).value_or(ExportRecord{});
  // Nothing changed since the last finished render and its MP4 is intact: copy it.
  if (record.video && video_id && record.video->identity == *video_id) {
    std::atomic<std::uint64_t> copied{0};
    const std::uint64_t size = record.video->video.size;
    std::optional<Ticker> ticker;
    if (steps) ticker.emplace([&] { reporter.report("writing", copied.load(), size); });
    auto reused = reuse_video(*record.video, output, rules.outside_record, cancel, commit, may_write, copied);
    ticker.reset();
    if (!reused) return err(std::move(reused).error());
    if (*reused) {
      reporter.report("writing", size, size);
      if (progress) progress(total, total);
      summary.resumed = total;
      summary.frame_hash = record.video->frame_hash;
      const std::string written = absolute_text(output);
      if (written != record.video->output) {
        record.video->output = written;
        if (!may_write() || !write_export_record(work, record)) return summary;
      }
      if (may_write()) drop_frames(work);
      return summary;
    }
  }

  // The soundtrack depends on no frame: it is encoded while the pieces are made.
  if (!may_write()) return err(RenderError::cancelled());
  auto soundtrack = Soundtrack::start(work, job.fps, inputs, *exe);
  if (!soundtrack) return err(std::move(soundtrack).error());

  // The pieces kept from earlier renders, and those to make.
  std::map<std::string, PieceRecord> ready;
  std::vector<PiecePlan> todo;
  std::vector<std::uint32_t> needed;
  for (const PiecePlan& plan : *plans) {
    if (cancelled(cancel)) return err(RenderError::cancelled());
    if (auto kept = intact_piece(record, work, plan, cancel)) {
      ready[plan.identity] = *kept;
      continue;
    }
    if (std::any_of(todo.begin(), todo.end(),
                    [&](const PiecePlan& t) { return t.identity == plan.identity; })) {
      continue;
    }
    todo.push_back(plan);
    for (std::uint32_t k = 0; k < plan.frames; ++k) needed.push_back(plan.first + k);
  }

  // Each finished piece enters the record at once, so a killed render resumes from it.
  std::mutex record_mu;
  const OnPiece on_piece = [&](const PiecePlan& plan, const EncodedPiece& made) -> Result<void, RenderError> {
    std::lock_guard<std::mutex> lock(record_mu);
    PieceRecord entry{job.lang, plan.slide, plan.identity, plan.frames, made.frame_hash, made.file};
    ready[plan.identity] = entry;
    auto& list = record.pieces;
    list.erase(std::remove_if(list.begin(), list.end(),
                              [&](const PieceRecord& p) { return p.identity == plan.identity; }),
               list.end());
    list.push_back(entry);
    if (!may_write()) return err(RenderError::cancelled());
    return write_export_record(work, record);
  };

  if (!todo.empty()) {
    std::vector<std::uint32_t> missing;
    for (std::uint32_t f : needed) {
      if (!frame_present(work, f)) missing.push_back(f);
    }
    const std::uint64_t to_encode = needed.size();
    PieceEncoders encoders(work, todo, encoder_slots(capture.machine.cores ? capture.machine.cores() : 1),
                           *exe, job.fps, cancel, may_write, on_piece);
    const auto fail = [&](RenderError e) -> Result<RenderSummary, RenderError> {
      encoders.stop();
      (void)encoders.join();
      return err(std::move(e));
    };
    CaptureState state;
    // The step changes under step_mu, so no capturing report follows the full one.
    std::mutex step_mu;
    bool capturing = !missing.empty();  // guarded by step_mu
    // Reports the step, and stops the encoders on a cancel: one may be waiting for its process.
    std::optional<Ticker> ticker(std::in_place, [&] {
      if (cancelled(cancel)) encoders.stop();
      std::lock_guard<std::mutex> lock(step_mu);
      if (capturing) {
        reporter.report("capturing", state.done.load(), missing.size());
      } else {
        reporter.report("encoding", encoders.encoded(), to_encode);
      }
    });
    if (missing.empty()) {
      encoders.capture_over();
      if (progress) progress(total, total);
    } else {
      auto server = server::StaticServer::start(job.root, *token, *document);
      if (!server) return fail(std::move(server).error());
      auto chrome = chrome::Chrome::executable(chrome_hint);
      if (!chrome) return fail(std::move(chrome).error());
      // Only the missing frames of the pieces to make are claimed.
      if (missing.size() != total) state.frames = missing;
      state.on_frame_present = [&encoders](std::uint32_t) { encoders.nudge(); };
      // A failed encode stops the capture too.
      const CancelCheck capture_cancel = [&] { return cancelled(cancel) || encoders.failed(); };
      const std::string url =
          "http://127.0.0.1:" + std::to_string(server->port()) + "/renderer.html?token=" + *token;
      CaptureOptions options = capture;
      options.may_write = [&capture, &may_write] {
        return (!capture.may_write || capture.may_write()) && may_write();
      };
      auto captured = capture_frames(job.fps, work, url, *chrome, static_cast<std::uint32_t>(missing.size()),
                                     state, progress, capture_cancel, options);
      const std::uint16_t port = server->port();
      { server::StaticServer stopped = std::move(*server); }
      {
        std::lock_guard<std::mutex> lock(step_mu);
        if (captured) reporter.report("capturing", missing.size(), missing.size());
        capturing = false;
      }
      // A failed capture stops the encoders instead of ending their wait: the
      // frames they wait for will never come, and reading them is no error of their own.
      if (!captured) {
        if (captured.error().is<error::Cancelled>() && encoders.failed()) {
          encoders.stop();
          auto fed = encoders.join();
          return err(fed ? std::move(captured).error() : std::move(fed).error());
        }
        return fail(std::move(captured).error());
      }
      encoders.capture_over();
      if (auto external = external_requests(captured->urls, port)) {
        return fail(RenderError::external_network(*external));
      }
      summary.captured = state.captured;
      summary.reused = state.reused;
      summary.workers = captured->workers;
    }
    if (auto encoded = encoders.join(); !encoded) return err(std::move(encoded).error());
    ticker.reset();
    reporter.report("encoding", to_encode, to_encode);
  }
  summary.resumed = total - summary.captured - summary.reused;

  // The join: the pieces in order and the soundtrack, both copied.
  std::vector<std::string> names;
  tvrl_base::Sha256 frame_hashes;
  for (const PiecePlan& plan : *plans) {
    const auto it = ready.find(plan.identity);
    if (it == ready.end())
      return err(RenderError::io(work / piece_file_name(plan.identity),
                                 std::make_error_code(std::errc::no_such_file_or_directory)));
    names.push_back(piece_file_name(plan.identity));
    frame_hashes.update(it->second.frame_hash + "\n");
  }
  summary.frame_hash = frame_hashes.finish_hex();
  if (cancelled(cancel)) return err(RenderError::cancelled());
  if (!may_write()) return err(RenderError::cancelled());
  const fs::path list = work / kConcatFile;
  if (auto w = tvrl_base::write_file_atomic(list, ffmpeg::concat_list(names)); !w) {
    return err(RenderError::io(list, w.error()));
  }
  auto pending = RecordedOutput::create(output, rules.outside_record, may_write);
  if (!pending) return err(std::move(pending).error());
  // Joining counts the soundtrack's milliseconds still being encoded, then those joined.
  const std::uint64_t video_ms = std::uint64_t{total} * 1000 / std::max<std::uint32_t>(1, job.fps);
  std::atomic<std::uint64_t> joined_ms{0};
  {
    std::optional<Ticker> ticker;
    if (steps) {
      ticker.emplace([&] {
        const std::uint64_t sound = std::min((*soundtrack)->encoded_ms(), video_ms);
        reporter.report("joining", sound + std::min(joined_ms.load(), video_ms), 2 * video_ms);
      });
    }
    if (auto sound = (*soundtrack)->finish(cancel); !sound) return err(std::move(sound).error());
    if (!may_write()) return err(RenderError::cancelled());
    auto joiner = ffmpeg::Ffmpeg::start_join(list, (*soundtrack)->path(), pending->path(), *exe,
                                             [&](std::uint64_t ms) { joined_ms.store(ms); });
    if (!joiner) return err(std::move(joiner).error());
    CancelWatch watch(cancel, *joiner);
    auto finished = joiner->finish();
    if (watch.end() || cancelled(cancel)) return err(RenderError::cancelled());
    if (!finished) return err(std::move(finished).error());
  }
  reporter.report("joining", 2 * video_ms, 2 * video_ms);
  soundtrack->reset();

  std::uint64_t size = 0;
  if (auto sz = fs::file_size(pending->path(), ec); !ec) size = sz;
  reporter.report("writing", 0, size);
  auto video = output::digest_file(pending->path(), {});
  if (!may_write() || !may_commit(commit)) return err(RenderError::cancelled());
  if (auto committed = pending->commit(); !committed) return err(std::move(committed).error());
  reporter.report("writing", size, size);

  // The record lets an unchanged render copy this MP4; the frames are then no
  // longer needed. Without a record they stay for the next render to resume.
  if (!may_write()) return summary;
  if (video && video_id) {
    record.video = VideoRecord{*video_id, summary.frame_hash, absolute_text(output), *video};
  } else {
    record.video.reset();
  }
  bound_pieces(record, work, job.lang, *plans, rules);
  if (may_write()) drop_frames(work);
  return summary;
}

}  // namespace tvrl_renderd::pipeline
