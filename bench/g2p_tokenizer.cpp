// Tokenizer time on long runs of affix characters, each one span without
// spaces or one span per word; every case should take well under a second,
// and a long span's time should grow in proportion to its length.
#include <benchmark/benchmark.h>

#include <string>

#include "tvrl_g2p/en/tokenizer.hpp"

namespace {

std::string repeat(const std::string& piece, int times) {
  std::string out;
  out.reserve(piece.size() * static_cast<std::size_t>(times));
  for (int i = 0; i < times; ++i) out += piece;
  return out;
}

void run(benchmark::State& state, const std::string& text) {
  const auto& tokenizer = tvrl_g2p::en::tokenizer::get();
  std::size_t tokens = 0;
  for (auto _ : state) {
    const auto out = tokenizer.tokenize(text);
    tokens = out.size();
    benchmark::DoNotOptimize(out.data());
  }
  state.counters["tokens"] = static_cast<double>(tokens);
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(text.size()));
}

void BM_Apostrophes(benchmark::State& state) { run(state, std::string(100000, '\'')); }
BENCHMARK(BM_Apostrophes)->Unit(benchmark::kMillisecond);

// Straight and curly quote marks, single and double, in turn.
void BM_MixedQuotes(benchmark::State& state) {
  run(state, repeat("\"'\xE2\x80\x9C\xE2\x80\x9D\xE2\x80\x98\xE2\x80\x99\"'", 10000));
}
BENCHMARK(BM_MixedQuotes)->Unit(benchmark::kMillisecond);

void BM_HelloDot(benchmark::State& state) { run(state, repeat("Hello.", 100000)); }
BENCHMARK(BM_HelloDot)->Unit(benchmark::kMillisecond);

// One span of "Hello." at doubling lengths, 100,000 to 1,600,000 characters:
// the time should grow in proportion (the fitted complexity is printed as
// the "_BigO" and "_RMS" lines).
void BM_HelloDotLength(benchmark::State& state) {
  run(state, repeat("Hello.", static_cast<int>(state.range(0) / 6)));
  state.SetComplexityN(state.range(0));
}
BENCHMARK(BM_HelloDotLength)
    ->Arg(100000)
    ->Arg(200000)
    ->Arg(400000)
    ->Arg(800000)
    ->Arg(1600000)
    ->Unit(benchmark::kMillisecond)
    ->Complexity(benchmark::oN);

}  // namespace
