// Pinyin readings: initials and finals with tone digits, phrase readings
// (forward maximum matching) before character readings.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "tvrl_base/result.hpp"
#include "tvrl_g2p/zh/jieba.hpp"

namespace tvrl_g2p::zh::pinyin {

// One syllable: its initial (possibly empty) and its final with tone digit.
struct Item {
  std::string initial;
  std::string final;
};

struct InitialsFinals {
  std::vector<std::string> initials;
  std::vector<std::string> finals;
};

class Pinyin {
 public:
  Pinyin() = default;
  Pinyin(Pinyin&&) = default;
  Pinyin& operator=(Pinyin&&) = default;
  Pinyin(const Pinyin&) = delete;  // phrase_keys_ views the map's keys
  Pinyin& operator=(const Pinyin&) = delete;

  // Parses the readings text; the error is "char" or "syllable in style table".
  static tvrl_base::Result<Pinyin, std::string> parse(std::string_view text);
  // Builds from the embedded data; malformed data stops the process.
  static Pinyin load();

  // One entry per Han character and one per maximal run of other characters
  // (the run itself as initial and final); a character without a reading
  // comes back as itself in both lists.
  InitialsFinals initials_finals(std::string_view word) const;

  std::size_t char_count() const { return chars_.size(); }
  std::size_t phrase_count() const { return phrases_.size(); }
  std::size_t item_count() const { return items_.size(); }

 private:
  bool is_phrase_prefix(std::string_view candidate) const;

  std::vector<std::string_view> phrase_keys_;  // views of phrases_' keys, sorted
  std::vector<Item> items_;
  std::unordered_map<char32_t, std::uint32_t> chars_;
  jieba::StringMap<std::vector<std::uint32_t>> phrases_;
};

// The process-wide readings, built from the embedded data on first use.
const Pinyin& get();

// The characters that are looked up (all others pass through as text).
bool is_han(char32_t c);

}  // namespace tvrl_g2p::zh::pinyin
