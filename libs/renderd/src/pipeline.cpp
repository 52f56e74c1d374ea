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
#include "tvrl_renderd/server.hpp"

namespace tvrl_renderd::pipeline {

namespace {

namespace fs = std::filesystem;
using tvrl_base::err;
using tvrl_base::json::Json;

constexpr const char* kFingerprintFile = "renderer.fingerprint";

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
  for (const std::string& own :
       {std::string(kFingerprintFile), std::string(kExportRecordFile), std::string(kLeftoversFile)}) {
    if (name == own || name.rfind("." + own + ".tmp-", 0) == 0) return true;
  }
  return frame_file_name(name);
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
      if (io == nullptr || io->code != std::errc::file_exists || attempt >= 16) return err(std::move(made).error());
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

// Pipes the frames into the encoder in frame order on a thread of its own,
// each as soon as it and all before it are present, and hashes the same
// bytes; capture goes on meanwhile. Frames are waited for until capture is
// over; from then on a missing frame is an error.
class FrameFeeder {
 public:
  FrameFeeder(const fs::path& work, std::uint32_t total, ffmpeg::Ffmpeg& encoder, const CancelCheck& cancel)
      : work_(work), total_(total), encoder_(encoder), cancel_(cancel) {
    keys_->reserve(total);
    thread_ = std::thread([this] { run(); });
  }
  FrameFeeder(const FrameFeeder&) = delete;
  FrameFeeder& operator=(const FrameFeeder&) = delete;
  ~FrameFeeder() {
    stop();
    if (thread_.joinable()) thread_.join();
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
  // Ends the feeding early: the encoder is killed, so a blocked write returns.
  void stop() {
    {
      std::lock_guard<std::mutex> lock(mu_);
      if (done_) return;
      stopped_ = true;
    }
    cv_.notify_all();
    encoder_.interrupt();
  }
  // The feeding ended with an error of its own (not by stop).
  bool failed() const { return failed_.load(std::memory_order_acquire); }

  // Waits for the end; the frame hash or the feeding's error.
  Result<std::string, RenderError> join() {
    if (thread_.joinable()) thread_.join();
    if (error_) return err(*error_);
    if (!hash_) return err(RenderError::cancelled());
    return *hash_;
  }
  // Every frame's key, read as it was fed; none when one could not be read.
  const std::optional<std::vector<std::string>>& keys() const { return keys_; }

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
      lock.lock();
      // The timed wake is a fallback for a frame that arrives unannounced.
      cv_.wait_for(lock, std::chrono::milliseconds(200),
                   [&] { return stopped_ || over_ || generation_ != seen; });
    }
  }

  std::optional<RenderError> feed() {
    tvrl_base::Sha256 hash;
    for (std::uint32_t f = 0; f < total_; ++f) {
      if (cancelled(cancel_)) return RenderError::cancelled();
      if (!wait_present(f)) return std::nullopt;
      const fs::path jpg = frame_path(work_, f, ".jpg");
      auto bytes = tvrl_base::read_file(jpg);
      if (!bytes) return RenderError::io(jpg, bytes.error());
      hash.update(*bytes);
      if (auto written = encoder_.write_frame(*bytes); !written) return std::move(written).error();
      if (keys_) {
        auto key = tvrl_base::read_file(frame_path(work_, f, ".key"));
        if (key) {
          keys_->push_back(std::move(*key));
        } else {
          keys_.reset();
        }
      }
    }
    if (cancelled(cancel_)) return RenderError::cancelled();
    hash_ = hash.finish_hex();
    return std::nullopt;
  }

  void run() {
    error_ = feed();
    if (error_) failed_.store(true, std::memory_order_release);
    std::lock_guard<std::mutex> lock(mu_);
    done_ = true;
  }

