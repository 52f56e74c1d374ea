#include "tvrl_renderd/ffmpeg.hpp"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <iostream>
#include <map>
#include <mutex>
#include <thread>

#include "tvrl_base/fd.hpp"
#include "tvrl_base/unicode.hpp"
#include "tvrl_base/utf8.hpp"

#include "net.hpp"

namespace tvrl_renderd::ffmpeg {

namespace fs = std::filesystem;
using tvrl_base::err;

namespace {

constexpr auto kProbeTimeout = std::chrono::seconds(60);

std::mutex& chosen_mutex() {
  static std::mutex mu;
  return mu;
}
// Executable -> encoder that passed the probe; paths compare component by component.
std::map<std::string, std::string>& chosen() {
  static std::map<std::string, std::string> map;
  return map;
}

// The path as its components: repeated separators and interior "." vanish.
std::string path_key(const fs::path& p) {
  std::string key;
  bool first = true;
  for (const fs::path& part : p) {
    const std::string& text = part.native();
    if (text.empty() || (text == "." && !first)) continue;
    if (!key.empty() && key.back() != '/') key += '/';
    key += text;
    first = false;
  }
  return key;
}

std::string trimmed_text(std::string_view bytes) {
  const std::string text = tvrl_base::sanitize_utf8(bytes);
  return std::string(tvrl_base::trim_utf8(text));
}

std::string last_line(std::string_view bytes) {
  std::string text = tvrl_base::sanitize_utf8(bytes);
  if (!text.empty() && text.back() == '\n') text.pop_back();
  if (!text.empty() && text.back() == '\r') text.pop_back();
  const std::size_t at = text.rfind('\n');
  const std::string line = at == std::string::npos ? text : text.substr(at + 1);
  return std::string(tvrl_base::trim_utf8(line));
}

// The expression that makes each of these frame numbers a key frame.
std::string key_frame_expression(const std::vector<std::uint32_t>& frames) {
  std::string out = "expr:";
  for (std::size_t i = 0; i < frames.size(); ++i) {
    if (i > 0) out += "+";
    out += "eq(n," + std::to_string(frames[i]) + ")";
  }
  return out;
}

// Whether ffmpeg said a write failed for a full disk or a used-up quota: the
// system's texts of ENOSPC and EDQUOT, in the C locale it runs in.
bool says_disk_full(std::string_view text) {
  return text.find("No space left on device") != std::string_view::npos ||
         text.find("Disk quota exceeded") != std::string_view::npos;
}

fs::path made_absolute(const fs::path& p) {
  std::error_code ec;
  fs::path out = fs::absolute(p, ec);
  return ec ? p : out;
}

}  // namespace

struct Ffmpeg::Running {
  tvrl_base::Child child;
  fs::path output;          // the file it writes
  int stdin_fd = -1;        // our write end, -1 once closed
  std::thread drain;        // reads standard error so a full pipe never stalls ffmpeg
  std::string stderr_text;  // written by drain until it ends
  std::thread progress;     // reads the progress lines on standard output, when asked for
  std::mutex mu;            // orders a kill from another thread before the reaping
  bool reaped = false;      // guarded by mu

