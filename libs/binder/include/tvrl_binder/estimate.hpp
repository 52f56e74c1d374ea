// Speech-length estimate: sentence and word timings of a spoken text from its
// characters, language, pauses and speeds, and scaling them to real audio.
#pragma once

#include <cstdint>
#include <vector>

#include "tvrl_binder/model_timeline.hpp"
#include "tvrl_binder/story.hpp"

namespace tvrl_binder::estimate {

struct Estimate {
  std::vector<model::Sentence> sentences;  // audio time, no lead-in
  std::uint32_t total_ms = 0;
};

Estimate estimated_speech(const story::Spoken& spoken, story::Lang lang);

// Scales every sentence and word time so the latest end becomes audio_ms.
void fit_to_audio(std::vector<model::Sentence>& sentences, std::uint32_t audio_ms);

}  // namespace tvrl_binder::estimate
