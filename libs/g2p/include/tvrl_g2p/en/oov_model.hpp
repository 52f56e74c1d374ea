// Joint-sequence (graphone) letter-to-phoneme model: interpolated
// Witten-Bell n-grams over graphone ids and a beam search over the letters.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "tvrl_base/result.hpp"

namespace tvrl_g2p::en::oov {

inline constexpr std::uint16_t kStartId = 0;
inline constexpr std::uint16_t kEndId = 1;
inline constexpr std::size_t kBeam = 16;

// One trie level: the n-grams of one length, children stored breadth-first.
struct Level {
  std::vector<std::uint16_t> ids;
  std::vector<std::uint32_t> counts;
  std::vector<std::uint32_t> child_start;  // N + 1 running sums of child counts
  std::vector<std::uint32_t> child_total;  // sum of the children's counts (not on the last level)
  std::vector<std::uint32_t> child_types;  // children with a non-zero count (not on the last level)
};

struct Hypothesis {
  std::vector<std::uint16_t> history;  // last n - 1 ids, oldest first
  double score = 0.0;                  // sum of natural logarithms
  std::string phonemes;
};

struct Model {
  std::vector<std::string> graphones;  // phonemes by id (ids 0 and 1 empty)
  std::array<std::vector<std::uint16_t>, 128> by_letter;
  std::vector<Level> levels;
  std::uint16_t order = 0;
  double total = 0.0;  // sum of the unigram counts

  // From the gzip stream of the model file; a defect gives its message.
  static tvrl_base::Result<Model, std::string> parse(std::string_view gz_bytes);
  // From the decompressed file bytes.
  static tvrl_base::Result<Model, std::string> parse_raw(std::string_view bytes);

  // Position of the n-gram `ids` in level ids.size() - 1, or none.
  static std::optional<std::size_t> node(const std::vector<Level>& levels,
                                         std::span<const std::uint16_t> ids);
  // P(w | history); the history holds at least order - 1 ids.
  double prob(std::span<const std::uint16_t> history, std::uint16_t w) const;
  // The final beam, best first, scores including the end of the word; empty
  // for words outside "a" to "z" or without a surviving hypothesis.
  std::vector<Hypothesis> beam(std::string_view word) const;
  // The best pronunciation with its stress normalised, or none.
  std::optional<std::string> predict(std::string_view word) const;
};

// The process-wide model from the embedded data, built on first use.
const Model& model();

// Leaves exactly one primary stress where possible.
std::string fix_stress(std::string_view phonemes);

}  // namespace tvrl_g2p::en::oov