  void close_input() {
    if (stdin_fd >= 0) {
      ::close(stdin_fd);
      stdin_fd = -1;
    }
  }
  void join_drain() {
    if (drain.joinable()) drain.join();
    if (progress.joinable()) progress.join();
  }
};

std::vector<std::string> encoder_candidates() {
#ifdef __APPLE__
  return {"h264_videotoolbox"};
#else
  return {"libx264"};
#endif
}

Result<std::string, RenderError> select_encoder(const fs::path& ffmpeg) {
  if (const char* forced = std::getenv("TVRL_VIDEO_ENCODER"); forced && tvrl_base::is_valid_utf8(forced)) {
    return std::string(forced);
  }
  {
    std::lock_guard<std::mutex> lock(chosen_mutex());
    const auto it = chosen().find(path_key(ffmpeg));
    if (it != chosen().end()) return it->second;
  }
  std::string reasons;
  for (const std::string& candidate : encoder_candidates()) {
    tvrl_base::Command cmd;
    cmd.program = ffmpeg;
    cmd.args = {"-hide_banner",
                "-loglevel",
                "error",
                "-f",
                "lavfi",
                "-i",
                "color=c=black:s=320x240:r=30:d=0.2",
                "-frames:v",
                "3",
                "-c:v",
                candidate,
                "-pix_fmt",
                "yuv420p",
                "-f",
                "null",
                "-"};
    tvrl_base::RunOptions options;
    options.timeout = kProbeTimeout;
    auto run = tvrl_base::run(cmd, options);
    std::string reason;
    if (!run) {
      reason = "spawn: " + net::system_text(run.error().code);
    } else if (run->timed_out) {
      reason = "timed out";
    } else if (run->status.signaled) {
      reason = "stopped by signal " + tvrl_base::signal_name(run->status.signal);
    } else if (!run->status.success()) {
      reason = last_line(run->err);
      if (reason.empty()) reason = "failed";
    } else {
      std::lock_guard<std::mutex> lock(chosen_mutex());
      chosen()[path_key(ffmpeg)] = candidate;
      return candidate;
    }
    if (!reasons.empty()) reasons += "; ";
    reasons += candidate + ": " + reason;
  }
  return err(RenderError::ffmpeg("no H.264 encoder works on this machine (" + reasons + ")"));
}

std::string audio_filter(const std::vector<EncoderInput>& inputs, std::uint32_t fps,
                         std::size_t first_input) {
  const std::uint64_t per_frame = fps == 0 ? 0 : 48000 / fps;
  std::string graph;
  std::string labels;
  for (std::size_t i = 0; i < inputs.size(); ++i) {
    const std::string lead = std::to_string(inputs[i].lead_in_ms);
    graph += "[" + std::to_string(first_input + i) + ":a]aresample=48000,adelay=" + lead + "|" + lead +
             ",apad,atrim=end_sample=" + std::to_string(per_frame * inputs[i].frames) +
             ",asetpts=PTS-STARTPTS[a" + std::to_string(i) + "];";
    labels += "[a" + std::to_string(i) + "]";
  }
  return graph + labels + "concat=n=" + std::to_string(inputs.size()) + ":v=0:a=1[aout]";
}

// The piece encoder's settings, chosen by measurement on slide content (see
// docs/export.md): a fast preset tuned for still images at constant quality, with
// a cap, and a fixed thread count so the bytes do not depend on the machine.
std::vector<std::string> piece_args(std::uint32_t fps, std::string_view video_size, const fs::path& output,
                                    std::string_view encoder, const std::vector<std::uint32_t>& key_frames) {
  std::vector<std::string> args = {"-y",       "-hide_banner", "-loglevel", "error",
                                   "-nostats", "-progress",    "pipe:1"};
  // Raw pictures as the piece feed decodes them: the browser's sRGB
  // screenshot, in a JPEG's full-range BT.601 YCbCr scaled to limited range.
  // Every tag is set, so no player guesses one (Chromium takes an HD video
  // with any tag unset for BT.709).
  for (const char* a : {"-f", "rawvideo", "-pixel_format", "yuv420p", "-video_size"}) args.emplace_back(a);
  args.emplace_back(video_size);
  args.emplace_back("-framerate");
  args.push_back(std::to_string(fps));
  for (const char* a :
       {"-color_range", "tv", "-colorspace", "bt470bg", "-color_primaries", "bt709", "-color_trc",
        "iec61966-2-1", "-chroma_sample_location", "center", "-i", "pipe:0", "-map", "0:v:0", "-c:v"}) {
    args.emplace_back(a);
  }
  args.emplace_back(encoder);
  if (encoder == "libx264") {
    for (const char* a : {"-preset", "superfast", "-tune", "stillimage", "-crf", "18", "-maxrate", "8M",
                          "-bufsize", "16M", "-threads", "4", "-forced-idr", "1"}) {
      args.emplace_back(a);
    }
  } else {
    // A closed GOP excludes scene-cut key frames in encoders such as mpeg4.
    for (const char* a : {"-b:v", "8M", "-sc_threshold", "1000000000"}) args.emplace_back(a);
  }
  if (!key_frames.empty()) {
    args.emplace_back("-force_key_frames");
    args.push_back(key_frame_expression(key_frames));
  }
  for (const char* a : {"-flags", "+cgop", "-pix_fmt", "yuv420p", "-an"}) args.emplace_back(a);
  // One tick a frame in the track and in the movie header: the piece's
  // duration is then exact, and the join starts the next piece on the frame
  // after its last instead of at a rounded millisecond.
  for (const char* a : {"-video_track_timescale", "-movie_timescale"}) {
    args.emplace_back(a);
    args.push_back(std::to_string(fps));
  }
  for (const char* a : {"-f", "mp4"}) args.emplace_back(a);
  args.push_back(output.native());
  return args;
}

std::vector<std::string> soundtrack_args(std::uint32_t fps, const std::vector<EncoderInput>& inputs,
                                         const fs::path& output) {
  std::vector<std::string> args = {"-y",       "-hide_banner", "-loglevel", "error",
                                   "-nostats", "-progress",    "pipe:1"};
  for (const EncoderInput& in : inputs) {
    args.emplace_back("-i");
    args.push_back(in.wav.native());
  }
  args.emplace_back("-filter_complex");
  args.push_back(audio_filter(inputs, fps, 0));
  for (const char* a : {"-map", "[aout]", "-c:a", "aac", "-b:a", "160k", "-f", "mp4"}) args.emplace_back(a);
  args.push_back(output.native());
  return args;
}

std::vector<std::string> join_args(const fs::path& list, const fs::path& soundtrack, const fs::path& output) {
  std::vector<std::string> args = {"-y",     "-hide_banner", "-loglevel", "error", "-nostats",    "-progress",
                                   "pipe:1", "-f",           "concat",    "-i",    list.native(), "-i"};
  args.push_back(soundtrack.native());
  for (const char* a : {"-map", "0:v:0", "-map", "1:a:0", "-c", "copy", "-max_interleave_delta", "0",
                        "-movflags", "+faststart", "-f", "mp4"}) {
    args.emplace_back(a);
  }
  args.push_back(output.native());
  return args;
}

std::string concat_list(const std::vector<std::string>& piece_names) {
  std::string out = "ffconcat version 1.0\n";
  for (const std::string& name : piece_names) out += "file '" + name + "'\n";
  return out;
}

Result<std::string, RenderError> piece_identity(std::uint32_t fps, const fs::path& ffmpeg) {
  auto encoder = select_encoder(ffmpeg);
  if (!encoder) return err(std::move(encoder).error());
  std::string out = made_absolute(ffmpeg).native();
  for (const std::string& arg : piece_args(fps, "size", "output", *encoder)) out += "\n" + arg;
  return out;
}

std::string join_identity(std::uint32_t fps, const std::vector<EncoderInput>& inputs,
                          const fs::path& ffmpeg) {
  std::vector<EncoderInput> placeholders = inputs;
  for (std::size_t i = 0; i < placeholders.size(); ++i)
    placeholders[i].wav = "input-" + std::to_string(i + 1);
  std::string out = made_absolute(ffmpeg).native();
  for (const std::string& arg : soundtrack_args(fps, placeholders, "soundtrack")) out += "\n" + arg;
  out += "\n";
  for (const std::string& arg : join_args("list", "soundtrack", "output")) out += "\n" + arg;
  return out;
}

Result<fs::path, RenderError> Ffmpeg::executable(const std::optional<fs::path>& hint) {
  if (hint) return *hint;
  if (const char* env = std::getenv("TVRL_FFMPEG")) return fs::path(env);
  for (const char* candidate : {"/opt/homebrew/bin/ffmpeg", "/usr/local/bin/ffmpeg", "/usr/bin/ffmpeg"}) {
    std::error_code ec;
    if (fs::is_regular_file(candidate, ec)) return fs::path(candidate);
  }
  return err(RenderError::ffmpeg("ffmpeg not found; set TVRL_FFMPEG"));
}

Result<Ffmpeg, RenderError> Ffmpeg::start_piece(std::uint32_t fps, FrameSize size, const fs::path& output,
                                                const fs::path& ffmpeg, OnProgress progress,
                                                const std::vector<std::uint32_t>& key_frames) {
  auto encoder = select_encoder(ffmpeg);
  if (!encoder) return err(std::move(encoder).error());
  const std::string video_size = std::to_string(size.width) + "x" + std::to_string(size.height);
  fs::path out = made_absolute(output);
  return spawn(ffmpeg, piece_args(fps, video_size, out, *encoder, key_frames), out, true, std::move(progress),
               "frame");
}

Result<Ffmpeg, RenderError> Ffmpeg::start_soundtrack(std::uint32_t fps,
                                                     const std::vector<EncoderInput>& inputs,
                                                     const fs::path& output, const fs::path& ffmpeg,
                                                     OnProgress progress) {
  std::vector<EncoderInput> absolute_inputs = inputs;
  for (EncoderInput& in : absolute_inputs) in.wav = made_absolute(in.wav);
  fs::path out = made_absolute(output);
  return spawn(ffmpeg, soundtrack_args(fps, absolute_inputs, out), out, false, std::move(progress),
               "out_time_us");
}

Result<Ffmpeg, RenderError> Ffmpeg::start_join(const fs::path& list, const fs::path& soundtrack,
                                               const fs::path& output, const fs::path& ffmpeg,
                                               OnProgress progress) {
  fs::path out = made_absolute(output);
  return spawn(ffmpeg, join_args(made_absolute(list), made_absolute(soundtrack), out), out, false,
               std::move(progress), "out_time_us");
}

Result<Ffmpeg, RenderError> Ffmpeg::spawn(const fs::path& ffmpeg, std::vector<std::string> args,
                                          fs::path output, bool frames_in, OnProgress progress,
                                          const char* progress_key) {
  tvrl_base::Command cmd;
  cmd.program = ffmpeg;
  cmd.args = std::move(args);
  // The system's error texts in English: finish reads a full disk from them.
  cmd.env = {{"LC_ALL", "C"}};
  cmd.own_process_group = true;
  cmd.in = frames_in ? tvrl_base::Stdio::pipe() : tvrl_base::Stdio::null();
  cmd.out = progress_key != nullptr ? tvrl_base::Stdio::pipe() : tvrl_base::Stdio::null();
  cmd.err = tvrl_base::Stdio::pipe();
  auto child = tvrl_base::Child::spawn(cmd);
  if (!child) return err(RenderError::ffmpeg("spawn: " + net::system_text(child.error().code)));
  if (frames_in && child->stdin_fd() < 0) return err(RenderError::ffmpeg("stdin missing"));
  auto running =
      std::unique_ptr<Running>(new Running{std::move(*child), std::move(output), -1, {}, {}, {}, {}, false});
  if (frames_in) {
    // Our own copy of the write end, closed independently of the child object.
    running->stdin_fd = ::fcntl(running->child.stdin_fd(), F_DUPFD_CLOEXEC, 0);
    running->child.close_stdin();
    if (running->stdin_fd < 0) return err(RenderError::ffmpeg("stdin missing"));
    // A raw picture is megabytes: a larger pipe takes it in fewer writes. Best effort.
    (void)::fcntl(running->stdin_fd, F_SETPIPE_SZ, 1 << 20);
  }
  Running* r = running.get();
  r->drain = std::thread([r] {
    char buf[4096];
    for (;;) {
      const ssize_t n = ::read(r->child.stderr_fd(), buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      r->stderr_text.append(buf, static_cast<std::size_t>(n));
    }
  });
  if (progress_key != nullptr) {
    r->progress = std::thread([r, key = std::string(progress_key) + "=", progress = std::move(progress)] {
      char buf[4096];
      std::string line;
      const bool micros = key == "out_time_us=";
      for (;;) {
        const ssize_t n = ::read(r->child.stdout_fd(), buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        for (ssize_t i = 0; i < n; ++i) {
          if (buf[i] != '\n') {
            if (line.size() < 256) line += buf[i];
            continue;
          }
          if (progress && line.rfind(key, 0) == 0) {
            const std::string value = line.substr(key.size());
            char* end = nullptr;
            const long long v = std::strtoll(value.c_str(), &end, 10);
            if (end != value.c_str() && v >= 0) {
              const auto value_n = static_cast<std::uint64_t>(v);
              progress(micros ? value_n / 1000 : value_n);
            }
          }
          line.clear();
        }
      }
    });
  }
  return Ffmpeg(std::move(running));
}

Ffmpeg::Ffmpeg(std::unique_ptr<Running> running) : running_(std::move(running)) {}
Ffmpeg::Ffmpeg(Ffmpeg&&) noexcept = default;

Ffmpeg& Ffmpeg::operator=(Ffmpeg&& other) noexcept {
  if (this != &other) {
    abandon();
    running_ = std::move(other.running_);
  }
  return *this;
}

Ffmpeg::~Ffmpeg() { abandon(); }

void Ffmpeg::abandon() {
  if (!running_) return;
  running_->close_input();
  bool reaped = false;
  {
    std::lock_guard<std::mutex> lock(running_->mu);
    reaped = running_->reaped;
  }
  if (!reaped) {
    if (::kill(-running_->child.pid(), SIGKILL) != 0 && errno != ESRCH) {
      const std::string text = net::system_text(errno);
      std::cerr << "failed to kill ffmpeg: " << text << "\n";
    }
    (void)running_->child.wait();
  }
  running_->join_drain();
  running_.reset();
}

void Ffmpeg::interrupt() {
  if (!running_) return;
  std::lock_guard<std::mutex> lock(running_->mu);
  if (!running_->reaped) (void)::kill(-running_->child.pid(), SIGKILL);
}

Result<void, RenderError> Ffmpeg::write_frame(std::string_view bytes) {
  if (!running_ || running_->stdin_fd < 0) return err(RenderError::ffmpeg("stdin closed"));
  auto written = tvrl_base::write_all(running_->stdin_fd, bytes);
  if (written) return {};
  const std::string pipe = "frame pipe: " + net::system_text(written.error().code);
  // The reader is gone: how the process ended says why, unless it ended well.
  if (written.error().code == EPIPE) {
    if (auto ended = finish(); !ended) return ended;
  }
  return err(RenderError::ffmpeg(pipe));
}

Result<void, RenderError> Ffmpeg::finish() {
  if (!running_) return err(RenderError::ffmpeg("process missing"));
  // The process stays owned here until the object dies, so interrupt may
  // still be called from another thread meanwhile.
  Running* r = running_.get();
  {
    std::lock_guard<std::mutex> lock(r->mu);
    if (r->reaped) return err(RenderError::ffmpeg("process missing"));
  }
  r->close_input();
  r->join_drain();
  auto status = r->child.wait();
  {
    std::lock_guard<std::mutex> lock(r->mu);
    r->reaped = true;
  }
  if (!status) return err(RenderError::ffmpeg("wait: " + status.error().message));
  std::string text = trimmed_text(r->stderr_text);
  // A write its disk refused leaves the output incomplete, even when ffmpeg
  // goes on to exit 0 (as it does when only its trailer could not be written).
  if (!status->signaled && says_disk_full(text))
    return err(RenderError::no_space(r->output, "ffmpeg failed: " + text));
  if (status->success()) return {};
  if (status->signaled) {
    const std::string stopped = "the encoder was stopped by signal " + tvrl_base::signal_name(status->signal);
    return err(RenderError::ffmpeg(text.empty() ? stopped : stopped + ": " + text));
  }
  if (text.empty()) text = "unknown encoder error";
  return err(RenderError::ffmpeg(std::move(text)));
}

std::string Ffmpeg::standard_error() const {
  if (!running_) return {};
  {
    std::lock_guard<std::mutex> lock(running_->mu);
    if (!running_->reaped) return {};
  }
  return trimmed_text(running_->stderr_text);
}

}  // namespace tvrl_renderd::ffmpeg
