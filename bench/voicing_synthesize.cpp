// Voicing a fresh 60-second slide (the reuse path: nothing is written)
// against one SHA-256 pass over its WAV bytes.
#include <benchmark/benchmark.h>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <vector>

#include "tvrl_base/fs.hpp"
#include "tvrl_base/hash.hpp"
#include "tvrl_binder/estimate.hpp"
#include "tvrl_tts/wav.hpp"
#include "tvrl_voicing/synthesize.hpp"

#include "support/deck_builder.hpp"

namespace {

namespace fs = std::filesystem;
using tavrel::synthesize::SynthesisInput;

// The project, its open session and the stored slide; error says what failed.
struct Fixture {
  // Optional because make() fills these one by one and may stop early. Members are destroyed in
  // reverse order, so the session and the store go before the folder they were set up in.
  std::optional<tvrl_base::TempDir> tmp;
  std::optional<tvrl_project::store::ProjectStore> store;
  std::optional<tavrel::synthesize::SynthesisSession> session;
  SynthesisInput input;
  std::string wav;
  std::string error;

  // An empty error means that every step succeeded; the benchmarks test it before they touch the
  // optionals.
  Fixture() { error = make(); }

  // Each step needs the one before: the folder holds the deck, the project is created from the
  // deck, and the timeline needs both the project and the open session. The first failure returns
  // at once with the name of its step.
  std::string make() {
    ::setenv("TVRL_MODELS", (fs::path(TVRL_TTS_STANDIN_DIR) / "models").c_str(), 1);
    auto dir = tvrl_base::TempDir::create("tvrl-bench-");
    if (!dir) return "temporary folder: " + dir.error().message;
    tmp.emplace(std::move(dir).value());
    tvrl_pptx::testing::DeckBuilder deck;
    deck.slide({tvrl_pptx::testing::shape(2, "", "<p:ph type=\"title\"/>", "Quarterly results"), "", "", "",
                "", ""});
    deck.write(tmp->path() / "Deck.pptx");
    auto created = tvrl_project::store::ProjectStore::create(tmp->path() / "Deck.pptx", tmp->path());
    if (!created) return "project: " + created.error().display();
    store.emplace(std::move(created).value());

    std::string text;
    for (int i = 0; i < 60; ++i) text += "Revenue grew steadily in every region this quarter. ";
    input.spoken.text = text;
    input.plan.template_ = "data_focus_v1";
    // Placeholders with the length and alphabet of a SHA-256 in hex. The timeline is made from
    // this same input that the benchmark later passes to synthesize_slide.
    input.story_hash = input.storyboard_hash = input.speech_hash = std::string(64, 'a');
    input.slide = 1;
    input.lang = tvrl_binder::story::Lang::En;

    auto opened = tavrel::synthesize::SynthesisSession::open(input);
    if (!opened) return "session: " + opened.error().text();
    session.emplace(std::move(opened).value());
    // A stored 60-second WAV and the fresh timeline made from it.
    wav = tvrl_tts::wav::encode(std::vector<float>(60 * 24000, 0.25f), 24000);
    auto sentences = tvrl_binder::estimate::estimated_speech(input.spoken, input.lang).sentences;
    tvrl_binder::estimate::fit_to_audio(sentences, 60000);
    // Taken from the open session, so the stored timeline names the engine that the benchmark runs
    // with.
    const std::string version = tavrel::synthesize::engine_version_text(
        session->engine_kind(), session->engine_version(), "af_heart");
    auto timeline = tavrel::synthesize::slide_timeline(*store, input, session->engine_kind(), version, wav,
                                                       sentences, tvrl_binder::model::Confidence::Low);
    if (!timeline) return "timeline: " + timeline.error().text();
    // The bytes stored are those the timeline was made from, under the slide number set in the
    // input.
    if (auto written = store->write_slide_audio(input.lang, 1, wav); !written) {
      return "slide audio: " + written.error().display();
    }
    if (auto written = store->write_slide_timeline(input.lang, 1, *timeline); !written) {
      return "slide timeline: " + written.error().display();
    }
    return {};
  }
};

// Built once, by whichever benchmark asks first and before its timed loop. A failed setup isn't
// tried again: both benchmarks skip with the same error.
Fixture& fixture() {
  static Fixture f;
  return f;
}

void BM_Sha256OfWav(benchmark::State& state) {
  Fixture& f = fixture();
  if (!f.error.empty()) return state.SkipWithError(f.error.c_str());
  for (auto _ : state) benchmark::DoNotOptimize(tvrl_base::sha256_hex(f.wav));
  // Total bytes over all iterations, from which the library reports a throughput.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * f.wav.size()));
}

void BM_VoiceFreshSlide(benchmark::State& state) {
  Fixture& f = fixture();
  if (!f.error.empty()) return state.SkipWithError(f.error.c_str());
  for (auto _ : state) {
    auto r = f.session->synthesize_slide(*f.store, f.input);
    if (!r) return state.SkipWithError(r.error().text().c_str());
    // Guards the measurement: a result with a voice other than the stored one stops the run, so
    // its time isn't reported as that of reuse.
    if (r->voice != "af_heart") return state.SkipWithError("not reused");
    benchmark::DoNotOptimize(r);
  }
}

BENCHMARK(BM_Sha256OfWav)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_VoiceFreshSlide)->Unit(benchmark::kMillisecond);

}  // namespace
