#include "tvrl_renderd/progress.hpp"

#include <algorithm>
#include <cmath>
#include <utility>

#include "tvrl_base/json.hpp"

#include "cache_file.hpp"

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
// pace over its last seconds shows, weighed against the one measured by an
// earlier export as if that had been shown by this many screenshots (by fewer
// a default cost).
constexpr double kKnownShots = 20;
constexpr double kDefaultShots = 5;
constexpr auto kShotWindow = std::chrono::milliseconds(2000);
// A pace needs this much of a step's reports, and is taken over this much of its recent past.
constexpr auto kMeasured = std::chrono::milliseconds(500);
constexpr auto kRecent = std::chrono::milliseconds(1000);
// The encoders report every half second or so, and go slower as fewer pieces
// are left: their pace alone is taken over this much of their recent past,
// weighed against the expected one as if that had been shown for this long.
constexpr auto kAloneWindow = std::chrono::milliseconds(3000);
constexpr auto kAloneShown = std::chrono::milliseconds(1000);
// Once the capture ends its share of the cores goes to the encoders: alone
// they take this share of the cost per frame they showed beside it (since
// their count first moved), weighed against the cost an earlier export
// measured alone as if that had been shown by this many frames; beside the
// capture they could do this share of what they do alone.
constexpr double kAloneShare = 0.5;
constexpr double kAloneFrames = 500;
// The machine's pace against the one an earlier export measured, as the
// capture shows it, is taken as no more than this many times slower or faster.
constexpr double kLoadBound = 4;
// The soundtrack's pace is taken over this much of its recent past.
constexpr auto kSoundWindow = std::chrono::milliseconds(3000);
// A join that runs past the cost expected of it is told a tenth of that cost still.
constexpr double kOverrun = 0.1;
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
constexpr const char* kCounts[] = {"frames", "encoded",    "encode_total", "shots",       "shot_total",
                                   "copies", "copy_total", "sound",        "sound_total", "bytes"};

std::uint64_t* count_of(Report& r, std::string_view key) {
  pipeline::StepReport& s = r.step;
  if (key == "frames") return &r.frames;
  if (key == "encoded") return &s.encoded;
  if (key == "encode_total") return &s.encode_total;
  if (key == "shots") return &s.shots;
  if (key == "shot_total") return &s.shot_total;
  if (key == "copies") return &s.copies;
  if (key == "copy_total") return &s.copy_total;
  if (key == "sound") return &s.sound;
  if (key == "sound_total") return &s.sound_total;
  if (key == "bytes") return &s.bytes;
  return nullptr;
}

// The kept paces: each key, its field and the largest value taken as real.
constexpr std::uint64_t kPacesBytes = 4096;
struct KeptPace {
  const char* key;
  std::optional<double> Paces::*field;
  double max;
};
constexpr KeptPace kKept[] = {
    {"shot_ms", &Paces::shot_ms, 60000},
    {"encode_ms", &Paces::encode_ms, 10000},
    {"join_ms", &Paces::join_ms, 60000},
    {"join_mb_ms", &Paces::join_mb_ms, 60000},
};

}  // namespace

Paces read_paces(const std::filesystem::path& file) {
  Paces out;
  if (file.empty()) return out;
  auto bytes = pipeline::read_cache_file(file, kPacesBytes);
  if (!bytes) return out;
  auto doc = tvrl_base::json::parse(*bytes);
  if (!doc || !doc->value.is_object()) return out;
  for (const KeptPace& kept : kKept) {
    const auto it = doc->value.find(kept.key);
    if (it == doc->value.end() || !it->is_number()) continue;
    const double v = it->get<double>();
    if (std::isfinite(v) && v > 0 && v <= kept.max) out.*kept.field = v;
  }
  return out;
}

tvrl_base::Result<void, tvrl_base::IoError> write_paces(const std::filesystem::path& file,
                                                        const Paces& paces) {
  tvrl_base::json::Json out = tvrl_base::json::Json::object();
  for (const KeptPace& kept : kKept) {
    if (const auto& v = paces.*kept.field) out[kept.key] = *v;
  }
  std::error_code ec;
  std::filesystem::create_directories(file.parent_path(), ec);
  if (ec)
    return tvrl_base::err(
        tvrl_base::IoError{"create folder " + file.parent_path().string() + ": " + ec.message(), ec.value()});
  return tvrl_base::write_file_atomic(file, tvrl_base::json::compact(out) + "\n");
}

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