  fs::path work_;
  std::uint32_t total_;
  ffmpeg::Ffmpeg& encoder_;
  CancelCheck cancel_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::uint64_t generation_ = 0;  // guarded by mu_
  bool over_ = false;             // guarded by mu_
  bool stopped_ = false;          // guarded by mu_
  bool done_ = false;             // guarded by mu_
  std::atomic<bool> failed_{false};
  std::optional<RenderError> error_;               // written by the thread, read after join
  std::optional<std::string> hash_;                // likewise
  std::optional<std::vector<std::string>> keys_ = std::vector<std::string>{};  // likewise
  std::thread thread_;  // last: started once every member is ready
};

// False when the commit check says the render must not replace the output.
bool may_commit(const CommitCheck& commit) { return !commit || commit(); }

// The recorded MP4 copied to output (or found there already). False when the
// recorded file is gone or differs from the record; then nothing was written.
Result<bool, RenderError> reuse_video(const ExportRecord& record, const fs::path& output,
                                      const fs::path& outside, const CancelCheck& cancel,
                                      const CommitCheck& commit, const std::function<bool()>& may_write) {
  std::error_code ec;
  const fs::path recorded(record.output);
  if (!fs::is_regular_file(recorded, ec) || fs::file_size(recorded, ec) != record.video.size || ec) return false;
  if (fs::exists(output, ec) && fs::equivalent(recorded, output, ec)) {
    auto digest = output::digest_file(recorded, cancel);
    if (!digest) {
      if (digest.error().is<error::Cancelled>()) return err(std::move(digest).error());
      return false;
    }
    return *digest == record.video;
  }
  auto pending = RecordedOutput::create(output, outside, may_write);
  if (!pending) return err(std::move(pending).error());
  auto copied = output::copy_file(recorded, pending->path(), cancel);
  if (!copied) {
    // An unreadable record source only means encoding; a failing target is the export's error.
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

// The record matches the job: same fingerprint, same audio, same encoder and
// arguments, and every frame key still in the folder equal to the recorded one.
bool unchanged(const ExportRecord& record, const std::string& fingerprint, const std::optional<std::string>& audio,
               const std::string& encoder, const fs::path& work, std::uint32_t total) {
  if (record.fingerprint != fingerprint || record.keys.size() != total || audio != record.audio ||
      encoder != record.encoder) {
    return false;
  }
  for (std::uint32_t f = 0; f < total; ++f) {
    const fs::path key = frame_path(work, f, ".key");
    std::error_code ec;
    if (!fs::exists(key, ec)) continue;
    auto text = tvrl_base::read_file(key);
    if (!text || *text != record.keys[f]) return false;
  }
  return true;
}

std::string absolute_text(const fs::path& p) {
  std::error_code ec;
  const fs::path a = fs::absolute(p, ec);
  return tvrl_base::sanitize_utf8((ec ? p : a).lexically_normal().native());
}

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
  if (!frames || *frames == 0) return err(RenderError::invalid(timeline, "duration_frames missing (timeline 1.1)"));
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
    // The leftovers record still names what is to be removed.
    if (!renderer_file(name) || name == kLeftoversFile || it->is_directory(ec)) continue;
    std::error_code rm;
    fs::remove(it->path(), rm);
    if (rm) return err(RenderError::io(it->path(), rm));
  }
  if (ec) return err(RenderError::io(work, ec));
  if (auto w = tvrl_base::write_file_atomic(file, fingerprint + "\n"); !w) return err(RenderError::io(file, w.error()));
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
    for (const std::string& prefix : {own, std::string("data:"), std::string("blob:"), std::string("about:")}) {
      allowed = allowed || url.rfind(prefix, 0) == 0;
    }
    if (allowed) continue;
    if (!joined.empty()) joined += ", ";
    joined += url;
  }
  if (joined.empty()) return std::nullopt;
  return joined;
}

