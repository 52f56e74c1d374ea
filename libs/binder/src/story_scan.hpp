// Bracket look-ups over one character sequence in constant time, so that walks
// over text with many unmatched brackets stay linear.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

namespace tvrl_binder::story {

class BracketIndex {
 public:
  explicit BracketIndex(std::u32string_view chars)
      : chars_(chars),
        next_close_(chars.size() + 1),
        next_paren_(chars.size() + 1),
        next_lf_(chars.size() + 1) {
    const auto n = static_cast<std::uint32_t>(chars.size());
    next_close_[n] = next_paren_[n] = next_lf_[n] = n;
    for (std::uint32_t i = n; i-- > 0;) {
      next_close_[i] = chars[i] == U']' ? i : next_close_[i + 1];
      next_paren_[i] = chars[i] == U')' ? i : next_paren_[i + 1];
      next_lf_[i] = chars[i] == U'\n' ? i : next_lf_[i + 1];
    }
  }

  // For the "[" at open: the index just after the ")" of a link or image
  // target, when the first "]" after open is directly followed by "(" and a
  // ")" follows. close receives the index of that "]".
  std::optional<std::size_t> link_end(std::size_t open, std::size_t& close) const {
    const std::size_t n = chars_.size();
    const std::size_t rb = next_close_[open + 1];
    if (rb + 1 >= n || chars_[rb + 1] != U'(') return std::nullopt;
    const std::size_t rp = next_paren_[rb + 2];
    if (rp == n) return std::nullopt;
    close = rb;
    return rp + 1;
  }

  // Whether a "]" follows start before any line feed.
  bool closes_on_line(std::size_t start) const {
    return next_close_[start + 1] < next_lf_[start + 1];
  }

 private:
  std::u32string_view chars_;
  std::vector<std::uint32_t> next_close_;
  std::vector<std::uint32_t> next_paren_;
  std::vector<std::uint32_t> next_lf_;
};

}  // namespace tvrl_binder::story
