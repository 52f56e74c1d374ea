// Silence trimming of one chunk's audio and pause lengthening at punctuation.
// The float precisions of every step are fixed, so results match sample for
// sample: squares in float, sums in double, the mean as float, sqrt and log10
// in float. Neither operation fails.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <utility>
#include <vector>

#include "tvrl_tts/error.hpp"

namespace tvrl_tts::silence {

// The half-open sample range that is not silence relative to the audio's own
// peak: frames of 2048 samples every 512, sound above -60 dB. (0, 0) for no
// audio; all-zero audio is kept whole.
std::pair<std::size_t, std::size_t> trim_range(std::span<const float> samples);

struct QuietFrames {
  std::vector<float> energy;  // root mean square of each whole frame
  std::vector<bool> quiet;    // energy at most 1 % of the peak energy
};

// Energies and quiet flags of the whole frames of `frame` samples (a shorter
// block at the end is no frame).
QuietFrames quiet_frames(std::span<const float> samples, std::size_t frame);

// The candidate frames around frame c, in search order: c, c-1, c+1, ... c-15, c+15.
std::array<std::int64_t, 31> run_around(std::int64_t c);

struct Paused {
  std::vector<float> samples;
  std::vector<Timing> timings;
};

// Lengthens the pause at each sentence (".!?…") and clause (",;:") mark of the
// timings to the wanted seconds by inserting zeros in the middle of the quiet
// run the model left near the mark, and shifts every later timing. Returns the
// input unchanged when nothing is inserted.
Paused insert_pauses(std::vector<float> samples, std::vector<Timing> timings, std::uint32_t rate,
                     double sentence_pause, double clause_pause);

}  // namespace tvrl_tts::silence
