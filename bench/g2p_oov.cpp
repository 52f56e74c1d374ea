// Letter-to-phoneme model: words per second (items_per_second) on one core.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "tvrl_g2p/data.hpp"
#include "tvrl_g2p/en/oov_model.hpp"

namespace {

const std::vector<std::string> kWords = {"zorblax", "frobnicate", "kubectl", "blorpily",
                                         "quantization", "tensorflow", "xyzzy", "grommet"};

void BM_Predict(benchmark::State& state) {
  // Fetched before the loop, so that loading is left to BM_Load and only prediction is timed here.
  const auto& model = tvrl_g2p::en::oov::model();
  for (auto _ : state) {
    for (const auto& w : kWords) benchmark::DoNotOptimize(model.predict(w));
  }
  // One iteration predicts the whole list, so the printed time covers eight words while
  // items_per_second counts single words.
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(kWords.size()));
}
BENCHMARK(BM_Predict)->Unit(benchmark::kMicrosecond);

void BM_Load(benchmark::State& state) {
  const std::string_view gz = tvrl_g2p::data::stored(tvrl_g2p::data::Member::EnOovGraphones);
  // Parses the same stored bytes afresh on each pass, bypassing the shared model().
  for (auto _ : state) benchmark::DoNotOptimize(tvrl_g2p::en::oov::Model::parse(gz));
}
BENCHMARK(BM_Load)->Unit(benchmark::kMillisecond);

}  // namespace
