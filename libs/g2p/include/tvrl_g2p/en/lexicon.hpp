// The pronunciation lexicon: gold and silver dictionaries grown with case
// variants, special readings of function words, stems and number readings.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

#include "tvrl_g2p/en/mtoken.hpp"

namespace tvrl_g2p::en::lexicon {

using g2p::MToken;
using g2p::TokenContext;
using Tag = std::optional<std::string_view>;
using Stress = std::optional<double>;
using Context = std::optional<TokenContext>;

// Phonemes (possibly none) and the rating of their source: 4 gold or a fixed
// reading, 3 silver or letter by letter.
struct Reading {
  std::optional<std::string> phonemes;
  std::optional<std::int32_t> rating;
  bool operator==(const Reading&) const = default;
};

// One dictionary value: a phoneme string for every tag, or readings by tag
// name where a null reading (no pronunciation) is kept apart from an absent tag.
struct TaggedReadings {
  std::vector<std::pair<std::string, std::optional<std::string>>> by_tag;
  // The reading under `tag`: none when the tag is absent, a null inside when null.
  const std::optional<std::string>* find(std::string_view tag) const;
};
using Entry = std::variant<std::string, TaggedReadings>;

struct StringHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
};
using Map = std::unordered_map<std::string, Entry, StringHash, std::equal_to<>>;

class Lexicon {
 public:
  // Parses the two dictionaries and grows them with case variants. Malformed
  // data stops the process ("misaki lexicon", "object", "lexicon value").
  static Lexicon load(std::string_view gold_json, std::string_view silver_json);

  Reading call(const MToken& token, const Context& ctx) const;
  Reading get_word(std::string_view word, Tag tag, Stress stress, const Context& ctx) const;
  // get_word without tag, stress or context; an empty reading counts as none.
  std::optional<std::string> word(std::string_view word) const;
  Reading lookup(std::string_view word, Tag tag, Stress stress, const Context& ctx) const;
  bool is_known(std::string_view word) const;
  // Letter-by-letter reading, rating 3.
  Reading get_nnp(std::string_view word) const;
  Reading stem_s(std::string_view word, Tag tag, Stress stress, const Context& ctx) const;
  Reading stem_ed(std::string_view word, Tag tag, Stress stress, const Context& ctx) const;
  Reading stem_ing(std::string_view word, Tag tag, Stress stress, const Context& ctx) const;
  // The reading of "used" under a tag, and the plain reading of "to".
  std::optional<std::string> gold_tagged(std::string_view tag) const;
  std::optional<std::string> gold_str() const;
  // Numbers, ordinals, years, decimals and currency amounts with endings.
  Reading get_number(std::string_view word, std::optional<std::string_view> currency,
                     bool word_start, std::string_view flags) const;

  bool in_gold(std::string_view word) const { return gold_.find(word) != gold_.end(); }
  const Map& gold() const { return gold_; }
  const Map& silver() const { return silver_; }

 private:
  Lexicon(Map gold, Map silver) : gold_(std::move(gold)), silver_(std::move(silver)) {}
  std::optional<Reading> special(std::string_view word, Tag tag, Stress stress,
                                 const Context& ctx) const;
  std::optional<std::string> gold_phonemes(std::string_view word) const;
  Reading stem_lookup(std::string_view stem, Tag tag, Stress stress, const Context& ctx,
                      std::optional<std::string> (*suffix)(const std::optional<std::string>&)) const;

  Map gold_;
  Map silver_;
};

// The process-wide lexicon from the embedded dictionaries, built on first use.
const Lexicon& get();

std::optional<std::string> suffix_s(const std::optional<std::string>& phonemes);
std::optional<std::string> suffix_ed(const std::optional<std::string>& phonemes);
std::optional<std::string> suffix_ing(const std::optional<std::string>& phonemes);

// Moves stress: below -1 removes marks, -1 (or 0/-0.5 with a primary) makes
// primaries secondary, positive levels add a mark before the first vowel.
std::optional<std::string> apply_stress(const std::optional<std::string>& phonemes,
                                        Stress level);
// Moves every stress mark to just before the next vowel.
std::string restress(std::string_view phonemes);
// Coarse tag: VB* VERB, NN* NOUN, RB*/ADV ADV, JJ*/ADJ ADJ, else the tag.
std::optional<std::string> parent_tag(Tag tag);
std::string capitalize(std::string_view s);
// The first (length - n) characters.
std::string drop_end(std::string_view s, std::size_t n);

}  // namespace tvrl_g2p::en::lexicon
