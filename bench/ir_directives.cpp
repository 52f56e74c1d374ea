// A document with many focus directives on one slide: opening it (compiling
// the script), validating it and previewing the slide. Items are directives,
// so a flat items/s from 1k to 100k means a flat cost per directive.
#include <benchmark/benchmark.h>

#include <string>

#include "tvrl_ir/project.hpp"

namespace {

using tavrel::ir::Project;

std::string story(std::int64_t n) {
  std::string s = "---\nslide: 1\ntitle: Results\nvoice_style: warm\nlang: en\n---\n";
  for (std::int64_t i = 0; i < n; ++i) s += "[focus: TextBox 1] item " + std::to_string(i) + " grew,\n";
  return s;
}

std::vector<tvrl_binder::bind::SlideGeometry> geometry() {
  tvrl_binder::bind::SlideGeometry g;
  g.slide = 1;
  g.elements.push_back({"shape_1", "shape", tvrl_binder::model::Box{0.1, 0.2, 0.3, 0.2}, "TextBox 1", std::nullopt, 2, 0});
  return {g};
}

void BM_OpenDirectives(benchmark::State& state) {
  const std::string text = story(state.range(0));
  for (auto _ : state) benchmark::DoNotOptimize(Project("p", "bench", text, geometry(), {}, "data_focus_v1"));
  state.SetItemsProcessed(state.iterations() * state.range(0));
}

void BM_ValidateDirectives(benchmark::State& state) {
  const Project doc("p", "bench", story(state.range(0)), geometry(), {}, "data_focus_v1");
  for (auto _ : state) benchmark::DoNotOptimize(doc.validate(std::nullopt, std::nullopt, std::nullopt));
  state.SetItemsProcessed(state.iterations() * state.range(0));
}

void BM_PreviewDirectives(benchmark::State& state) {
  const Project doc("p", "bench", story(state.range(0)), geometry(), {}, "data_focus_v1");
  for (auto _ : state) benchmark::DoNotOptimize(doc.preview_with(1, true, std::nullopt));
  state.SetItemsProcessed(state.iterations() * state.range(0));
}

BENCHMARK(BM_OpenDirectives)->Arg(1000)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ValidateDirectives)->Arg(1000)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PreviewDirectives)->Arg(1000)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond);

}  // namespace