std::size_t ExportEstimate::Track::reached(double count) const {
  std::size_t i = 0;
  while (i < counts.size() && counts[i].second < count) ++i;
  return i;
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

double ExportEstimate::shot_cost() const {
  const double prior = known_.shot_ms.value_or(kShotMs);
  const auto shown = capture_.rate(kShotWindow);
  if (!weighed_ || !shown) return prior;
  const double weight = capture_.done() / (capture_.done() + (known_.shot_ms ? kKnownShots : kDefaultShots));
  return weight / *shown + (1 - weight) * prior;
}

double ExportEstimate::load() const {
  return std::clamp(shot_cost() / known_.shot_ms.value_or(kShotMs), 1 / kLoadBound, kLoadBound);
}

double ExportEstimate::alone_cost() const {
  // What an earlier export measured, on a machine as much slower now as the capture shows.
  const double known = known_.encode_ms.value_or(kEncodeMs) * load();
  const auto beside = encode_.rate(std::chrono::hours(1));
  if (!beside || *beside <= 0) return known;
  const double n = encode_.done();
  const double weight = n / (n + kAloneFrames);
  return weight * kAloneShare / *beside + (1 - weight) * known;
}

std::pair<double, bool> ExportEstimate::left(Clock::time_point now) const {
  const double video = video_frames();
  const double frames = frames_ > 0 ? static_cast<double>(frames_) : video;
  // The join at its bytes once it tells them, else at the seconds of video.
  const double join_expected =
      (join_bytes_ > 0 && known_.join_mb_ms ? *known_.join_mb_ms * static_cast<double>(join_bytes_) / 1e6
       : known_.join_ms                     ? *known_.join_ms * video / kFps
                                            : kJoinMs + kJoinPerSecondMs * video / kFps) *
      load();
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
  // The soundtrack, encoded beside the pieces, at its pace (none known: done in time); while the
  // capture runs, what it has not encoded when the capture ends goes faster as the encoders do.
  const auto sound_left = [&](double capture_left) {
    const auto pace = sound_.rate(kSoundWindow);
    if (!pace) return 0.0;
    const double rest = std::max(0.0, sound_.left() - *pace * since_last(sound_));
    const double by_then = *pace * capture_left;
    return rest <= by_then ? rest / *pace : capture_left + (rest - by_then) * kAloneShare / *pace;
  };

  if (!render_start_) {
    double voice_left = voice_.left() * kVoiceMs;
    if (const auto r = voice_.rate(std::chrono::hours(1))) voice_left = voice_.left() / *r;
    return {voice_left + kStartMs + frames * kCaptureMs + frames * kEncodeMs + join_expected + write_default,
            false};
  }

  bool measured = false;
  double capture_left = 0;
  double encode_left = 0;
  double beside_left = 0;  // what runs beside the pieces: the soundtrack
  if (!alone_.began() && !join_.began() && !write_.began()) {
    // Capture and encoding run at once; what the encoders still have to do
    // when the capture ends follows.
    if (weighed_) {
      // The pace an earlier export measured tells the time as soon as the screenshots are known.
      const bool shown = capture_.rate(kShotWindow).has_value();
      measured = shown || known_.shot_ms.has_value();
      capture_left = capture_.left() * shot_cost();
      if (shown) capture_left = std::max(0.0, capture_left - since_last(capture_));
    } else if (const auto pace = captured_.rate(std::chrono::hours(1))) {
      // Frames come in bursts (a run of copies at once): their pace over the whole capture.
      capture_left = std::max(0.0, captured_.left() / *pace - since_last(captured_));
      measured = true;
    } else {
      capture_left = captured_.began() ? captured_.left() * kCaptureMs : frames * kCaptureMs;
      if (captured_.done() == 0) capture_left += kStartMs;
    }
    // The encoders go on beside the capture until it ends, at the pace they
    // show or, while they wait for frames, at what they could do beside it;
    // the frames they have not encoded by then take them the cost of encoding
    // alone.
    if (encode_.began()) {
      const double cost = alone_cost();
      const double could = std::max(encode_.rate(kRecent).value_or(0), kAloneShare / cost);
      encode_left = std::max(0.0, encode_.left() - could * capture_left) * cost;
    } else {
      encode_left = frames * kEncodeMs;
    }
    beside_left = sound_left(capture_left);
  } else if (alone_.began() && !join_.began() && !write_.began()) {
    // Their pace over their last seconds alone, weighed against the expected one.
    const double expected = 1 / alone_cost();
    double pace = expected;
    if (const auto shown = alone_.rate(kAloneWindow)) {
      const double alone_ms = ms_between(alone_.counts.front().first, alone_.counts.back().first);
      const double weight =
          alone_ms / (alone_ms + std::chrono::duration<double, std::milli>(kAloneShown).count());
      pace = weight * *shown + (1 - weight) * expected;
      measured = true;
    }
    encode_left = std::max(0.0, alone_.left() / pace - since_moved(alone_));
    beside_left = sound_left(0);
  }

  double join_left = join_expected;
  if (join_.began() && !write_.began()) {
    // Its count is the soundtrack's milliseconds still being encoded, then
    // the video's joined, which ffmpeg tells only now and then: the
    // soundtrack's rest at its pace, then the expected cost less the time the
    // join itself has run (a tenth of that cost once past it), nothing once
    // its count is whole.
    const std::size_t joining = join_.reached(join_.total / 2);
    if (joining == join_.counts.size()) {
      join_left = sound_left(0) + join_expected;
    } else if (join_.done() < join_.total) {
      const double run = ms_between(join_.counts[joining].first, now);
      join_left = std::max(join_expected - run, kOverrun * join_expected);
    } else {
      join_left = 0;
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
  return {std::max(capture_left + encode_left, beside_left) + join_left + write_left, measured};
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
  if (r.sound_total > 0) take(sound_, static_cast<double>(r.sound), static_cast<double>(r.sound_total));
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
    join_bytes_ = std::max(join_bytes_, r.bytes);
    take(join_, static_cast<double>(r.done), static_cast<double>(r.total));
    // Its first half is the soundtrack's milliseconds, once they are told.
    const double half = static_cast<double>(r.total) / 2;
    if (sound_.began() && sound_.total == half)
      take(sound_, std::min(static_cast<double>(r.done), half), half);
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
  // From the join's first report past the soundtrack's encode to the write's.
  if (const std::size_t joining = join_.reached(join_.total / 2);
      joining < join_.counts.size() && write_.began()) {
    const double took = ms_between(join_.counts[joining].first, write_.counts.front().first);
    out.join_ms = took * kFps / video_frames();
    if (join_bytes_ > 0) out.join_mb_ms = took / (static_cast<double>(join_bytes_) / 1e6);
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
