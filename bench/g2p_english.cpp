// English phonemizer throughput on a 10,000-word text (target: 20,000 words
// per second on one core).
#include <benchmark/benchmark.h>

#include <cstdint>
#include <string>
#include <vector>

#include "tvrl_g2p/en/pipeline.hpp"

namespace {

// Both the number of words make_text() writes and the numerator of words_per_second, so the rate
// stays right if it changes.
constexpr int kWords = 10000;

// A deterministic narration-like text: sentences of common words with some
// numbers, names, hyphenated words and punctuation.
std::string make_text() {
  const std::vector<std::string> words = {
      "the", "of", "and", "to", "a", "in", "is", "it", "that", "for", "you", "was", "with",
      "on", "as", "have", "but", "be", "they", "this", "from", "we", "slide", "shows",
      "revenue", "growth", "quarter", "team", "customers", "product", "market", "design",
      "results", "improved", "strategy", "platform", "users", "data", "report", "project",
      "explains", "important", "because", "future", "simple", "research", "launch",
      "engineering", "presentation", "video", "narration", "better", "faster", "global",
      "London", "Tuesday", "well-known", "co-op", "don't", "it's", "we'll", "iPhone",
      "42", "2024", "3.5", "$20", "10%", "1,250", "21st", "NASA", "API", "cloud-based",
      "analytics", "Kubernetes", "reading", "walked", "cities", "quickly"};
  // The fixed seed gives the same text on every run, which keeps timings comparable.
  std::uint64_t state = 12345;
  auto next = [&] {
    // A linear congruential generator modulo 2^64, relying on unsigned wraparound. Its low bits
    // repeat with short periods, so the shift keeps only the top 31.
    state = state * 6364136223846793005ULL + 1442695040888963407ULL;
    return static_cast<std::size_t>(state >> 33);
  };
  std::string text;
  int in_sentence = 0;
  for (int i = 0; i < kWords; ++i) {
    std::string w = words[next() % words.size()];
    // Only a to z are raised, so "42" or "$20" can open a sentence unchanged, while "iPhone"
    // becomes "IPhone" there.
    if (in_sentence == 0 && w[0] >= 'a' && w[0] <= 'z') w[0] = static_cast<char>(w[0] - 32);
    text += w;
    ++in_sentence;
    // The limit is drawn anew after each word, from 8 to 17. At 8 words only a draw of 0 ends the
    // sentence; at 17 every draw does.
    if (in_sentence >= 8 + static_cast<int>(next() % 10)) {
      text += next() % 5 == 0 ? "? " : ". ";
      in_sentence = 0;
    } else if (next() % 12 == 0) {
      text += ", ";
    } else {
      text += ' ';
    }
  }
  return text;
}

void BM_PhonemizeEnglish10kWords(benchmark::State& state) {
  const std::string text = make_text();
  // Run once untimed, so that tables built on first use don't count towards the first iteration.
  benchmark::DoNotOptimize(tvrl_g2p::en::phonemize_segments("Warm up the tables."));
  for (auto _ : state) {
    auto result = tvrl_g2p::en::phonemize_segments(text);
    benchmark::DoNotOptimize(result);
  }
  // The flag multiplies by the iterations and divides by the time: 10 passes in 2 seconds give
  // 10,000 * 10 / 2 = 50,000 words per second.
  state.counters["words_per_second"] =
      benchmark::Counter(kWords, benchmark::Counter::kIsIterationInvariantRate);
}
BENCHMARK(BM_PhonemizeEnglish10kWords)->Unit(benchmark::kMillisecond);

}  // namespace