Result<RenderSummary, RenderError> render(const model::RenderJob& job, const fs::path& output, const fs::path& work,
                                          const std::optional<fs::path>& chrome_hint,
                                          const std::optional<fs::path>& ffmpeg_hint, const Progress& progress,
                                          const CancelCheck& cancel, const CaptureOptions& capture,
                                          const CommitCheck& commit, const WorkRules& rules) {
  const std::function<bool()> may_write = [&rules] { return !rules.may_write || rules.may_write(); };
  if (!may_write()) return err(RenderError::cancelled());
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

  auto token = page_token();
  if (!token) return err(std::move(token).error());
  auto browser_job = model::browser_job(job, *token);
  if (!browser_job) return err(std::move(browser_job).error());
  auto document = html::renderer_document(*browser_job);
  if (!document) return err(std::move(document).error());

  std::vector<SlideTiming> timings;
  std::uint64_t total64 = 0;
  for (const model::RenderSlide& slide : job.slides) {
    auto path = model::resolve_asset(job.root, slide.timeline);
    if (!path) return err(std::move(path).error());
    auto timing = read_timing(*path, job.fps);
    if (!timing) return err(std::move(timing).error());
    timings.push_back(*timing);
    total64 += timing->duration_frames;
  }
  const auto total = static_cast<std::uint32_t>(std::min<std::uint64_t>(total64, UINT32_MAX));

  std::vector<ffmpeg::EncoderInput> inputs;
  for (std::size_t i = 0; i < job.slides.size(); ++i) {
    auto audio = model::resolve_asset(job.root, job.slides[i].audio);
    if (!audio) return err(std::move(audio).error());
    inputs.push_back({*audio, timings[i].lead_in_ms, timings[i].duration_frames});
  }

  RenderSummary summary;
  summary.frames = total;
  summary.output = tvrl_base::sanitize_utf8(output.native());

  // An unreadable WAV only rules out the copy; the encode then reports it.
  std::optional<std::string> audio;
  if (auto digest = audio_digest(inputs, job.fps)) audio = std::move(*digest);

  auto exe = ffmpeg::Ffmpeg::executable(ffmpeg_hint);
  if (!exe) return err(std::move(exe).error());
  auto identity = ffmpeg::encoder_identity(job.fps, inputs, *exe);
  if (!identity) return err(std::move(identity).error());
  const std::string encoder_key = tvrl_base::sha256_hex(*identity);

  // Nothing changed since the last finished render and its MP4 is intact: copy it.
  if (auto record = read_export_record(work);
      record && unchanged(*record, *fingerprint, audio, encoder_key, work, total)) {
    auto reused = reuse_video(*record, output, rules.outside_record, cancel, commit, may_write);
    if (!reused) return err(std::move(reused).error());
    if (*reused) {
      if (progress) progress(total, total);
      summary.resumed = total;
      summary.frame_hash = record->frame_hash;
      const std::string written = absolute_text(output);
      if (written != record->output) {
        record->output = written;
        if (!may_write() || !write_export_record(work, *record)) return summary;
      }
      if (may_write()) drop_frames(work);
      return summary;
    }
  }

  std::uint32_t present = 0;
  while (present < total && frame_present(work, present)) ++present;

  auto pending = RecordedOutput::create(output, rules.outside_record, may_write);
  if (!pending) return err(std::move(pending).error());
  auto encoder = ffmpeg::Ffmpeg::start(job.fps, inputs, pending->path(), *exe);
  if (!encoder) return err(std::move(encoder).error());
  FrameFeeder feeder(work, total, *encoder, cancel);
  // Stops the feeding before the encoder is released; the pending file goes with it.
  const auto fail = [&](RenderError e) -> Result<RenderSummary, RenderError> {
    feeder.stop();
    (void)feeder.join();
    { ffmpeg::Ffmpeg abandoned = std::move(*encoder); }
    return err(std::move(e));
  };

  if (present == total) {
    feeder.capture_over();
    if (progress) progress(total, total);
    summary.resumed = total;
  } else {
    auto server = server::StaticServer::start(job.root, *token, *document);
    if (!server) return fail(std::move(server).error());
    auto chrome = chrome::Chrome::executable(chrome_hint);
    if (!chrome) return fail(std::move(chrome).error());
    CaptureState state;
    state.on_frame_present = [&feeder](std::uint32_t) { feeder.nudge(); };
    // A failed encode stops the capture too.
    const CancelCheck capture_cancel = [&] { return cancelled(cancel) || feeder.failed(); };
    const std::string url =
        "http://127.0.0.1:" + std::to_string(server->port()) + "/renderer.html?token=" + *token;
    CaptureOptions options = capture;
    options.may_write = [&capture, &may_write] { return (!capture.may_write || capture.may_write()) && may_write(); };
    auto captured = capture_frames(job.fps, work, url, *chrome, total, state, progress, capture_cancel, options);
    const std::uint16_t port = server->port();
    { server::StaticServer stopped = std::move(*server); }
    // A failed capture stops the feeder instead of ending its wait: the
    // frames it waits for will never come, and reading them is no error of its own.
    if (!captured) {
      if (captured.error().is<error::Cancelled>() && feeder.failed()) {
        auto fed = feeder.join();
        return fail(fed ? std::move(captured).error() : std::move(fed).error());
      }
      return fail(std::move(captured).error());
    }
    feeder.capture_over();
    if (auto external = external_requests(captured->urls, port)) {
      return fail(RenderError::external_network(*external));
    }
    summary.captured = state.captured;
    summary.reused = state.reused;
    summary.resumed = state.resumed;
    summary.workers = captured->workers;
  }

  auto hash = feeder.join();
  if (!hash) return fail(std::move(hash).error());
  if (auto finished = encoder->finish(); !finished) return err(std::move(finished).error());
  summary.frame_hash = *hash;
  auto video = output::digest_file(pending->path(), {});
  if (!may_write() || !may_commit(commit)) return err(RenderError::cancelled());
  if (auto committed = pending->commit(); !committed) return err(std::move(committed).error());

  // The record lets an unchanged render copy this MP4; the frames are then no
  // longer needed. Without a record they stay for the next render to resume.
  if (!video || !feeder.keys() || !audio) return summary;
  const ExportRecord record{*fingerprint, *feeder.keys(), *hash, *audio, encoder_key, absolute_text(output), *video};
  if (!may_write() || !write_export_record(work, record)) return summary;
  if (may_write()) drop_frames(work);
  return summary;
}

}  // namespace tvrl_renderd::pipeline
