// Kokoro word alignment of long English slides, with words that match their
// phoneme units and with words that never match (the scan window bounds both).
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "tvrl_binder/story.hpp"
#include "tvrl_timing/timing.hpp"

namespace {

struct Slide {
  tvrl_binder::story::Spoken spoken;
  tvrl_g2p::SegmentedPhonemes phonemes;
  std::vector<tvrl_tts::Timing> timings;
};

// `words` words of five letters in sentences of twelve; the units carry the
// spoken words, or other letters when `match` is false.
Slide slide(std::size_t words, bool match) {
  Slide s;
  const std::string letters = "abcdefghijklmnopqrstuvwxyz";
  double t = 0;
  for (std::size_t i = 0; i < words; ++i) {
    std::string word;
    for (std::size_t k = 0; k < 5; ++k) word += letters[(i * 7 + k * 3) % 26];
    const bool end = i % 12 == 11 || i + 1 == words;
    s.spoken.text += word;
    s.spoken.text += end ? ". " : " ";
    std::string unit = word;
    if (!match) unit.assign(5, static_cast<char>('0' + i % 10));
    s.phonemes.segments.push_back({unit, unit, {{unit, unit}}, std::string(1, ' ')});
    s.phonemes.phonemes += unit;
    s.phonemes.phonemes += ' ';
    for (std::size_t k = 0; k <= unit.size(); ++k) {
      const char c = k < unit.size() ? unit[k] : ' ';
      s.timings.push_back({t, t + 0.05, static_cast<char32_t>(c)});
      t += 0.05;
    }
  }
  return s;
}

void align(benchmark::State& state, bool match) {
  const Slide s = slide(static_cast<std::size_t>(state.range(0)), match);
  for (auto _ : state) {
    auto r = tvrl_timing::real_speech(s.spoken, tvrl_timing::Lang::En,
                                      std::span<const tvrl_tts::Timing>(s.timings), s.phonemes);
    if (!r) state.SkipWithError("alignment failed");
    benchmark::DoNotOptimize(r);
  }
  state.SetComplexityN(state.range(0));
}

void BM_AlignMatching(benchmark::State& state) { align(state, true); }
void BM_AlignNeverMatching(benchmark::State& state) { align(state, false); }

BENCHMARK(BM_AlignMatching)->Arg(5000)->Arg(20000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_AlignNeverMatching)->Arg(5000)->Arg(20000)->Unit(benchmark::kMillisecond);

}  // namespace
