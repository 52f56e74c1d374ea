// Slide timeline building: the character clock, subtitle cues and the
// timeline of one slide from its plan, spoken text and speech timings.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tvrl_binder/model.hpp"
#include "tvrl_binder/model_timeline.hpp"
#include "tvrl_binder/text.hpp"
#include "tvrl_binder/story.hpp"

namespace tvrl_binder::timeline {

// When each character of the spoken text is spoken (audio time).
class CharClock {
 public:
  CharClock(std::u32string_view text, const std::vector<model::Sentence>& sentences,
            std::uint32_t audio_ms);

  // Start of the first timed character at or after i; else the end of the
  // last timed one before i; else the audio length.
  std::uint32_t time_at(std::size_t i) const;
  // End of the last timed character before index e.
  std::optional<std::uint32_t> end_before(std::size_t e) const;

  std::vector<std::optional<std::uint32_t>> starts;
  std::vector<std::optional<std::uint32_t>> ends;
  std::uint32_t end_ms = 0;

 private:
  std::vector<std::optional<std::uint32_t>> next_start_;  // per index, n + 1 entries
  std::vector<std::optional<std::uint32_t>> prev_end_;    // end of last timed char before i
};

// [first, end) character range of emphasised spoken text.
struct EmphasisRange {
  std::size_t first = 0;
  std::size_t end = 0;
  bool operator==(const EmphasisRange&) const = default;
};

// Intermediate cue: character range and audio times.
struct CueSpan {
  std::size_t first = 0;
  std::size_t end = 0;
  std::uint32_t start_ms = 0;
  std::uint32_t end_ms = 0;
  bool operator==(const CueSpan&) const = default;
};

std::vector<EmphasisRange> emphasis_ranges(const story::Spoken& spoken);

std::vector<model::Cue> subtitle_cues(std::u32string_view chars, const CharClock& clock,
                                      const std::vector<EmphasisRange>& emphasis,
                                      story::Lang lang, std::size_t max_lines,
                                      std::uint32_t lead_in_ms, std::uint32_t duration_ms);

// Appends the cue spans of chars[first, end), split at clause marks, breaks
// or spaces while a span lasts longer than five seconds.
void split_by_time(std::u32string_view chars, const CharClock& clock, std::size_t first,
                   std::size_t end, bool english, std::vector<CueSpan>& out);

std::vector<std::string> wrap(std::u32string_view text, std::size_t width, std::size_t max_lines,
                              bool english);

// Index of the occurrence-th (default first) exact occurrence of word.
std::optional<std::size_t> locate(std::u32string_view chars, std::string_view word,
                                  std::optional<std::uint32_t> occurrence);
// The same through `occ`, an index over the characters kept for many calls.
std::optional<std::size_t> locate(text::Occurrences& occ, std::string_view word,
                                  std::optional<std::uint32_t> occurrence);

struct TimelineOptions {
  std::string engine_version;
  std::string audio_file;
  std::string audio_hash;
  std::string story_hash;
  std::string storyboard_hash;
  std::string speech_hash;
  std::size_t max_lines = 2;
  std::uint32_t fps = 30;
  std::uint32_t lead_in_ms = 300;
  std::uint32_t tail_ms = 700;
  std::uint32_t min_tail_ms = 0;
  std::uint32_t trigger_preroll_ms = 0;
  std::uint32_t synthesis_revision = 0;
  bool subtitles_enabled = true;
  model::SubtitleMode subtitle_mode = model::SubtitleMode::Line;
  model::TtsEngine tts_engine = model::TtsEngine::Kokoro;
  model::Confidence speech_confidence = model::Confidence::Low;
};

model::Timeline build_timeline(const model::SlidePlan& plan, const story::Spoken& spoken,
                               const std::vector<model::Sentence>& sentences,
                               std::uint32_t audio_ms, story::Lang lang, TimelineOptions options);

}  // namespace tvrl_binder::timeline
