// Kokoro synthesis on the stand-in English model: create() plus the WAV
// encoding of its samples, for a phoneme text of six chunks. "rtf" is compute
// time over audio time.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "tvrl_base/utf8.hpp"
#include "tvrl_tts/kokoro.hpp"
#include "tvrl_tts/wav.hpp"

namespace {

using tvrl_tts::kokoro::Kokoro;

// The text grows by whole sentences while it stays within 3000, counted in code points because
// most phoneme signs take several bytes. One sentence is 58, so 51 copies give 2958 and a 52nd
// would make 3016.
std::string phoneme_text() {
  const std::string sentence = "ðɪs ɪz ɐ lˈɔŋ sˈɛntəns, sˈɛd ðə vˈɔɪs; ænd ɪt ˈɛndz hˈɪɹ. ";
  std::string text;
  while (tvrl_base::count_code_points(text) + tvrl_base::count_code_points(sentence) <= 3000)
    text += sentence;
  return text;
}

// Opened on the first call and kept by pointer, so its destructor never runs at exit. A failed
// open ends the whole program.
Kokoro& engine() {
  static Kokoro* k = [] {
    auto r = Kokoro::open(true, std::filesystem::path(TVRL_TTS_STANDIN_DIR) / "models", std::nullopt);
    if (!r) {
      std::fprintf(stderr, "%s\n", r.error().display().c_str());
      std::exit(1);
    }
    return new Kokoro(std::move(r).value());
  }();
  return *k;
}

void BM_CreateAndEncode(benchmark::State& state) {
  const std::string text = phoneme_text();
  // Fetched before the loop, so opening the engine stays out of the timing.
  Kokoro& k = engine();
  double audio_seconds = 0;
  for (auto _ : state) {
    auto r = k.create(text, "af_heart", {});
    if (!r) {
      state.SkipWithError(r.error().display().c_str());
      return;
    }
    std::string wav = tvrl_tts::wav::encode(r->samples, tvrl_tts::kokoro::kSampleRate);
    benchmark::DoNotOptimize(wav.data());
    audio_seconds += static_cast<double>(r->samples.size()) / tvrl_tts::kokoro::kSampleRate;
  }
  state.counters["audio_s"] = audio_seconds / static_cast<double>(state.iterations());
  // A rate is audio seconds per elapsed second, and kInvert turns it over: 200 s of audio made in
  // 20 s gives 0.1. UseRealTime below makes the elapsed time wall-clock time.
  state.counters["rtf"] =
      benchmark::Counter(audio_seconds, benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_CreateAndEncode)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
