// Tagger throughput on one core: tokens per second (items_per_second).
#include <benchmark/benchmark.h>

#include <string>

#include "tvrl_g2p/en/tagger.hpp"
#include "tvrl_g2p/en/tokenizer.hpp"

namespace {

const std::string kParagraph =
    "The presentation explains how the new scheduling system works. First, each team "
    "submits its requests by Friday; then the planner assigns rooms, checks conflicts "
    "and sends a summary to everyone involved. In 2023 we handled 1,250 requests, "
    "about 40% more than the year before. Questions? Ask the operations desk.";

void BM_TagParagraph(benchmark::State& state) {
  const auto& tokenizer = tvrl_g2p::en::tokenizer::get();
  const auto& tagger = tvrl_g2p::en::tagger::get();
  // Tokenized once, before the loop, so the rate covers tagging alone.
  const auto tokens = tokenizer.tokenize(kParagraph);
  for (auto _ : state) benchmark::DoNotOptimize(tagger.tag(tokens));
  // Counts the tokens the tokenizer returned, not words, so punctuation split off as its own token
  // counts too.
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(tokens.size()));
  state.counters["tokens"] = static_cast<double>(tokens.size());
}
BENCHMARK(BM_TagParagraph)->Unit(benchmark::kMillisecond);

// One long text of about 12,000 tokens, as the pipeline tags a whole text at once.
void BM_TagLongText(benchmark::State& state) {
  const auto& tokenizer = tvrl_g2p::en::tokenizer::get();
  const auto& tagger = tvrl_g2p::en::tagger::get();
  std::string text;
  // The added space keeps "desk." of one copy from running into "The" of the next, which would
  // alter the tokens at every join.
  for (int i = 0; i < 200; ++i) text += kParagraph + " ";
  const auto tokens = tokenizer.tokenize(text);
  for (auto _ : state) benchmark::DoNotOptimize(tagger.tag(tokens));
  // Scaled by the token count as in BM_TagParagraph, so the two rates show whether the cost per
  // token changes with the length of the text.
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(tokens.size()));
  state.counters["tokens"] = static_cast<double>(tokens.size());
}
BENCHMARK(BM_TagLongText)->Unit(benchmark::kMillisecond);

// With so little to tag, the time mostly shows what a call to tag() costs however short its input.
void BM_TagSingleToken(benchmark::State& state) {
  const auto& tagger = tvrl_g2p::en::tagger::get();
  const auto tokens = tvrl_g2p::en::tokenizer::get().tokenize("Hello");
  for (auto _ : state) benchmark::DoNotOptimize(tagger.tag(tokens));
  // One item per iteration holds only while the input is a single token; a longer text would need
  // the factor tokens.size(), as above.
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_TagSingleToken)->Unit(benchmark::kMicrosecond);

}  // namespace
