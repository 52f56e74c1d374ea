// The engine's loaded state, shared by the loading and synthesis sources.
#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "ort.hpp"
#include "tvrl_tts/kokoro.hpp"
#include "tvrl_tts/voices.hpp"

namespace tvrl_tts::kokoro {

struct Kokoro::Impl {
  explicit Impl(voices::Voices v) : voices(std::move(v)) {}

  voices::Voices voices;
  std::string token_input;
  Vocab vocab;
  bool durations = false;
  std::vector<std::string> outputs;  // output names in model order

  // The session and its guard: one run at a time. `poisoned` is set when an
  // exception left a run while the lock was held.
  ort::Session session;
  std::mutex mu;
  bool poisoned = false;
};

}  // namespace tvrl_tts::kokoro
