// The rule-driven English tokenizer: white-space split, prefix/suffix/infix
// patterns, a URL pattern, special cases (also across tokens), norms and
// string ids.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "tvrl_g2p/regex.hpp"

namespace tvrl_g2p::en::tokenizer {

struct Token {
  std::string text;
  std::optional<std::string> norm;  // only on tokens from a special case
  bool space = false;               // exactly one U+0020 followed the token
  bool operator==(const Token&) const = default;
};

struct RuleToken {
  std::string text;
  std::optional<std::string> norm;
};

// MurmurHash64A (the 64-bit MurmurHash2 variant) over bytes.
std::uint64_t murmurhash64a(std::string_view bytes, std::uint64_t seed);

class Tokenizer {
 public:
  // Reads the tokenizer data from the embedded file. Bad data stops the
  // process ("spacy_tokenizer.json ...", "hash key ...", "spaCy pattern ...").
  static Tokenizer load();
  // The same from the JSON text.
  static Tokenizer from_json(std::string_view json);

  std::vector<Token> tokenize(std::string_view text) const;
  std::vector<Token> tokenize_affixes(std::u32string_view text, bool special) const;
  void tokenize_span(std::u32string_view span, std::vector<Token>& out, bool special) const;

  // Length in characters of the first match, 0 when none.
  std::size_t find_prefix(std::u32string_view text) const;
  std::size_t find_suffix(std::u32string_view text) const;
  // Character offsets of the successive infix matches.
  std::vector<std::pair<std::size_t, std::size_t>> find_infix(std::u32string_view text) const;

  std::string lexeme_norm(std::string_view text) const;
  std::uint64_t string_id(std::string_view text) const;
  // Tag names in the tagger's class order.
  const std::vector<std::string>& tags() const { return tags_; }

 private:
  struct Hash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const {
      return std::hash<std::string_view>{}(s);
    }
  };
  template <class V>
  using Table = std::unordered_map<std::string, V, Hash, std::equal_to<>>;

  struct SpecialPattern {
    std::vector<std::string> texts;
    std::string key;
  };

  Tokenizer() = default;
  const std::vector<RuleToken>* rule(std::u32string_view text) const;
  void push_special(const std::vector<RuleToken>& rule, std::vector<Token>& out) const;
  std::vector<Token> apply_special_cases(std::vector<Token> tokens) const;

  std::optional<Regex> prefix_;
  std::optional<Regex> suffix_;
  std::optional<Regex> infix_;
  std::optional<Regex> url_;
  Table<std::vector<RuleToken>> rules_;
  // Code points of the longest rule key: a longer text is never looked up,
  // so stripping affixes from a long run encodes nothing.
  std::size_t longest_rule_ = 0;
  std::vector<SpecialPattern> special_patterns_;
  // Indexes of special_patterns_ by the text of their first token.
  Table<std::vector<std::size_t>> patterns_by_first_;
  std::unordered_map<std::uint64_t, std::string> lexeme_norms_;
  Table<std::string> base_norms_;
  Table<std::uint64_t> symbols_;
  std::vector<std::string> tags_;
};

// The process-wide tokenizer, built on first use.
const Tokenizer& get();

}  // namespace tvrl_g2p::en::tokenizer
