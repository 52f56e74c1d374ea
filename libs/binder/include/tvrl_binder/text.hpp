// Character classes and searches shared by binding, subtitles and repair.
// Indices count Unicode scalar values.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tvrl_binder::text {

// ASCII punctuation and symbols plus a fixed set of CJK and typographic marks.
bool is_punct(char32_t c);
// Characters that can begin a content word after a Japanese particle.
bool is_content_start(char32_t c);
// True when a Japanese line may break between c[i - 1] and c[i].
bool is_ja_break(std::u32string_view c, std::size_t i);
// Full-width ASCII forms and U+3000 to their ASCII counterparts.
char32_t fold_width(char32_t c);
// Width-folded, without white space and punctuation, fully lower-cased.
std::string normalize_for_match(std::string_view text);
// Every start index, overlapping ones included, of needle in haystack.
std::vector<std::size_t> find_all(std::u32string_view haystack, std::string_view needle);

// The positions find_all gives, for callers that search one haystack for
// many needles. The first few searches of a needle length scan the haystack;
// later ones of that length use an index of every window of that length, so
// each costs a hash and a binary search. The haystack must outlive the
// object; not thread-safe.
class Occurrences {
 public:
  explicit Occurrences(std::u32string_view haystack) : hay_(haystack) {}

  std::size_t size() const { return hay_.size(); }
  std::size_t count(std::u32string_view needle);
  // The position of occurrence k (from 0); none when there are k or fewer.
  std::optional<std::size_t> nth(std::u32string_view needle, std::size_t k);
  // The index of `at` among the positions; none when `at` is not one of them.
  std::optional<std::size_t> rank(std::u32string_view needle, std::size_t at);

 private:
  using Window = std::pair<std::uint64_t, std::size_t>;  // hash, position
  struct Table {
    bool exact = false;           // false: a hash stands for two texts, scan instead
    std::vector<Window> windows;  // by hash, then position
  };
  // The index entries of needle, or none when its length is scanned.
  std::optional<std::pair<const Window*, const Window*>> indexed(std::u32string_view needle);
  std::vector<std::size_t> scan(std::u32string_view needle) const;

  std::u32string_view hay_;
  std::map<std::size_t, std::size_t> scans_;  // by needle length
  std::map<std::size_t, Table> tables_;       // by needle length
};

// Whether c[k] ends a sentence. With line_feed_ends a line feed does too.
bool is_sentence_end(std::u32string_view c, std::size_t k, bool line_feed_ends);

}  // namespace tvrl_binder::text
