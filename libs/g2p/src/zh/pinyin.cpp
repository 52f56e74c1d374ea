/*
 * Looks up the initials and finals of Chinese text in a table of characters, phrases and
 * syllables. parse reads the three sections, then turns readings into indices into items_, so that
 * equal readings share one stored initial and final. get loads the embedded table on first use and
 * shares that instance. initials_finals cuts a word into Han and other runs and covers Han runs
 * with the longest phrases found, using the sorted phrase_keys_ to stop early.
 */
#include "tvrl_g2p/zh/pinyin.hpp"

#include <algorithm>

#include "tvrl_base/utf8.hpp"
#include "tvrl_g2p/data.hpp"
#include "../strings.hpp"

namespace tvrl_g2p::zh::pinyin {
namespace {

using tvrl_base::encode_utf8;
using strings::next_line;
using strings::split;

enum class Section { None, Chars, Phrases, Syllables };

}  // namespace

bool is_han(char32_t c) {
  struct Range {
    char32_t lo, hi;
  };
  // Both bounds are inclusive, and the gaps matter: U+2A6E0 lies between two ranges, so
  // initials_finals passes it through as text.
  static constexpr Range kRanges[] = {
      {0x3007, 0x3007},   {0x3400, 0x4DBF},   {0x4E00, 0x9FFF},   {0xE815, 0xE864},
      {0xF900, 0xFAFF},   {0x20000, 0x2A6DF}, {0x2A703, 0x2B73F}, {0x2B740, 0x2B81D},
      {0x2B825, 0x2BF6E}, {0x2C029, 0x2CE93}, {0x2D016, 0x2D016}, {0x2D11B, 0x2EBD9},
      {0x2F80A, 0x2FA1F}, {0x30000, 0x3134A}, {0x31350, 0x32389}};
  for (const Range& r : kRanges) {
    if (c >= r.lo && c <= r.hi) return true;
  }
  return false;  // U+FA18 lies inside U+F900..U+FAFF
}

// Readings are resolved after the whole text is read, so the sections may come in any order. A
// character or phrase whose reading has no row under [syllables] makes the parse fail.
tvrl_base::Result<Pinyin, std::string> Pinyin::parse(std::string_view text) {
  Pinyin py;
  std::vector<std::pair<char32_t, std::string_view>> char_lines;
  std::vector<std::pair<std::string_view, std::string_view>> phrase_lines;
  std::unordered_map<std::string_view, std::uint32_t> syllable;
  Section section = Section::None;
  std::size_t pos = 0;
  while (pos < text.size()) {
    const std::string_view line = next_line(text, pos);
    if (line.starts_with("[")) {
      // An unknown heading sets None, so its lines are skipped until the next known one.
      section = line == "[chars]"       ? Section::Chars
                : line == "[phrases]"   ? Section::Phrases
                : line == "[syllables]" ? Section::Syllables
                                        : Section::None;
      continue;
    }
    if (section == Section::None) continue;
    auto f = split(line, '\t');
    std::string_view f1 = f.size() > 1 ? f[1] : std::string_view();
    std::string_view f2 = f.size() > 2 ? f[2] : std::string_view();
    if (section == Section::Chars) {
      if (f[0].empty()) return tvrl_base::err(std::string("char"));
      std::size_t i = 0;
      char_lines.emplace_back(tvrl_base::next_code_point(f[0], i), f1);
    } else if (section == Section::Phrases) {
      phrase_lines.emplace_back(f[0], f1);
    } else {
      // If a syllable is listed twice, the later index wins.
      syllable[f[0]] = static_cast<std::uint32_t>(py.items_.size());
      py.items_.push_back(Item{std::string(f1), std::string(f2)});
    }
  }
  auto index_of = [&](std::string_view reading) -> const std::uint32_t* {
    auto it = syllable.find(reading);
    return it == syllable.end() ? nullptr : &it->second;
  };
  py.chars_.reserve(char_lines.size());
  for (const auto& [ch, reading] : char_lines) {
    const std::uint32_t* idx = index_of(reading);
    if (!idx) return tvrl_base::err(std::string("syllable in style table"));
    py.chars_[ch] = *idx;
  }
  py.phrases_.reserve(phrase_lines.size());
  for (const auto& [phrase, readings] : phrase_lines) {
    std::vector<std::uint32_t> list;
    for (std::string_view r : split(readings, ' ')) {
      const std::uint32_t* idx = index_of(r);
      if (!idx) return tvrl_base::err(std::string("syllable in style table"));
      list.push_back(*idx);
    }
    py.phrases_[std::string(phrase)] = std::move(list);
  }
  py.phrase_keys_.reserve(py.phrases_.size());
  for (const auto& kv : py.phrases_) py.phrase_keys_.emplace_back(kv.first);
  std::sort(py.phrase_keys_.begin(), py.phrase_keys_.end());
  return py;
}

Pinyin Pinyin::load() {
  const std::string text = data::gunzip(data::stored(data::Member::Pinyin));
  auto py = parse(text);
  // The dereference below relies on data::fatal not returning.
  if (!py) data::fatal(py.error());
  return std::move(*py);
}

const Pinyin& get() {
  static const Pinyin instance = Pinyin::load();
  return instance;
}

bool Pinyin::is_phrase_prefix(std::string_view candidate) const {
  // Keys that start with candidate sort together from the first key not less than it, so looking
  // at that one key is enough.
  auto it = std::lower_bound(phrase_keys_.begin(), phrase_keys_.end(), candidate);
  return it != phrase_keys_.end() && it->starts_with(candidate);
}

// The two lists stay the same length. A character or phrase syllable adds one entry to both, and a
// whole non-Han run adds a single entry holding its text.
InitialsFinals Pinyin::initials_finals(std::string_view word) const {
  InitialsFinals out;
  auto push_text = [&](std::string s) {
    out.initials.push_back(s);
    out.finals.push_back(std::move(s));
  };
  auto push_item = [&](std::uint32_t idx) {
    out.initials.push_back(items_[idx].initial);
    out.finals.push_back(items_[idx].final);
  };
  auto read_piece = [&](std::u32string_view piece) {
    std::string key = encode_utf8(piece);
    if (auto it = phrases_.find(std::string_view(key)); it != phrases_.end()) {
      for (std::uint32_t idx : it->second) push_item(idx);
      return;
    }
    for (char32_t ch : piece) {
      auto it = chars_.find(ch);
      if (it == chars_.end()) {
        push_text(encode_utf8(ch));
      } else {
        push_item(it->second);
      }
    }
  };

  const std::u32string chars = tvrl_base::decode_utf8(word);
  std::size_t i = 0;
  while (i < chars.size()) {
    const bool han = is_han(chars[i]);
    std::size_t j = i;
    while (j < chars.size() && is_han(chars[j]) == han) ++j;
    std::u32string_view run(chars.data() + i, j - i);
    i = j;
    if (!han) {
      push_text(encode_utf8(run));
      continue;
    }
    std::size_t p = 0;
    std::string candidate;
    while (p < run.size()) {
      std::size_t longest = 0;
      bool stopped = false;
      candidate.clear();
      // Extends the candidate and remembers the last length that was a full phrase. If AB and ABCD
      // are phrases and the run is ABCE, AB is recorded, ABC goes on as a prefix, ABCE stops the
      // loop, and AB is read.
      for (std::size_t q = p; q < run.size(); ++q) {
        tvrl_base::append_utf8(candidate, run[q]);
        if (!is_phrase_prefix(candidate)) {
          stopped = true;
          break;
        }
        if (phrases_.find(std::string_view(candidate)) != phrases_.end()) longest = q + 1 - p;
      }
      if (longest > 0) {
        read_piece(run.substr(p, longest));
        p += longest;
      } else if (stopped) {
        read_piece(run.substr(p, 1));
        p += 1;
      } else {
        // The run ended while the rest was still the start of some phrase but held no full phrase
        // from p, so the remaining characters are read one at a time.
        for (; p < run.size(); ++p) read_piece(run.substr(p, 1));
      }
    }
  }
  return out;
}

}  // namespace tvrl_g2p::zh::pinyin
