// Chinese word segmentation: dictionary word graph, best route, a BEMS hidden
// Markov model for stretches the dictionary leaves single, the search cut, and
// a part-of-speech model for the tagged cut.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "tvrl_base/result.hpp"

namespace tvrl_g2p::zh::jieba {

// Log-probability of an impossible event.
inline constexpr double kMinProb = -3.14e100;

struct StringHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
};
template <class V>
using StringMap = std::unordered_map<std::string, V, StringHash, std::equal_to<>>;

// Word-boundary model: states B = 0, E = 1, M = 2, S = 3.
struct FinalSeg {
  std::array<double, 4> start{};
  std::array<std::array<double, 4>, 4> trans{};
  std::array<std::unordered_map<char32_t, double>, 4> emit;

  // Cuts a run of Han characters into words (code point ranges of `run`).
  std::vector<std::u32string> viterbi(std::u32string_view run) const;
};

// Part-of-speech model: states are (boundary letter, tag), sorted.
struct PosHmm {
  struct State {
    char32_t letter = 0;
    std::string tag;
  };
  std::vector<State> states;
  std::vector<double> start;
  std::vector<double> trans;  // n x n, row = from
  std::vector<std::vector<std::uint32_t>> successors;
  std::vector<std::unordered_map<char32_t, double>> emit;
  std::unordered_map<char32_t, std::vector<std::uint32_t>> char_states;
  std::vector<std::uint32_t> all_states;

  std::size_t size() const { return states.size(); }
  std::vector<std::pair<std::string, std::string>> viterbi(std::u32string_view run) const;
};

using Tagged = std::vector<std::pair<std::string, std::string>>;

class Jieba {
 public:
  // Builds the segmenter from the dictionary text and the model JSON. The
  // error is the fixed message naming what is malformed.
  static tvrl_base::Result<Jieba, std::string> parse(std::string_view dict_text,
                                                     std::string_view hmm_json);
  // Builds from the embedded data; malformed data stops the process.
  static Jieba load();

  // One ascending list of inclusive end positions per start position.
  std::vector<std::vector<std::size_t>> dag(std::u32string_view chars) const;
  // n + 1 pairs (best score from k on, inclusive end of its first word).
  std::vector<std::pair<double, std::size_t>> route(
      std::u32string_view chars, const std::vector<std::vector<std::size_t>>& graph) const;

  std::vector<std::string> cut(std::string_view text) const;
  std::vector<std::string> cut_for_search(std::string_view text) const;
  Tagged posseg(std::string_view text) const;

  // Frequency of a dictionary word, 0 when absent.
  std::uint64_t freq(std::string_view word) const;
  // Dictionary tag of a word, "x" when absent.
  std::string tag_of(std::string_view word) const;
  double log_total() const { return log_total_; }
  std::size_t word_count() const { return word_freq_.size(); }
  const FinalSeg& finalseg() const { return finalseg_; }
  const PosHmm& pos_hmm() const { return pos_hmm_; }

 private:
  bool has_prefix(std::string_view frag) const;
  void cut_class_run(std::u32string_view run, std::vector<std::string>& out) const;
  void flush(std::u32string& buf, std::vector<std::string>& out) const;
  void pos_class_run(std::u32string_view run, Tagged& out) const;
  void pos_flush(std::u32string& buf, Tagged& out) const;

  std::vector<std::string> sorted_words_;
  StringMap<std::uint64_t> word_freq_;
  StringMap<std::string> word_tags_;
  double log_total_ = 0.0;
  FinalSeg finalseg_;
  PosHmm pos_hmm_;
};

// The process-wide segmenter, built from the embedded data on first use.
const Jieba& get();

// Maximal runs of characters with the same predicate value, with that value.
std::vector<std::pair<std::u32string, bool>> runs(std::u32string_view chars,
                                                  bool (*pred)(char32_t));

}  // namespace tvrl_g2p::zh::jieba
