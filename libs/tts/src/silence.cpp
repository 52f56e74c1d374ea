/*
 * Finds silence in audio and adds to it. trim_range() measures overlapping windows and gives the
 * part of a chunk that is loud enough to keep. insert_pauses() splits the audio into short frames,
 * looks for a quiet stretch near the end of each punctuation mark, and plans how much silence to
 * add there; only then does it build the output, in place if the buffer has room. Both judge
 * loudness relative to the loudest frame of the audio they are given, not against a fixed level.
 */
#include "tvrl_tts/silence.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include "tvrl_tts/chunk.hpp"

namespace tvrl_tts::silence {
namespace {

constexpr std::int64_t kTrimHop = 512;
constexpr std::int64_t kTrimFrame = 2048;
constexpr float kTopDb = -60.0f;
// run_around() returns 31 entries, which is 2 * 15 + 1, so the two must change together.
constexpr std::int64_t kSearchFrames = 15;

// Root mean square of samples[begin, end) over `length` positions (positions
// outside the samples count as 0).
float rms(std::span<const float> samples, std::size_t begin, std::size_t end, double length) {
  double sum = 0;
  for (std::size_t i = begin; i < end; ++i) {
    // Squares are taken in float but summed in double, so small ones are not lost in a long sum.
    // The divisor stays the full length even for a cut window: 1024 samples of 1.0 over a length
    // of 2048 give about 0.707.
    const float sq = samples[i] * samples[i];
    sum += static_cast<double>(sq);
  }
  return std::sqrt(static_cast<float>(sum / length));
}

// The floor of 1e-10 keeps the logarithm finite, so digital silence reads -100 dB. An input of 1
// gives 0 dB and 0.1 gives -20 dB; NaN also lands on the floor, because fmax returns the other
// operand.
float decibels(float r) { return 10.0f * std::log10(std::fmax(r * r, 1e-10f)); }

// Maximum that starts at 0 and skips NaN.
float peak_of(const std::vector<float>& values) {
  float peak = 0;
  for (float v : values)
    if (!std::isnan(v) && v > peak) peak = v;
  return peak;
}

// A double truncated toward zero into int64, saturating; NaN gives 0.
std::int64_t trunc_i64(double v) {
  if (std::isnan(v)) return 0;
  if (v >= 9223372036854775807.0) return std::numeric_limits<std::int64_t>::max();
  if (v <= -9223372036854775808.0) return std::numeric_limits<std::int64_t>::min();
  return static_cast<std::int64_t>(v);
}

// C++ division truncates toward zero, so -1 / 240 gives 0; the correction makes it -1.
std::int64_t floor_div(std::int64_t a, std::int64_t b) {
  std::int64_t q = a / b;
  if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
  return q;
}

}  // namespace

std::pair<std::size_t, std::size_t> trim_range(std::span<const float> samples) {
  const auto len = static_cast<std::int64_t>(samples.size());
  // Windows are centred on multiples of the hop, starting at 0, so there is at least one even for
  // empty input. 5000 samples give 10, the last centred on 4608.
  const std::int64_t count = len / kTrimHop + 1;
  std::vector<float> energy(static_cast<std::size_t>(count));
  for (std::int64_t i = 0; i < count; ++i) {
    const std::int64_t begin = std::max<std::int64_t>(0, i * kTrimHop - kTrimFrame / 2);
    const std::int64_t end = std::min(len, i * kTrimHop + kTrimFrame / 2);
    energy[static_cast<std::size_t>(i)] =
        rms(samples, static_cast<std::size_t>(begin), static_cast<std::size_t>(std::max(begin, end)),
            static_cast<double>(kTrimFrame));
  }
  const float ref = decibels(peak_of(energy));
  std::int64_t first = -1;
  std::int64_t last = -1;
  for (std::int64_t i = 0; i < count; ++i) {
    // A window counts as sound if it is less than 60 dB below the loudest one. In a fully silent
    // chunk every window equals the reference, so the difference is 0 and nothing is trimmed.
    if (decibels(energy[static_cast<std::size_t>(i)]) - ref > kTopDb) {
      if (first < 0) first = i;
      last = i;
    }
  }
  if (first < 0) return {0, 0};
  // The range runs from the first loud hop to the end of the last one. With 5000 samples, hops 2
  // to 7 give 1024 to 4096, while a last hop of 9 would end at 5120 and is cut to 5000.
  return {static_cast<std::size_t>(first * kTrimHop),
          static_cast<std::size_t>(std::min(len, (last + 1) * kTrimHop))};
}

// The frame size must not be zero. Samples after the last whole frame are ignored.
QuietFrames quiet_frames(std::span<const float> samples, std::size_t frame) {
  QuietFrames out;
  const std::size_t count = samples.size() / frame;
  out.energy.resize(count);
  for (std::size_t j = 0; j < count; ++j)
    out.energy[j] = rms(samples, j * frame, (j + 1) * frame, static_cast<double>(frame));
  // Quiet means at most 1% of the peak amplitude, so a peak of 0.5 sets the limit at 0.005. The
  // comparison includes equality so that all-zero audio, with a limit of 0, is quiet throughout.
  const double threshold = static_cast<double>(peak_of(out.energy)) * 0.01;
  out.quiet.resize(count);
  for (std::size_t j = 0; j < count; ++j)
    out.quiet[j] = static_cast<double>(out.energy[j]) <= threshold;
  return out;
}

// Lists the frames by distance from c: c, c - 1, c + 1, c - 2 and so on up to 15 away. On a tie
// the earlier frame comes first. Entries may be negative or past the end, which the caller's quiet
// test turns down.
std::array<std::int64_t, 31> run_around(std::int64_t c) {
  std::array<std::int64_t, 31> order{};
  order[0] = c;
  for (std::int64_t d = 1; d <= kSearchFrames; ++d) {
    order[static_cast<std::size_t>(2 * d - 1)] = c - d;
    order[static_cast<std::size_t>(2 * d)] = c + d;
  }
  return order;
}

Paused insert_pauses(std::vector<float> samples, std::vector<Timing> timings, std::uint32_t rate,
                     double sentence_pause, double clause_pause) {
  if (timings.empty() || (sentence_pause == 0 && clause_pause == 0))
    return {std::move(samples), std::move(timings)};
  const std::size_t len = samples.size();
  // Frames last 10 ms, which is 240 samples at a rate of 24000; very low rates still get one
  // sample.
  const auto frame =
      std::max<std::size_t>(1, static_cast<std::size_t>(std::floor(rate * 0.01)));
  const QuietFrames frames = quiet_frames(samples, frame);
  const auto count = static_cast<std::int64_t>(frames.quiet.size());
  auto quiet = [&](std::int64_t k) {
    // Frames outside the audio are not quiet, which also ends the two widening loops below at
    // either edge.
    return k >= 0 && k < count && frames.quiet[static_cast<std::size_t>(k)];
  };

  // First the insertions (point, zero count) and the shifted timings; then the
  // output at its final size by block copies and zero fills.
  struct Insertion {
    std::size_t pos;
    std::size_t zeros;
  };
  std::vector<Insertion> insertions;
  double shift = 0;
  std::size_t cursor = 0;
  std::size_t added = 0;
  std::vector<Timing> shifted;
  shifted.reserve(timings.size());
  for (const Timing& t : timings) {
    // A mark's own timing moves only by the silence added before it; its own pause is added to the
    // shift afterwards and affects the phonemes that follow.
    shifted.push_back({t.start + shift, t.end + shift, t.phoneme});
    double pause = 0;
    if (chunk::is_sentence_mark(t.phoneme)) pause = sentence_pause;
    else if (chunk::is_clause_mark(t.phoneme)) pause = clause_pause;
    if (pause == 0) continue;

    // Uses the unshifted end, because the frames index the original samples.
    const std::int64_t q = trunc_i64(t.end * rate);
    const std::int64_t c = floor_div(q, static_cast<std::int64_t>(frame));
    std::int64_t k = -1;
    for (std::int64_t candidate : run_around(c)) {
      if (quiet(candidate)) {
        k = candidate;
        break;
      }
    }
    // With no quiet frame in reach the pause is skipped, so silence is not cut into the middle of
    // sound.
    if (k < 0) continue;
    std::int64_t n = k;
    while (quiet(n - 1)) --n;
    std::int64_t m = k;
    while (quiet(m + 1)) ++m;
    const std::int64_t run = m - n + 1;
    // Silence already present counts toward the pause. At a rate of 24000, a 0.5 s pause over a
    // quiet run of 25 frames lacks 0.25 s, so 6000 zeros go in; if the run starts at frame 140
    // they go in at sample 240 * 152 = 36480, its middle.
    const double p = pause - 0.01 * static_cast<double>(run);
    if (p <= 0) continue;

    // A point not after the cursor puts the silence right after the previous one.
    const std::size_t pos = std::min(len, frame * static_cast<std::size_t>(n + run / 2));
    // Keeps the positions from ever decreasing. Both copy loops below rely on that, since they
    // take each block as the span between neighbouring positions.
    cursor = std::max(cursor, pos);
    const auto zeros = static_cast<std::size_t>(trunc_i64(p * rate));
    insertions.push_back({cursor, zeros});
    added += zeros;
    shift += p;
  }
  if (insertions.empty()) return {std::move(samples), std::move(timings)};

  if (samples.capacity() >= len + added) {
    // Room enough: move the blocks back from the end, in place.
    samples.resize(len + added);
    // Working from the last block to the first, each block moves to a later place before anything
    // overwrites it. With 10 samples and 3 zeros at position 4, samples 4 to 9 move to 7 to 12 and
    // 4 to 6 are cleared; the part before the first insertion is already in place.
    std::size_t src_end = len;
    std::size_t dst_end = len + added;
    for (auto it = insertions.rbegin(); it != insertions.rend(); ++it) {
      const auto block_begin = samples.begin() + static_cast<std::ptrdiff_t>(it->pos);
      std::copy_backward(block_begin, samples.begin() + static_cast<std::ptrdiff_t>(src_end),
                         samples.begin() + static_cast<std::ptrdiff_t>(dst_end));
      dst_end -= src_end - it->pos;
      std::fill(samples.begin() + static_cast<std::ptrdiff_t>(dst_end - it->zeros),
                samples.begin() + static_cast<std::ptrdiff_t>(dst_end), 0.0f);
      dst_end -= it->zeros;
      src_end = it->pos;
    }
    return {std::move(samples), std::move(shifted)};
  }
  std::vector<float> out;
  out.reserve(len + added);
  std::size_t from = 0;
  for (const Insertion& ins : insertions) {
    out.insert(out.end(), samples.begin() + static_cast<std::ptrdiff_t>(from),
               samples.begin() + static_cast<std::ptrdiff_t>(ins.pos));
    out.resize(out.size() + ins.zeros, 0.0f);
    from = ins.pos;
  }
  // Adds what follows the last insertion, which the loop does not reach.
  out.insert(out.end(), samples.begin() + static_cast<std::ptrdiff_t>(from), samples.end());
  return {std::move(out), std::move(shifted)};
}

}  // namespace tvrl_tts::silence
