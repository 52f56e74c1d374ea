// Many directives on one slide: compiling the script, building the slide's
// timeline and repairing its storyboard. Items are directives, so a flat
// items/s from 1k up to the script's directive cap means a flat cost per
// directive. Compiling 100k directives, past the cap, times the refusal.
#include <benchmark/benchmark.h>
#include <cstdint>
#include <string>

#include "tvrl_binder/bind.hpp"
#include "tvrl_binder/estimate.hpp"
#include "tvrl_binder/repair.hpp"
#include "tvrl_binder/story.hpp"
#include "tvrl_binder/timeline.hpp"

namespace {

using namespace tvrl_binder;

enum Shape : int {
  kBare = 0,      // "[focus: TextBox 1]" lines and nothing to say
  kRepeated = 1,  // each before the same words
  kDistinct = 2,  // each before words of its own
};

std::string script(Shape shape, std::int64_t n) {
  std::string s = "---\nslide: 1\ntitle: Results\nvoice_style: warm\nlang: en\n---\n";
  for (std::int64_t i = 0; i < n; ++i) {
    s += "[focus: TextBox 1]";
    if (shape == kRepeated) s += " revenue grew,";
    if (shape == kDistinct) s += " item " + std::to_string(i) + " grew,";
    s += '\n';
  }
  return s;
}

bind::CompileInput input(Shape shape, std::int64_t n) {
  bind::CompileInput in;
  in.story = script(shape, n);
  bind::SlideGeometry g;
  g.slide = 1;
  g.elements.push_back({"shape_1", "shape", model::Box{0.1, 0.2, 0.3, 0.2}, "TextBox 1", std::nullopt, 2, 0});
  in.geometry = {g};
  in.project_name = "bench";
  in.template_id = "data_focus_v1";
  return in;
}

void BM_CompileDirectives(benchmark::State& state) {
  const bind::CompileInput in = input(static_cast<Shape>(state.range(0)), state.range(1));
  for (auto _ : state) benchmark::DoNotOptimize(bind::compile(in));
  state.SetItemsProcessed(state.iterations() * state.range(1));
}

// Slide 1's spoken text, or nothing when the script was refused.
const story::Spoken* compiled_slide(const bind::CompileOutput& out) {
  const auto it = out.spoken.find(1);
  if (it == out.spoken.end() || out.storyboard.slides.empty()) return nullptr;
  return &it->second;
}

void BM_TimelineDirectives(benchmark::State& state) {
  const bind::CompileOutput out = bind::compile(input(static_cast<Shape>(state.range(0)), state.range(1)));
  const story::Spoken* compiled = compiled_slide(out);
  if (compiled == nullptr) return state.SkipWithError("slide 1 was not compiled");
  const story::Spoken& spoken = *compiled;
  auto est = estimate::estimated_speech(spoken, story::Lang::En);
  const std::uint32_t audio = est.total_ms + 1000;
  estimate::fit_to_audio(est.sentences, audio);
  for (auto _ : state) {
    benchmark::DoNotOptimize(timeline::build_timeline(out.storyboard.slides.at(0), spoken, est.sentences,
                                                      audio, story::Lang::En, {}));
  }
  state.SetItemsProcessed(state.iterations() * state.range(1));
}

void BM_RepairDirectives(benchmark::State& state) {
  const bind::CompileOutput out = bind::compile(input(static_cast<Shape>(state.range(0)), state.range(1)));
  const story::Spoken* compiled = compiled_slide(out);
  if (compiled == nullptr) return state.SkipWithError("slide 1 was not compiled");
  const std::string yaml = out.storyboard.to_yaml();
  const repair::SpokenBySlide spoken = {{1, compiled->text}};
  for (auto _ : state) benchmark::DoNotOptimize(repair::repair_storyboard(yaml, spoken));
  state.SetItemsProcessed(state.iterations() * state.range(1));
}

// Up to the most directives a script may hold; a script with more is refused.
constexpr auto kMaxDirectives = static_cast<std::int64_t>(story::kMaxScriptDirectives);

void sizes(benchmark::internal::Benchmark* b) {
  for (int shape : {kBare, kRepeated, kDistinct}) {
    for (std::int64_t n : {std::int64_t{1000}, std::int64_t{10000}, kMaxDirectives}) b->Args({shape, n});
  }
  b->ArgNames({"shape", "directives"})->Unit(benchmark::kMillisecond);
}

void refused_sizes(benchmark::internal::Benchmark* b) {
  sizes(b);
  for (int shape : {kBare, kRepeated, kDistinct}) b->Args({shape, 100000});
}

BENCHMARK(BM_CompileDirectives)->Apply(refused_sizes);
BENCHMARK(BM_TimelineDirectives)->Apply(sizes);
BENCHMARK(BM_RepairDirectives)->Apply(sizes);

}  // namespace
