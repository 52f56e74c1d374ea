// Number reading for deck attributes: decimal, no spaces, no overflow.
#pragma once

#include <charconv>
#include <cmath>
#include <cstdint>
#include <optional>
#include <string_view>
#include <system_error>

#include "tvrl_base/decimal.hpp"

namespace tvrl_pptx::detail {

// Optional leading "+", digits only.
inline std::optional<std::uint64_t> parse_u64(std::string_view s) {
  return tvrl_base::decimal<std::uint64_t>(s, tvrl_base::Sign::Plus);
}

inline std::optional<std::uint32_t> parse_u32(std::string_view s) {
  return tvrl_base::decimal<std::uint32_t>(s, tvrl_base::Sign::Plus);
}

// Optional leading "+" or "-", digits only.
inline std::optional<std::int64_t> parse_i64(std::string_view s) {
  return tvrl_base::decimal<std::int64_t>(s, tvrl_base::Sign::PlusMinus);
}

// The power of ten of the leading significant digit of a decimal text that
// from_chars read whole ("123.4e2" -> 4, "0.05" -> -2), saturating; none for
// a text without a nonzero digit.
inline std::optional<std::int64_t> decimal_magnitude(std::string_view body) {
  std::int64_t lead = 0;  // power of ten of the first nonzero digit, before the exponent
  bool found = false;
  bool after_point = false;
  std::int64_t int_digits = 0;
  std::int64_t frac_zeros = 0;
  std::size_t i = 0;
  for (; i < body.size() && body[i] != 'e' && body[i] != 'E'; ++i) {
    const char c = body[i];
    if (c == '.') {
      after_point = true;
    } else if (!found && c == '0') {
      if (after_point) ++frac_zeros;
    } else if (!found) {
      found = true;
      if (after_point) lead = -(frac_zeros + 1);
      int_digits = after_point ? 0 : 1;
    } else if (!after_point && int_digits < INT64_MAX / 4) {
      ++int_digits;
    }
  }
  if (!found) return std::nullopt;
  if (int_digits > 0) lead = int_digits - 1;
  std::int64_t exponent = 0;
  if (i < body.size()) {
    std::string_view e = body.substr(i + 1);
    const bool negative = !e.empty() && e[0] == '-';
    if (!e.empty() && (e[0] == '-' || e[0] == '+')) e.remove_prefix(1);
    for (char c : e) {
      if (exponent < INT64_MAX / 20) exponent = exponent * 10 + (c - '0');
    }
    if (negative) exponent = -exponent;
  }
  return lead + exponent;
}

// Decimal or exponent form with an optional sign; "inf" and "nan" read too.
// A value too large for a double is no number; one too small to be told
// from zero reads as 0.
inline std::optional<double> parse_real(std::string_view s) {
  const bool plus = !s.empty() && s[0] == '+';
  if (plus) s.remove_prefix(1);
  if (s.empty() || s[0] == '+' || (plus && s[0] == '-')) return std::nullopt;
  std::string_view body = s[0] == '-' ? s.substr(1) : s;
  if (body.size() > 1 && body[0] == '0' && (body[1] == 'x' || body[1] == 'X')) return std::nullopt;
  double v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v, std::chars_format::general);
  if (end != s.data() + s.size()) return std::nullopt;
  if (ec == std::errc::result_out_of_range) {
    // Out of range with a magnitude of at least 1 is an overflow.
    const auto magnitude = decimal_magnitude(body);
    if (!magnitude || *magnitude >= 0) return std::nullopt;
    return 0.0;
  }
  if (ec != std::errc()) return std::nullopt;
  return v;
}

// ASCII white space trimmed at both ends, as attribute values are.
inline std::string_view trim_ascii(std::string_view s) {
  auto space = [](char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
  };
  while (!s.empty() && space(s.front())) s.remove_prefix(1);
  while (!s.empty() && space(s.back())) s.remove_suffix(1);
  return s;
}

}  // namespace tvrl_pptx::detail
