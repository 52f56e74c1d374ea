// English normaliser time on long texts without spaces and on plain prose, at
// doubling lengths: each family should grow in proportion to its length (the
// fitted complexity is printed as "_BigO"/"_RMS" lines).
#include <benchmark/benchmark.h>

#include <cstdint>
#include <string>

#include "tvrl_g2p/en/normalize.hpp"

namespace {

std::string repeat(const std::string& piece, std::int64_t chars) {
  std::string out;
  out.reserve(static_cast<std::size_t>(chars) + piece.size());
  while (static_cast<std::int64_t>(out.size()) < chars) out += piece;
  return out;
}

void run(benchmark::State& state, const std::string& piece) {
  const std::string text = repeat(piece, state.range(0));
  for (auto _ : state) {
    auto out = tvrl_g2p::en::normalize::normalize(text);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetComplexityN(state.range(0));
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(text.size()));
}

// Lengths in characters: 75,000 to 1,200,000 ("Hello." 100,000 times is 600,000).
#define LENGTHS ->RangeMultiplier(2)->Range(75000, 1200000)->Unit(benchmark::kMillisecond)->Complexity(benchmark::oN)

// Dot-joined words: every word start is a candidate for the address patterns.
void BM_HelloDot(benchmark::State& state) { run(state, "Hello."); }
BENCHMARK(BM_HelloDot) LENGTHS;

// Dash-joined words: file-name and e-mail runs that never end.
void BM_DashJoined(benchmark::State& state) { run(state, "a-"); }
BENCHMARK(BM_DashJoined) LENGTHS;

// One word: candidates for the per-unit pattern at every letter.
void BM_OneLongWord(benchmark::State& state) { run(state, "abcdefgh"); }
BENCHMARK(BM_OneLongWord) LENGTHS;

// One number: candidates for the unit patterns at every digit.
void BM_OneLongNumber(benchmark::State& state) { run(state, "1234567890"); }
BENCHMARK(BM_OneLongNumber) LENGTHS;

// Ordinary narration with something for every pass, for comparison.
void BM_Prose(benchmark::State& state) {
  run(state,
      "Visit example.com or mail team@example.org at 5:30 pm on 2024-03-05; the file is "
      "report_final.pdf, speeds of 20 km/h for 10-20 min cost $20/month. ");
}
BENCHMARK(BM_Prose) LENGTHS;

}  // namespace
