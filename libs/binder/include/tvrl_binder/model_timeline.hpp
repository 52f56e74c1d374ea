// The slide timeline: length, transition, audio, timed camera events, speech
// timings and subtitle cues of one slide, with its JSON file form.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "tvrl_base/result.hpp"
#include "tvrl_binder/model_enums.hpp"

namespace tvrl_binder::model {

struct TimelineTransition {
  TransitionEffect effect = TransitionEffect::FadeCross;
  std::optional<TransitionParam> param;
  std::uint32_t duration_ms = 0;
  std::uint32_t before_ms = 0;
  std::uint32_t after_ms = 0;
  bool operator==(const TimelineTransition&) const = default;
};

struct AudioInfo {
  std::string file;
  std::uint32_t duration_ms = 0;
  Confidence timing_confidence = Confidence::Low;
  std::optional<bool> silence_trimmed;
  bool operator==(const AudioInfo&) const = default;
};

struct FrameEvent {
  std::uint32_t action_index = 0;
  ActionType type = ActionType::CameraOverview;
  std::uint32_t start_frame = 0;
  std::uint32_t end_frame = 0;  // inclusive
  std::string track;            // "camera" or "element:<spid>"
  std::uint32_t group = 0;
  ResolvedFrom resolved_from = ResolvedFrom::FallbackProportional;
  std::optional<bool> shifted;
  bool operator==(const FrameEvent&) const = default;
};

struct Word {
  std::string text;
  std::uint32_t start_ms = 0;
  std::uint32_t end_ms = 0;
  bool operator==(const Word&) const = default;
};

struct Sentence {
  std::uint32_t start_ms = 0;
  std::uint32_t end_ms = 0;
  std::string text;
  std::vector<Word> words;
  bool operator==(const Sentence&) const = default;
};

// Character offsets [first, end) into a cue's text before wrapping.
using EmphasisPair = std::array<std::uint32_t, 2>;

struct Cue {
  std::uint32_t start_ms = 0;
  std::uint32_t end_ms = 0;  // exclusive
  std::vector<std::string> lines;
  std::optional<std::vector<EmphasisPair>> emphasis;
  bool operator==(const Cue&) const = default;
};

struct Subtitles {
  bool enabled = false;
  SubtitleMode mode = SubtitleMode::Line;
  std::vector<Cue> cues;
  bool operator==(const Subtitles&) const = default;
};

struct TimelineInputs {
  std::string story_hash;
  std::string speech_hash;
  Confidence speech_confidence = Confidence::Low;
  std::string storyboard_hash;
  std::string audio_hash;
  TtsEngine tts_engine = TtsEngine::Kokoro;
  std::string engine_version;
  std::uint32_t synthesis_revision = 0;
  std::uint32_t timeline_revision = 0;
  bool operator==(const TimelineInputs&) const = default;
};

struct Timeline {
  std::string schema_version;
  std::uint32_t slide_index = 0;
  std::uint32_t fps = 0;
  std::uint32_t duration_ms = 0;
  std::uint32_t duration_frames = 0;
  std::uint32_t lead_in_ms = 0;
  std::uint32_t tail_ms = 0;
  std::optional<TimelineTransition> transition;
  AudioInfo audio;
  std::vector<FrameEvent> events;
  std::vector<Sentence> speech;
  Subtitles subtitles;
  TimelineInputs inputs;
  bool operator==(const Timeline&) const = default;

  // The JSON object, members in declaration order.
  nlohmann::ordered_json to_json_value() const;
  // The slide timeline file: two-space indentation, no final line feed.
  std::string to_json_pretty() const;
  // One line without white space.
  std::string to_json_compact() const;
};

struct TimelineError {
  std::string message;
};

// Strict reading from text: unknown and repeated keys, wrong types and
// out-of-range integers fail; messages end with the line and column.
tvrl_base::Result<Timeline, TimelineError> read_timeline(std::string_view text);
// The same rules on parsed values; members are met in the value's key order.
tvrl_base::Result<Timeline, TimelineError> read_timeline_value(const nlohmann::json& value);
tvrl_base::Result<Timeline, TimelineError> read_timeline_value(const nlohmann::ordered_json& value);

// A timeline's "speech" list alone, by the same rules as inside the record.
tvrl_base::Result<std::vector<Sentence>, TimelineError> read_sentences_value(const nlohmann::json& value);
tvrl_base::Result<std::vector<Sentence>, TimelineError> read_sentences_value(
    const nlohmann::ordered_json& value);

}  // namespace tvrl_binder::model
