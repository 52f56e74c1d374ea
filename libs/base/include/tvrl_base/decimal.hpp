// Decimal integers read from text: ASCII digits only, no blanks, overflow refused.
#pragma once

#include <limits>
#include <optional>
#include <string_view>

#include "tvrl_base/result.hpp"

namespace tvrl_base {

// Why a text is no number; reported for the first fault from the left.
enum class DecimalError { Empty, InvalidDigit, Overflow };

// The signs a text may start with, at most one.
enum class Sign {
  None,       // digits only
  Plus,       // an optional "+"
  PlusMinus,  // an optional "+" or "-"; a "-" only for signed types
};

// The whole text as a T. A lone sign is Empty; leading zeros are read.
template <class T>
Result<T, DecimalError> parse_decimal(std::string_view text, Sign sign) {
  static_assert(std::numeric_limits<T>::is_integer, "an integer type");
  bool negative = false;
  if (sign != Sign::None && !text.empty() && text.front() == '+') {
    text.remove_prefix(1);
  } else if (std::numeric_limits<T>::is_signed && sign == Sign::PlusMinus && !text.empty() &&
             text.front() == '-') {
    negative = true;
    text.remove_prefix(1);
  }
  if (text.empty()) return err(DecimalError::Empty);
  T v = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return err(DecimalError::InvalidDigit);
    const T d = static_cast<T>(c - '0');
    if constexpr (std::numeric_limits<T>::is_signed) {
      if (negative) {
        if (v < (std::numeric_limits<T>::min() + d) / 10) return err(DecimalError::Overflow);
        v = static_cast<T>(v * 10 - d);
        continue;
      }
    }
    if (v > (std::numeric_limits<T>::max() - d) / 10) return err(DecimalError::Overflow);
    v = static_cast<T>(v * 10 + d);
  }
  return v;
}

// The same without the reason: none when the text is no such number.
template <class T>
std::optional<T> decimal(std::string_view text, Sign sign) {
  auto v = parse_decimal<T>(text, sign);
  if (!v) return std::nullopt;
  return *v;
}

}  // namespace tvrl_base
