/*
 * Drops words that repeat an earlier one but for case, keeping order and first spelling: Word,
 * word, Test gives Word, Test.
 */
#include "tvrl_g2p/segments.hpp"

#include <unordered_set>

#include "tvrl_g2p/icu.hpp"

namespace tvrl_g2p {

std::vector<std::string> dedup_words(std::vector<std::string> words) {
  std::unordered_set<std::string> seen;
  std::vector<std::string> kept;
  kept.reserve(words.size());
  for (std::string& w : words) {
    if (seen.insert(icu::to_lower(w)).second) kept.push_back(std::move(w));
  }
  return kept;
}

}  // namespace tvrl_g2p
