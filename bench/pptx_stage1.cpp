// Stage 1 on a generated 30-slide 16:9 deck: office conversion, page
// rasterisation and the font audit timed separately, then the whole run
// (whose summary reports its own conversion and rasterisation times).
// Needs soffice (TVRL_SOFFICE or PATH) and PDFium, found as the application
// finds it (TVRL_PDFIUM, then beside the executable), else the library
// scripts/install-deps fetched for this build.
#include <benchmark/benchmark.h>
#include <cstdlib>
#include <memory>

#include "tvrl_host/sidecars.hpp"
#include "tvrl_pptx/render.hpp"

#include "../libs/pptx/tests/render_decks.hpp"

namespace {

namespace fs = std::filesystem;
using namespace tvrl_pptx::render;

// Times the steps that turn a deck into page images, one benchmark per step and one for the whole
// run. All of them share a fixture that is built on first use, outside the timed loops, and holds
// the deck together with a PDF already converted from it. Rasterising and the font audit can
// therefore run without paying for a conversion. Each benchmark checks the fixture's error first
// and writes its results to a folder of its own inside the fixture's directory.
std::optional<fs::path> pdfium_location() {
  if (auto found = tavrel::sidecars::locate(tavrel::sidecars::Helper::Pdfium)) return found;
  return fs::path(TVRL_BENCH_PDFIUM);
}

// An empty error means that deck and pdf are usable. Both paths lie inside dir, which owns the
// temporary folder and so must live as long as they are used.
struct Fixture {
  std::unique_ptr<tvrl_base::TempDir> dir;
  fs::path deck;
  fs::path pdf;
  std::string error;
};

// The deck and one converted PDF, made once for every benchmark.
const Fixture& fixture() {
  // A failed setup is kept as well, so later benchmarks report the same error at once instead of
  // trying the conversion again.
  static const Fixture f = [] {
    Fixture out;
    auto dir = tvrl_base::TempDir::create("tvrl-bench-stage1-");
    if (!dir) {
      out.error = dir.error().message;
      return out;
    }
    out.dir = std::make_unique<tvrl_base::TempDir>(std::move(dir).value());
    std::vector<render_decks::Slide> slides;
    for (int i = 1; i <= 30; ++i) {
      slides.push_back({"Slide " + std::to_string(i) + ": quarterly results",
                        "Revenue grew in every region; \u6536\u5165\u589E\u957F " + std::to_string(i * 3) + "%"});
    }
    out.error = render_decks::make_pptx(out.dir->path(), {{"deck30", render_decks::fodp(33.867, 19.05, slides)}});
    if (!out.error.empty()) return out;
    out.deck = out.dir->path() / "deck30.pptx";
    auto pdf = convert_to_pdf(render_decks::soffice(), out.deck, out.dir->path() / "pdf", std::nullopt,
                              std::chrono::seconds(120));
    if (!pdf) {
      out.error = pdf.error().display();
      return out;
    }
    out.pdf = *pdf;
    return out;
  }();
  return f;
}

void BM_ConvertToPdf(benchmark::State& state) {
  const Fixture& f = fixture();
  if (!f.error.empty()) return state.SkipWithError(f.error.c_str());
  for (auto _ : state) {
    // Writes to "convert" rather than "pdf", so the PDF that the other benchmarks read stays
    // untouched.
    auto pdf = convert_to_pdf(render_decks::soffice(), f.deck, f.dir->path() / "convert", std::nullopt,
                              std::chrono::seconds(120));
    if (!pdf) return state.SkipWithError(pdf.error().display().c_str());
  }
  state.counters["slides"] = 30;
}
// The conversion is done by a separate office process whose work does not show in this process's
// CPU time, hence wall-clock time.
BENCHMARK(BM_ConvertToPdf)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

void BM_Rasterize(benchmark::State& state) {
  const Fixture& f = fixture();
  if (!f.error.empty()) return state.SkipWithError(f.error.c_str());
  for (auto _ : state) {
    auto pages = rasterize(f.pdf, f.dir->path() / "png", 1920, 1080, pdfium_location());
    if (!pages) return state.SkipWithError(pages.error().display().c_str());
    // The rate below assumes 30 pages per iteration, so any other page count would falsify it.
    if (pages->size() != 30) return state.SkipWithError("expected 30 pages");
  }
  // kIsRate divides the total by the elapsed time: 5 iterations make 150 pages, and if they take
  // 10 s the counter shows 15 pages/s.
  state.counters["pages/s"] = benchmark::Counter(30.0 * static_cast<double>(state.iterations()),
                                                 benchmark::Counter::kIsRate);
}
BENCHMARK(BM_Rasterize)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

void BM_FontAudit(benchmark::State& state) {
  const Fixture& f = fixture();
  if (!f.error.empty()) return state.SkipWithError(f.error.c_str());
  for (auto _ : state) {
    auto report = pdf_fonts(f.pdf, pdfium_location());
    if (!report) return state.SkipWithError(report.error().display().c_str());
    benchmark::DoNotOptimize(report->fonts.size());
  }
}
BENCHMARK(BM_FontAudit)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(10);

}  // namespace

namespace {

void BM_RunStage1(benchmark::State& state) {
  const Fixture& f = fixture();
  if (!f.error.empty()) return state.SkipWithError(f.error.c_str());
  Stage1Options options;
  options.soffice = render_decks::soffice();
  options.pdfium_location = pdfium_location();
  double convert_s = 0;
  double raster_s = 0;
  for (auto _ : state) {
    auto summary = run_stage1(f.deck, f.dir->path() / "source", options);
    if (!summary) return state.SkipWithError(summary.error().display().c_str());
    // The run reports its own step times; they are summed here and divided by the iteration count
    // below, so 2.0, 2.2 and 2.4 s show as 2.2.
    convert_s += summary->convert_s;
    raster_s += summary->raster_s;
  }
  const double n = static_cast<double>(state.iterations());
  state.counters["convert_s"] = convert_s / n;
  state.counters["raster_s"] = raster_s / n;
}
BENCHMARK(BM_RunStage1)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

}  // namespace
