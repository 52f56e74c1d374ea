// Script parsing and body analysis on a long script and on bracket-heavy text.
#include <benchmark/benchmark.h>

#include <string>

#include "tvrl_binder/story.hpp"

namespace {

// Every section has its own front matter and a body mixing Chinese, English, emphasis and four
// kinds of bracket directive, so the cost grows with `slides` alone.
std::string long_script(int slides) {
  std::string s;
  for (int i = 1; i <= slides; ++i) {
    s += "---\nslide: " + std::to_string(i) + "\ntitle: Slide " + std::to_string(i) +
         "\nvoice_style: warm\nlang: zh\n---\n";
    s += "## 第" + std::to_string(i) + "页\n今天我们看[focus: Chart 1 | glow]营收，"
         "[pause: 300] then **growth** [speed: 1.2]and [say: yínháng]银行.\n\n";
  }
  return s;
}

// The summed text sizes give the optimiser a result it must keep, so no body's analysis can be
// dropped.
void BM_ParseAndAnalyse(benchmark::State& state) {
  const std::string script = long_script(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    const auto parsed = tvrl_binder::story::parse(script);
    std::size_t chars = 0;
    for (const auto& s : parsed.sections) {
      chars += tvrl_binder::story::analyse_body(s.body, s.body_line, s.front.slide)
                   .spoken.text.size();
    }
    benchmark::DoNotOptimize(chars);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * script.size()));
}
BENCHMARK(BM_ParseAndAnalyse)->Arg(100)->Arg(1000);

// Each 10-byte unit opens two square brackets and a parenthesis but closes just one bracket, so
// unclosed openings pile up to the end of the body.
void BM_UnclosedBrackets(benchmark::State& state) {
  std::string body;
  for (int i = 0; i < state.range(0); ++i) body += "[a: x [T](";
  for (auto _ : state) {
    benchmark::DoNotOptimize(tvrl_binder::story::analyse_body(body, 1, std::nullopt));
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * body.size()));
}
// From 10 kB to 1 MB: a steady bytes/s means that an opening does not cost a scan of the whole
// rest.
BENCHMARK(BM_UnclosedBrackets)->Arg(1000)->Arg(100000);

}  // namespace
