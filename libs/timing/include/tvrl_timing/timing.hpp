// Word timing from engine timings: the estimate's sentences and words, re-timed
// from Kokoro's per-phoneme spans or VOICEVOX's moras. Pure: no I/O, no state.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "tvrl_binder/model_enums.hpp"
#include "tvrl_binder/model_timeline.hpp"
#include "tvrl_binder/story.hpp"
#include "tvrl_g2p/segments.hpp"
#include "tvrl_tts/error.hpp"
#include "tvrl_voicevox/query.hpp"

namespace tvrl_timing {

using Lang = tvrl_binder::story::Lang;
using tvrl_binder::model::Sentence;

// What an engine reports: Kokoro's phoneme timings or VOICEVOX's moras.
using EngineTimings =
    std::variant<std::span<const tvrl_tts::Timing>, std::span<const tvrl_voicevox::MoraTiming>>;

struct RealSpeech {
  std::vector<Sentence> sentences;
  tvrl_binder::model::Confidence confidence = tvrl_binder::model::Confidence::High;
};

// One phoneme unit's text and the Kokoro timings [first, end) that spoke it.
struct UnitSpan {
  std::string text;
  std::size_t first = 0;
  std::size_t end = 0;
  bool operator==(const UnitSpan&) const = default;
};

// One character of a unit's text and when it is spoken.
struct CharTime {
  char32_t c = 0;
  std::uint32_t start_ms = 0;
  std::uint32_t end_ms = 0;
  bool operator==(const CharTime&) const = default;
};

// Seconds to milliseconds: x 1000, half away from zero, saturating (NaN gives 0).
std::uint32_t to_ms(double seconds);

// The sentences of estimated_speech(spoken, lang) with the times the engine
// reports; `phonemes` is what Kokoro spoke (empty for VOICEVOX). Nothing when
// the two cannot be aligned; the caller then falls back to the estimate.
std::optional<RealSpeech> real_speech(const tvrl_binder::story::Spoken& spoken, Lang lang,
                                      const EngineTimings& timings,
                                      const tvrl_g2p::SegmentedPhonemes& phonemes);

// A word's share of speaking time, at least 1: its characters for Japanese,
// the non-white-space characters of its phonemes for Chinese and English.
std::uint64_t word_weight(std::string_view word, Lang lang);

// The VOICEVOX step: every word, in order, with its weight (one per word of
// all sentences), placed on the non-pause moras. Nothing without a non-pause
// mora, without words, or with fewer moras than words.
std::optional<std::vector<Sentence>> on_moras(std::vector<Sentence> sentences,
                                              std::span<const std::uint64_t> weights,
                                              std::span<const tvrl_voicevox::MoraTiming> moras);

// Kokoro's timing positions of the phoneme string's non-white-space
// characters, or nothing when those characters differ from the timings'
// non-white-space characters in count or value, or there are no timings.
std::optional<std::vector<std::size_t>> phoneme_positions(std::span<const tvrl_tts::Timing> timings,
                                                          std::u32string_view phonemes);

// The span of every unit with a non-white-space phoneme, walking the phoneme
// characters `p` (white space removed) with `positions` from phoneme_positions.
// Nothing when a unit does not continue the string, the units and separators do
// not use it up exactly, or no span results.
std::optional<std::vector<UnitSpan>> unit_spans(const tvrl_g2p::SegmentedPhonemes& phonemes,
                                                std::u32string_view p,
                                                std::span<const std::size_t> positions);

// The character times of the spans, spread evenly over each span's time.
std::vector<CharTime> char_times(std::span<const UnitSpan> spans,
                                 std::span<const tvrl_tts::Timing> timings);

// A word's alphabetic and numeric characters in lower case (one may give several).
std::u32string normalize(std::string_view word);

// The first character of a character time's comparable form (lower case,
// non-alphanumeric removed), or 0 when that form is empty.
char32_t comparable(char32_t c);

// The first and last positions of word w among the comparable forms `keys`,
// scanning at most min(size - p, |w| + 24) positions from p; nothing when not
// all of w was met in order there.
std::optional<std::pair<std::size_t, std::size_t>> next_char_span(std::span<const char32_t> keys,
                                                                  std::size_t p,
                                                                  std::u32string_view w);

}  // namespace tvrl_timing
