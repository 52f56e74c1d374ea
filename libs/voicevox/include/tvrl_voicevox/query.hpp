// VOICEVOX audio queries: the core's JSON kept as written, the global
// settings the binding changes, and the start and end of every mora.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "tvrl_base/json.hpp"
#include "tvrl_base/result.hpp"
#include "tvrl_voicevox/error.hpp"

namespace tvrl_voicevox {

// One audio query. Keys the binding does not set pass through unchanged;
// objects keep their keys sorted, so the text written back has them in
// ascending byte order.
class AudioQuery {
 public:
  AudioQuery() = default;
  explicit AudioQuery(nlohmann::json value) : value_(std::move(value)) {}

  // Reads a query text as the core wrote it (the last of a repeated key wins,
  // nesting is limited). The error is the reader's message.
  static tvrl_base::Result<AudioQuery, tvrl_base::json::JsonError> parse(std::string_view text);

  const nlohmann::json& value() const { return value_; }
  // Sets a top-level key to the float's exact value widened to double. A
  // query that is not an object is left unchanged.
  void set(std::string_view key, float v);
  void set_speed(float v) { set("speedScale", v); }
  // Compact text, no spaces, keys of every object in ascending byte order.
  std::string to_json() const;

 private:
  nlohmann::json value_;
};

// The fields of a query the timings read; numbers are read as 32-bit floats.
struct QMora {
  std::string text;
  std::optional<float> consonant_length;  // seconds; none when absent or null
  float vowel_length = 0;                 // seconds
  float pitch = 0;
};

struct QPhrase {
  std::vector<QMora> moras;
  std::optional<QMora> pause_mora;
  bool is_interrogative = false;
};

struct QView {
  std::vector<QPhrase> accent_phrases;
  float speed_scale = 0;          // `speedScale`
  float pre_phoneme_length = 0;   // `prePhonemeLength`, seconds
  float post_phoneme_length = 0;  // `postPhonemeLength`, seconds
};

// Reads the typed view of a query; the error names the field and its place.
tvrl_base::Result<QView, tvrl_base::json::JsonError> read_view(const AudioQuery& query);

// One timed stretch of the produced audio.
struct MoraTiming {
  std::string text;  // empty for the leading and trailing silence
  double start = 0;  // seconds from the start of the audio
  double end = 0;
  bool pause = false;  // leading and trailing silence and pause moras

  bool operator==(const MoraTiming&) const = default;
};

// Frames of 256 samples at 24000 Hz.
inline constexpr float kFramesPerSecond = 93.75f;
inline constexpr float kUpspeakFrames = 14.0f;

// Leading silence, every mora and pause mora, trailing silence, in audio
// order, each starting where the previous ended. Fails with Input
// "audio query: <reader's message>" when the query does not read as QView.
tvrl_base::Result<std::vector<MoraTiming>, Error> mora_timings(const AudioQuery& query,
                                                               bool upspeak);

}  // namespace tvrl_voicevox
