// The import's font scan on one slide holding 128 KiB and 1 MiB of text:
// the scan alone (its time grows with the text, not with its square), and the
// whole stage 1 of the 1 MiB deck beside its own office conversion (counter
// "import_per_convert"). Needs soffice (TVRL_SOFFICE or PATH) and PDFium (found as
// the application finds it, else the library fetched by scripts/install-deps).
#include <benchmark/benchmark.h>
#include <cstdlib>
#include <map>
#include <memory>

#include "tvrl_host/sidecars.hpp"
#include "tvrl_pptx/render.hpp"

#include "../libs/pptx/tests/render_decks.hpp"

namespace {

namespace fs = std::filesystem;
using namespace tvrl_pptx::render;

std::optional<fs::path> pdfium_location() {
  if (auto found = tavrel::sidecars::locate(tavrel::sidecars::Helper::Pdfium)) return found;
  return fs::path(TVRL_BENCH_PDFIUM);
}

struct Deck {
  fs::path pptx;
  fs::path pdf;
  std::string error;
};

struct Fixture {
  std::unique_ptr<tvrl_base::TempDir> dir;
  std::map<std::int64_t, Deck> decks;  // by KiB of text
  std::string error;
};

// A one-slide deck with `kib` KiB of sentences (Latin with a few ideographs)
// and its converted PDF, made once per size.
const Deck& deck(std::int64_t kib) {
  static Fixture f = [] {
    Fixture out;
    auto dir = tvrl_base::TempDir::create("tvrl-bench-font-scan-");
    if (!dir) {
      out.error = dir.error().message;
      return out;
    }
    out.dir = std::make_unique<tvrl_base::TempDir>(std::move(dir).value());
    return out;
  }();
  auto [it, added] = f.decks.try_emplace(kib);
  Deck& d = it->second;
  if (!added) return d;
  if (!f.error.empty()) {
    d.error = f.error;
    return d;
  }
  const std::string sentence = "Revenue grew in every region while costs fell \u6536\u5165\u589E\u957F. ";
  std::string body;
  while (body.size() < static_cast<std::size_t>(kib) * 1024) body += sentence;
  const std::string name = "text" + std::to_string(kib);
  d.error =
      render_decks::make_pptx(f.dir->path(), {{name, render_decks::fodp(33.867, 19.05, {{"Notes", body}})}});
  if (!d.error.empty()) return d;
  d.pptx = f.dir->path() / (name + ".pptx");
  auto pdf = convert_to_pdf(render_decks::soffice(), d.pptx, f.dir->path() / ("pdf" + std::to_string(kib)),
                            std::nullopt, std::chrono::seconds(1800));
  if (!pdf) {
    d.error = pdf.error().display();
    return d;
  }
  d.pdf = *pdf;
  return d;
}

void BM_FontScan(benchmark::State& state) {
  const Deck& d = deck(state.range(0));
  if (!d.error.empty()) return state.SkipWithError(d.error.c_str());
  for (auto _ : state) {
    auto report = pdf_fonts(d.pdf, pdfium_location());
    if (!report) return state.SkipWithError(report.error().display().c_str());
    benchmark::DoNotOptimize(report->pages.size());
  }
  state.SetBytesProcessed(state.iterations() * state.range(0) * 1024);
}
BENCHMARK(BM_FontScan)->Arg(128)->Arg(1024)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

void BM_ImportOneMebibyteSlide(benchmark::State& state) {
  const Deck& d = deck(1024);
  if (!d.error.empty()) return state.SkipWithError(d.error.c_str());
  Stage1Options options;
  options.soffice = render_decks::soffice();
  options.pdfium_location = pdfium_location();
  options.timeout = std::chrono::seconds(1800);
  double convert_s = 0;
  double total_s = 0;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    auto summary = run_stage1(d.pptx, d.pptx.parent_path() / "source", options);
    if (!summary) return state.SkipWithError(summary.error().display().c_str());
    total_s += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    convert_s += summary->convert_s;
  }
  const double n = static_cast<double>(state.iterations());
  state.counters["convert_s"] = convert_s / n;
  state.counters["import_s"] = total_s / n;
  state.counters["import_per_convert"] = convert_s > 0 ? total_s / convert_s : 0;
}
BENCHMARK(BM_ImportOneMebibyteSlide)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);

}  // namespace
