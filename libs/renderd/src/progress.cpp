#include "tvrl_renderd/progress.hpp"

#include <algorithm>

namespace tvrl_renderd::progress {

namespace {

using Clock = ExportEstimate::Clock;

// Costs until a step's own can be measured: a browser's start and page,
// milliseconds per captured and per encoded frame, per slide voiced, the join
// per frame of video, and the write per byte. Only the share rests on them.
constexpr double kStartMs = 3000;
constexpr double kCaptureMs = 80;
constexpr double kEncodeMs = 30;
constexpr double kVoiceMs = 2000;
constexpr double kJoinMs = 300;
constexpr double kJoinPerFrameMs = 0.5;
constexpr double kWritePerByteMs = 1.0 / 200000.0;  // 200 MB/s
constexpr double kFramesPerSlide = 120;
// The encoders' cost per frame once the capture is over, against their cost
// beside the browsers (they get about two fifths of the machine while the
// browsers capture).
constexpr double kAlonePace = 0.4;
// A count has a rate once it moved over this much of its step.
constexpr auto kMeasured = std::chrono::milliseconds(1000);
// The share stays below 1 until the video is written.
constexpr double kBeforeWritten = 0.99;

double ms_between(Clock::time_point a, Clock::time_point b) {
  return std::max(0.0, std::chrono::duration<double, std::milli>(b - a).count());
}

double rest(std::uint64_t done, std::uint64_t total) {
  return total > done ? static_cast<double>(total - done) : 0.0;
}

}  // namespace

void ExportEstimate::count(Count& c, std::uint64_t done, std::uint64_t total, Clock::time_point now,
                           bool waiting) {
  if (!c.since) {
    c.since = now;
    c.done_at_start = done;
  }
  c.done = std::max(c.done, std::min(done, total));
  c.total = total;
  c.updated = now;
  if (c.window && now - *c.window < kMeasured) return;
  if (c.window && c.window_full && c.done > c.window_done) {
    const double unit = ms_between(*c.window, now) / static_cast<double>(c.done - c.window_done);
    if (c.best_ms == 0 || unit < c.best_ms) c.best_ms = unit;
  }
  c.window = now;
  c.window_done = c.done;
  c.window_full = waiting;
}

std::optional<double> ExportEstimate::unit_ms(const Count& c, Clock::time_point now) {
  const std::uint64_t enough = std::max<std::uint64_t>(1, c.total / 20);
  if (!c.since || c.done < c.done_at_start + enough || now - *c.since < kMeasured) return std::nullopt;
  return ms_between(*c.since, now) / static_cast<double>(c.done - c.done_at_start);
}

std::optional<double> ExportEstimate::best_unit_ms(const Count& c, Clock::time_point now) {
  if (c.best_ms > 0) return c.best_ms;
  return unit_ms(c, now);
}

std::pair<double, bool> ExportEstimate::left(Clock::time_point now) const {
  // The video's frames: counted by the render, else extrapolated from the voiced slides.
  double frames = static_cast<double>(std::max(capture_.total, encode_.total));
  if (frames == 0 && voice_.done > 0 && voiced_frames_ > 0) {
    frames = static_cast<double>(voiced_frames_) * static_cast<double>(voice_.total) /
             static_cast<double>(voice_.done);
  }
  if (frames == 0) frames = kFramesPerSlide * static_cast<double>(std::max<std::uint64_t>(1, voice_.total));
  const double join_default = kJoinMs + kJoinPerFrameMs * frames;
  const double write_default = kWritePerByteMs * frames * 20000.0;  // some 20 kB a frame

  if (!render_start_) {
    const double voice_left = rest(voice_.done, voice_.total) * unit_ms(voice_, now).value_or(kVoiceMs);
    return {voice_left + kStartMs + frames * kCaptureMs + join_default + write_default, false};
  }

  bool measured = false;
  double frames_left = 0;
  if (!captured_) {
    // Capture and encoding run at once: the frames take as long as the slower of the two.
    const auto capture_unit = unit_ms(capture_, now);
    double capture_left = rest(capture_.done, capture_.total) * capture_unit.value_or(kCaptureMs);
    if (!capture_unit && capture_.done == 0) capture_left += kStartMs;
    if (capture_.total == 0 && !capture_.since) capture_left = kStartMs + frames * kCaptureMs;
    measured = capture_unit.has_value();
    // Encoders not measured yet are taken to keep pace. What they have not
    // encoded when the capture ends goes faster, the browsers' share of the
    // machine being theirs then; a best pace well above their average already
    // shows that (they were waiting for frames, not for the machine).
    frames_left = capture_left;
    if (const double best = encode_.best_ms; best > 0) {
      const double average = unit_ms(encode_, now).value_or(best);
      const double alone = std::max(best * kAlonePace, std::min(best, average * kAlonePace));
      const double backlog = std::max(0.0, rest(encode_.done, encode_.total) - capture_left / best);
      frames_left += backlog * alone;
    }
  } else if (encode_.total > 0) {
    const auto unit = best_unit_ms(encode_, now);
    measured = unit.has_value() || encode_.done >= encode_.total;
    frames_left = rest(encode_.done, encode_.total) * unit.value_or(kEncodeMs);
  } else {
    measured = true;
  }

  double join_left = join_default;
  if (join_.since) {
    const auto unit = unit_ms(join_, now);
    const double part =
        join_.total > 0 ? rest(join_.done, join_.total) / static_cast<double>(join_.total) : 0;
    join_left = unit ? rest(join_.done, join_.total) * *unit : join_default * part;
    measured = true;
  }
  double write_left = write_default;
  if (write_.since) {
    write_left = rest(write_.done, write_.total) * unit_ms(write_, now).value_or(kWritePerByteMs);
    join_left = 0;
    frames_left = 0;
    measured = true;
  }
  return {frames_left + join_left + write_left, measured};
}

Overall ExportEstimate::answer(Clock::time_point now) {
  if (done_) return Overall{1.0, 0};
  const auto [left_ms, measured] = left(now);
  const double elapsed = ms_between(started_, now);
  const double total = elapsed + left_ms;
  const double share = total > 0 ? elapsed / total : 0;
  share_ = std::max(share_, std::min(kBeforeWritten, share));
  Overall out{share_, std::nullopt};
  if (measured) out.remaining_ms = static_cast<std::uint64_t>(std::max(1000.0, left_ms));
  return out;
}

Overall ExportEstimate::voiced(std::uint64_t done, std::uint64_t total, std::uint64_t frames,
                               Clock::time_point now) {
  std::lock_guard<std::mutex> lock(mu_);
  if (!voice_.since) {
    voice_.since = started_;
    voice_.done_at_start = 0;
  }
  count(voice_, done, total, now);
  voiced_frames_ = frames;
  return answer(now);
}

Overall ExportEstimate::step(const pipeline::StepReport& r, Clock::time_point now) {
  std::lock_guard<std::mutex> lock(mu_);
  if (!render_start_) render_start_ = now;
  if (r.step != "capturing") captured_ = true;
  if (r.step == "capturing") {
    count(capture_, r.done, r.total, now);
    // The encoders' pace counts only while enough captured frames wait for them.
    const std::uint64_t waiting = r.done > r.encoded ? r.done - r.encoded : 0;
    if (r.encode_total > 0) {
      count(encode_, r.encoded, r.encode_total, now,
            waiting >= std::max<std::uint64_t>(10, r.encode_total / 20));
    }
  } else if (r.step == "encoding") {
    count(encode_, r.done, r.total, now);
  } else if (r.step == "joining") {
    count(join_, r.done, r.total, now);
  } else if (r.step == "writing") {
    count(write_, r.done, r.total, now);
    if (r.total > 0 && r.done >= r.total) {
      done_ = true;
      share_ = 1.0;
      return Overall{1.0, 0};
    }
  }
  // A step after the write: the copy of the last video did not hold and the render goes on.
  done_ = false;
  return answer(now);
}

Overall ExportEstimate::at(Clock::time_point now) {
  std::lock_guard<std::mutex> lock(mu_);
  return answer(now);
}

Overall ExportEstimate::finished() {
  std::lock_guard<std::mutex> lock(mu_);
  done_ = true;
  share_ = 1.0;
  return Overall{1.0, 0};
}

}  // namespace tvrl_renderd::progress
