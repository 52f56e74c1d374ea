#include "tvrl_renderd/progress.hpp"

#include <algorithm>
#include <utility>

#include "tvrl_base/json.hpp"

namespace tvrl_renderd::progress {

namespace {

using Clock = ExportEstimate::Clock;

// Costs until a step's own can be measured (the share rests on them, and the
// time left on those of the steps not begun): a browser's start and page,
// milliseconds per screenshot, per captured frame while the capture does not
// count its screenshots, per encoded frame, per slide voiced, the join per
// second of video and the write per byte.
constexpr double kStartMs = 2000;
constexpr double kShotMs = 60;
constexpr double kCaptureMs = 20;
constexpr double kEncodeMs = 5;
constexpr double kVoiceMs = 2000;
constexpr double kJoinMs = 100;
constexpr double kJoinPerSecondMs = 6;
constexpr double kWritePerByteMs = 1.0 / 200000.0;  // 200 MB/s
constexpr double kFramesPerSlide = 120;
constexpr double kFps = 30;
// A copy of the frame before costs about a hundredth of a screenshot.
constexpr double kCopyShare = 0.01;
// The capture's first screenshots come from its first browser alone, and more
// browsers join it as the pace rises: its cost per screenshot is the one its
// recent pace shows, weighed against the one measured by an earlier export as
// if that had been shown by this many screenshots (by fewer a default cost).
constexpr double kKnownShots = 20;
constexpr double kDefaultShots = 5;
// A pace needs this much of a step's reports, and is taken over this much of its recent past.
constexpr auto kMeasured = std::chrono::milliseconds(500);
constexpr auto kRecent = std::chrono::milliseconds(1000);
// The encoders report every half second or so: their pace alone is weighed
// against the expected one as if that had been shown for this long.
constexpr auto kAloneShown = std::chrono::milliseconds(500);
// The share stays below 1 until the video is written.
constexpr double kBeforeWritten = 0.99;

double ms_between(Clock::time_point a, Clock::time_point b) {
  return std::max(0.0, std::chrono::duration<double, std::milli>(b - a).count());
}

std::uint64_t whole_ms(Clock::time_point from, Clock::time_point to) {
  return static_cast<std::uint64_t>(
      std::max<std::int64_t>(0, std::chrono::duration_cast<std::chrono::milliseconds>(to - from).count()));
}

// The trace's counts beside step, done and total, in line order.
constexpr const char* kCounts[] = {"frames",     "encoded", "encode_total", "shots",
                                   "shot_total", "copies",  "copy_total"};

std::uint64_t* count_of(Report& r, std::string_view key) {
  pipeline::StepReport& s = r.step;
  if (key == "frames") return &r.frames;
  if (key == "encoded") return &s.encoded;
  if (key == "encode_total") return &s.encode_total;
  if (key == "shots") return &s.shots;
  if (key == "shot_total") return &s.shot_total;
  if (key == "copies") return &s.copies;
  if (key == "copy_total") return &s.copy_total;
  return nullptr;
}

}  // namespace

std::string trace_line(const Report& r) {
  tvrl_base::json::Json out = tvrl_base::json::Json::object();
  out["at_ms"] = r.at_ms;
  out["step"] = r.step.step;
  out["done"] = r.step.done;
  out["total"] = r.step.total;
  Report copy = r;
  for (const char* key : kCounts) {
    if (const std::uint64_t n = *count_of(copy, key); n != 0) out[key] = n;
  }
  return tvrl_base::json::compact(out);
}

std::optional<std::vector<Report>> read_trace(std::string_view text) {
  std::vector<Report> out;
  while (!text.empty()) {
    const std::size_t end = std::min(text.find('\n'), text.size());
    const std::string_view line = text.substr(0, end);
    text.remove_prefix(std::min(end + 1, text.size()));
    if (line.find_first_not_of(" \t\r") == std::string_view::npos) continue;
    auto doc = tvrl_base::json::parse(line);
    if (!doc || !doc->value.is_object()) return std::nullopt;
    Report r;
    for (const auto& [key, value] : doc->value.items()) {
      if (key == "step") {
        if (!value.is_string()) return std::nullopt;
        r.step.step = value.get<std::string>();
        continue;
      }
      std::uint64_t* n = key == "at_ms"   ? &r.at_ms
                         : key == "done"  ? &r.step.done
                         : key == "total" ? &r.step.total
                                          : count_of(r, key);
      if (n == nullptr || !value.is_number_unsigned()) return std::nullopt;
      *n = value.get<std::uint64_t>();
    }
    if (r.step.step.empty()) return std::nullopt;
    out.push_back(std::move(r));
  }
  return out;
}

void ExportEstimate::Track::add(Clock::time_point now, double done, double all) {
  total = all;
  // Counts never run back, whatever a report says.
  counts.emplace_back(now, std::max(done, this->done()));
  if (counts.back().second <= counts.front().second) first = counts.size() - 1;
}

std::optional<double> ExportEstimate::Track::rate(Clock::duration window) const {
  if (counts.size() < 2) return std::nullopt;
  const Clock::time_point last_t = counts.back().first;
  // The last report at least `window` back, or the one before the count first moved.
  const auto later =
      std::upper_bound(counts.begin() + static_cast<std::ptrdiff_t>(first), counts.end(), last_t - window,
                       [](Clock::time_point t, const auto& c) { return t < c.first; });
  const auto after = static_cast<std::size_t>(later - counts.begin());
  const std::size_t from = after > first ? after - 1 : first;
  // A window in which the count stood still: the pace since it first moved.
  if (auto p = pace_from(from)) return p;
  return pace_from(first);
}

std::optional<double> ExportEstimate::Track::average() const {
  if (counts.empty()) return std::nullopt;
  return pace_from(0);
}

std::optional<double> ExportEstimate::Track::pace_from(std::size_t i) const {
  const auto& [t, done] = counts[i];
  const auto& [last_t, last_done] = counts.back();
  if (last_t - t < kMeasured || last_done <= done) return std::nullopt;
  return (last_done - done) / ms_between(t, last_t);
}

std::optional<double> ExportEstimate::Track::cost_since_half() const {
  if (counts.empty()) return std::nullopt;
  std::size_t i = 0;
  while (i + 1 < counts.size() && counts[i].second < total / 2) ++i;
  const auto& [t, done] = counts[i];
  const auto& [last_t, last_done] = counts.back();
  if (last_t - t < kMeasured || last_done <= done) return std::nullopt;
  return ms_between(t, last_t) / (last_done - done);
}

double ExportEstimate::video_frames() const {
  // Those of the voiced slides, else extrapolated from them, else the render's.
  if (voice_.done() > 0 && voiced_frames_ > 0) {
    return static_cast<double>(voiced_frames_) * voice_.total / voice_.done();
  }
  if (frames_ > 0) return static_cast<double>(frames_);
  return kFramesPerSlide * std::max(1.0, voice_.total);
}

std::pair<double, bool> ExportEstimate::left(Clock::time_point now) const {
  const double video = video_frames();
  const double frames = frames_ > 0 ? static_cast<double>(frames_) : video;
  const double join_default =
      known_.join_ms ? *known_.join_ms * video / kFps : kJoinMs + kJoinPerSecondMs * video / kFps;
  const double write_default = kWritePerByteMs * video * 1000.0;  // some 1 kB a frame
  const auto since_last = [now](const Track& t) {
    return t.began() ? ms_between(t.counts.back().first, now) : 0.0;
  };
  // Since the report where the count reached what it is now.
  const auto since_moved = [now](const Track& t) {
    std::size_t i = t.counts.size();
    while (i > 1 && t.counts[i - 2].second >= t.done()) --i;
    return i > 0 ? ms_between(t.counts[i - 1].first, now) : 0.0;
  };

  if (!render_start_) {
    double voice_left = voice_.left() * kVoiceMs;
    if (const auto r = voice_.rate(std::chrono::hours(1))) voice_left = voice_.left() / *r;
    return {voice_left + kStartMs + frames * kCaptureMs + frames * kEncodeMs + join_default + write_default,
            false};
  }

  bool measured = false;
  double capture_left = 0;
  double encode_left = 0;
  if (!alone_.began() && !join_.began() && !write_.began()) {
    // Capture and encoding run at once; what the encoders still have to do
    // when the capture ends follows.
    if (weighed_) {
      const double prior = 1 / known_.shot_ms.value_or(kShotMs);
      double pace = prior;
      if (const auto shown = capture_.rate(kRecent)) {
        const double weight =
            capture_.done() / (capture_.done() + (known_.shot_ms ? kKnownShots : kDefaultShots));
        pace = weight * *shown + (1 - weight) * prior;
        measured = true;
      }
      capture_left = capture_.left() / pace;
      if (measured) capture_left = std::max(0.0, capture_left - since_last(capture_));
    } else if (const auto pace = captured_.rate(std::chrono::hours(1))) {
      // Frames come in bursts (a run of copies at once): their pace over the whole capture.
      capture_left = std::max(0.0, captured_.left() / *pace - since_last(captured_));
      measured = true;
    } else {
      capture_left = captured_.began() ? captured_.left() * kCaptureMs : frames * kCaptureMs;
      if (captured_.done() == 0) capture_left += kStartMs;
    }
    // The encoders go on at the pace they show beside the capture until it
    // ends; the frames they have not encoded by then take them the cost of
    // encoding alone.
    if (encode_.began()) {
      const auto beside = encode_.rate(kRecent);
      const double by_then = beside ? *beside * capture_left : 0;
      encode_left = std::max(0.0, encode_.left() - by_then) * known_.encode_ms.value_or(kEncodeMs);
    } else {
      encode_left = frames * kEncodeMs;
    }
  } else if (alone_.began() && !join_.began() && !write_.began()) {
    // Their pace since the capture ended, weighed against the expected one.
    const double expected = 1 / known_.encode_ms.value_or(kEncodeMs);
    double pace = expected;
    if (const auto shown = alone_.average()) {
      const double alone_ms = ms_between(alone_.counts.front().first, alone_.counts.back().first);
      const double weight =
          alone_ms / (alone_ms + std::chrono::duration<double, std::milli>(kAloneShown).count());
      pace = weight * *shown + (1 - weight) * expected;
      measured = true;
    }
    encode_left = std::max(0.0, alone_.left() / pace - since_moved(alone_));
  }

  double join_left = join_default;
  if (join_.began() && !write_.began()) {
    // Its count moves only now and then: at its own pace once it did, else
    // at the expected cost less the time it has run.
    if (const auto pace = join_.rate(std::chrono::hours(1))) {
      join_left = std::max(0.0, join_.left() / *pace - since_last(join_));
    } else {
      join_left = std::max(0.0, join_default - ms_between(join_.counts.front().first, now));
    }
    measured = true;
  }
  double write_left = write_default;
  if (write_.began()) {
    const auto pace = write_.rate(kRecent);
    write_left = write_.left() * (pace ? 1 / *pace : kWritePerByteMs);
    join_left = 0;
    measured = true;
  }
  return {capture_left + encode_left + join_left + write_left, measured};
}

Overall ExportEstimate::answer(Clock::time_point now) {
  if (done_) return Overall{1.0, 0};
  const auto [left_ms, measured] = left(now);
  const double elapsed = ms_between(started_, now);
  double share = elapsed + left_ms > 0 ? elapsed / (elapsed + left_ms) : 0;
  // Work done moves the share however the time left changed: over the time
  // since the last answer, as far as the time left now says.
  if (moved_ && answered_) {
    const double dt = ms_between(*answered_, now);
    if (dt + left_ms > 0) share = std::max(share, share_ + (1 - share_) * dt / (dt + left_ms));
  }
  moved_ = false;
  answered_ = now;
  share_ = std::max(share_, std::min(kBeforeWritten, share));
  // Once told, the time left stays told.
  paced_ = paced_ || measured;
  Overall out{share_, std::nullopt};
  if (paced_) out.remaining_ms = static_cast<std::uint64_t>(std::max(1.0, left_ms));
  return out;
}

Overall ExportEstimate::voiced(std::uint64_t done, std::uint64_t total, std::uint64_t frames,
                               Clock::time_point now) {
  std::lock_guard<std::mutex> lock(mu_);
  if (listener_) {
    Report r{whole_ms(started_, now), {}, frames};
    r.step.step = "voicing";
    r.step.done = done;
    r.step.total = total;
    listener_(r);
  }
  // The voicing began with the export.
  if (!voice_.began()) voice_.add(started_, 0, static_cast<double>(total));
  moved_ = moved_ || static_cast<double>(done) > voice_.done();
  voice_.add(now, static_cast<double>(done), static_cast<double>(total));
  voiced_frames_ = frames;
  return answer(now);
}

Overall ExportEstimate::step(const pipeline::StepReport& r, Clock::time_point now) {
  std::lock_guard<std::mutex> lock(mu_);
  if (listener_) {
    Report kept{whole_ms(started_, now), r, 0};
    kept.step.elapsed_ms = 0;
    kept.step.left_ms.reset();
    listener_(kept);
  }
  if (!render_start_) render_start_ = now;
  const auto take = [&](Track& t, double done, double total) {
    moved_ = moved_ || done > t.done();
    t.add(now, done, total);
  };
  if (r.step == "capturing") {
    frames_ = std::max({frames_, r.total, r.encode_total});
    take(captured_, static_cast<double>(r.done), static_cast<double>(r.total));
    // Screenshots and copies weighed, once the capture counts them.
    weighed_ = weighed_ || r.shot_total + r.copy_total > 0;
    if (weighed_) {
      take(capture_, static_cast<double>(r.shots) + kCopyShare * static_cast<double>(r.copies),
           static_cast<double>(r.shot_total) + kCopyShare * static_cast<double>(r.copy_total));
    }
    if (r.encode_total > 0) {
      take(encode_, static_cast<double>(r.encoded), static_cast<double>(r.encode_total));
      // Every frame captured (the browsers still closing): the encoders go on alone.
      if (r.total > 0 && r.done >= r.total) {
        take(alone_, static_cast<double>(r.encoded), static_cast<double>(r.encode_total));
      }
    }
  } else if (r.step == "encoding") {
    frames_ = std::max(frames_, r.total);
    take(alone_, static_cast<double>(r.done), static_cast<double>(r.total));
  } else if (r.step == "joining") {
    take(join_, static_cast<double>(r.done), static_cast<double>(r.total));
  } else if (r.step == "writing") {
    take(write_, static_cast<double>(r.done), static_cast<double>(r.total));
    if (r.total > 0 && r.done >= r.total) {
      done_ = true;
      share_ = 1.0;
      return Overall{1.0, 0};
    }
  }
  // A step after the write: the copy of the last video did not hold and the render goes on.
  if (r.step != "writing") {
    done_ = false;
    write_ = Track{};
  }
  return answer(now);
}

Paces ExportEstimate::paces() const {
  std::lock_guard<std::mutex> lock(mu_);
  Paces out = known_;
  // The capture's second half, its browsers all started by then.
  if (weighed_ && capture_.ended()) {
    if (const auto cost = capture_.cost_since_half()) out.shot_ms = cost;
  }
  // From the capture's end to the encoders' last frame.
  if (alone_.ended() && encode_.began()) {
    if (const auto pace = alone_.average()) out.encode_ms = 1 / *pace;
  }
  // From the join's first report to the write's.
  if (join_.began() && write_.began()) {
    out.join_ms = ms_between(join_.counts.front().first, write_.counts.front().first) * kFps / video_frames();
  }
  return out;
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

Overall ExportEstimate::take(const Report& r) {
  const Clock::time_point now = started_ + std::chrono::milliseconds(r.at_ms);
  if (r.step.step == "voicing") return voiced(r.step.done, r.step.total, r.frames, now);
  return step(r.step, now);
}

void ExportEstimate::listen_for_testing(std::function<void(const Report&)> listener) {
  std::lock_guard<std::mutex> lock(mu_);
  listener_ = std::move(listener);
}

}  // namespace tvrl_renderd::progress
