// Speech-length estimate: sentence and word timings of a spoken text from its
// characters, language, pauses and speeds, and scaling them to real audio.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "tvrl_binder/model_timeline.hpp"
#include "tvrl_binder/story.hpp"

namespace tvrl_binder::estimate {

struct Estimate {
  std::vector<model::Sentence> sentences;  // audio time, no lead-in
  std::uint32_t total_ms = 0;
  // The pause directives' milliseconds counted before each word, in word
  // order over all sentences, then those counted after the last word.
  std::vector<std::uint32_t> pauses;
};

Estimate estimated_speech(const story::Spoken& spoken, story::Lang lang);

// The longest audio of one slide, speech and pauses together (10 minutes).
inline constexpr std::uint32_t kMaxSlideAudioMs = 10 * 60 * 1000;

// The shortest audio of a slide that plays silent (no word, or none a voice
// can speak), so a viewer can read it: 3 s beside its lead-in and tail.
inline constexpr std::uint32_t kSilentMinMs = 3000;

// The audio length a slide is shown for before it is voiced: the estimate's
// total, at least kSilentMinMs for a text without words.
std::uint32_t shown_ms(const Estimate& estimate);

// A stretch of the spoken text [start, end) (characters) spoken at one rate.
struct RateSpan {
  std::size_t start = 0;
  std::size_t end = 0;
  float rate = 1.0f;
  bool operator==(const RateSpan&) const = default;
};

// The spoken text cut where the speech rate changes, by the rule the
// estimate uses: a [speed] holds from its position to the end of its
// sentence or the next [speed]. One span at 1.0 without speed directives;
// none for an empty text.
std::vector<RateSpan> rate_spans(const story::Spoken& spoken);

// Scales every sentence and word time so the latest end becomes audio_ms.
void fit_to_audio(std::vector<model::Sentence>& sentences, std::uint32_t audio_ms);

}  // namespace tvrl_binder::estimate
