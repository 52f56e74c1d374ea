// Threads phonemising at first use share one build of every table.
#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "tvrl_g2p/en/lexicon.hpp"
#include "tvrl_g2p/en/pipeline.hpp"
#include "tvrl_g2p/en/tagger.hpp"
#include "tvrl_g2p/en/tokenizer.hpp"

namespace tvrl_g2p::en {
namespace {

// Eight threads enter phonemize_segments together, and afterwards each notes the addresses the
// three getters hand back. Equal addresses mean one shared object per table. First use is tested
// only if nothing earlier in the process has touched these tables.
TEST(PipelineThreads, FirstUseBuildsEachTableOnce) {
  constexpr int kThreads = 8;
  const std::string text = "Dr. Smith paid $5.50 for 3 zorblaxes at 9:05 a.m. on 2024-03-05.";
  struct Seen {
    const void* lexicon = nullptr;
    const void* tokenizer = nullptr;
    const void* tagger = nullptr;
    SegmentedPhonemes result;
  };
  // Sized before any thread starts, so no push can move the elements; each thread writes its own
  // slot and needs no lock.
  std::vector<Seen> seen(kThreads);
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    // The index is captured by value because the loop goes on changing it.
    threads.emplace_back([&, i] {
      seen[i].result = phonemize_segments(text);
      seen[i].lexicon = &lexicon::get();
      seen[i].tokenizer = &tokenizer::get();
      seen[i].tagger = &tagger::get();
    });
  }
  for (auto& t : threads) t.join();
  for (const auto& s : seen) {
    EXPECT_EQ(s.lexicon, seen[0].lexicon);
    EXPECT_EQ(s.tokenizer, seen[0].tokenizer);
    EXPECT_EQ(s.tagger, seen[0].tagger);
    EXPECT_EQ(s.result.phonemes, seen[0].result.phonemes);
    EXPECT_EQ(s.result.unknown, seen[0].result.unknown);
    EXPECT_EQ(s.result.segments.size(), seen[0].result.segments.size());
  }
  // Eight empty results would also agree with one another.
  EXPECT_FALSE(seen[0].result.phonemes.empty());
}

}  // namespace
}  // namespace tvrl_g2p::en
