/*
 * Turns floating-point numbers into text, rounds doubles to integers with clamping, and fills {}
 * placeholders. For finite values shortest() gets the fewest digits that read back to the same
 * number, and point_form or exponent_form lays them out. The debug and YAML forms use exponents
 * for very large or small values and put .0 after whole numbers in point form; the display form
 * does neither.
 */
#include "tvrl_base/floatfmt.hpp"

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <system_error>

namespace tvrl_base {
namespace {

// A finite value as sign, significant digits d1 d2 ... dn and the decimal
// exponent e of d1, so that |v| = d1.d2...dn x 10^e. Zero is digits "0", e 0.
struct Shortest {
  bool negative = false;
  std::string digits;
  int exp10 = 0;
};

// Takes apart the scientific text from to_chars: -1250.0 gives "-1.25e+03", hence negative, digits
// "125" and exp10 3. F stays float for floats, since 0.1f widened to double would need many more
// digits. v must be finite, as the callers ensure.
template <class F>
Shortest shortest(F v) {
  char buf[64];
  auto res = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  std::string_view s(buf, static_cast<std::size_t>(res.ptr - buf));
  Shortest out;
  if (!s.empty() && s.front() == '-') {
    out.negative = true;
    s.remove_prefix(1);
  }
  const std::size_t e = s.find('e');
  for (char c : s.substr(0, e)) {
    if (c != '.') out.digits.push_back(c);
  }
  std::string_view ex = s.substr(e + 1);
  // from_chars does not accept a leading plus sign.
  if (!ex.empty() && ex.front() == '+') ex.remove_prefix(1);
  std::from_chars(ex.data(), ex.data() + ex.size(), out.exp10);
  return out;
}

std::string exponent_form(const Shortest& s) {
  std::string out = s.negative ? "-" : "";
  out += s.digits[0];
  if (s.digits.size() > 1) {
    out += '.';
    out.append(s.digits, 1);
  }
  out += 'e';
  out += std::to_string(s.exp10);
  return out;
}

// Places the point by exp10. For digits "125", exp10 -2 gives 0.0125, 1 gives 12.5 and 4 gives
// 12500, or 12500.0 with whole_with_fraction.
std::string point_form(const Shortest& s, bool whole_with_fraction) {
  std::string out = s.negative ? "-" : "";
  const auto n = static_cast<int>(s.digits.size());
  if (s.exp10 < 0) {
    out += "0.";
    out.append(static_cast<std::size_t>(-s.exp10 - 1), '0');
    out += s.digits;
    return out;
  }
  const int int_len = s.exp10 + 1;
  if (n <= int_len) {
    out += s.digits;
    out.append(static_cast<std::size_t>(int_len - n), '0');
    if (whole_with_fraction) out += ".0";
    return out;
  }
  out.append(s.digits, 0, static_cast<std::size_t>(int_len));
  out += '.';
  out.append(s.digits, static_cast<std::size_t>(int_len));
  return out;
}

template <class F>
std::string debug_impl(F v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v < 0 ? "-inf" : "inf";
  const Shortest s = shortest(v);
  const bool zero = s.digits == "0";
  // So 1e15 prints as 1000000000000000.0 but 1e16 as 1e16, and 0.0001 stays while 0.00001 becomes
  // 1e-5.
  if (!zero && (s.exp10 >= 16 || s.exp10 < -4)) return exponent_form(s);
  return point_form(s, true);
}

template <class F>
std::string display_impl(F v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v < 0 ? "-inf" : "inf";
  return point_form(shortest(v), false);
}

template <class I>
I round_saturating(double v) {
  if (std::isnan(v)) return 0;
  const double r = std::round(v);  // half away from zero
  constexpr I lo = std::numeric_limits<I>::min();
  constexpr I hi = std::numeric_limits<I>::max();
  // Clamping has to come before the cast, because converting an out-of-range double to an integer
  // is undefined. round_u32(-3.0) gives 0.
  if (r <= static_cast<double>(lo)) return lo;
  // hi converts to 2^N exactly for 64-bit types, so >= catches every overflow.
  if (r >= static_cast<double>(hi)) return hi;
  return static_cast<I>(r);
}

}  // namespace

std::string format_debug(double v) { return debug_impl(v); }
std::string format_debug(float v) { return debug_impl(v); }

std::string format_yaml(double v) {
  if (std::isnan(v)) return ".nan";
  if (std::isinf(v)) return v < 0 ? "-.inf" : ".inf";
  const Shortest s = shortest(v);
  const bool zero = s.digits == "0";
  // Reaches one decade lower than the debug form: 0.00001 is kept as it is and 0.000001 becomes
  // 1e-6.
  if (!zero && (s.exp10 >= 16 || s.exp10 < -5)) return exponent_form(s);
  return point_form(s, true);
}

std::string format_json(double v) {
  // JSON has no spelling for NaN or the infinities.
  if (!std::isfinite(v)) return "null";
  return format_yaml(v);
}

std::string format_display(double v) { return display_impl(v); }
std::string format_display(float v) { return display_impl(v); }

std::uint32_t round_u32(double v) { return round_saturating<std::uint32_t>(v); }
std::uint64_t round_u64(double v) { return round_saturating<std::uint64_t>(v); }
std::int64_t round_i64(double v) { return round_saturating<std::int64_t>(v); }

std::string fill(std::string_view pattern, std::initializer_list<std::string_view> args) {
  std::string out;
  out.reserve(pattern.size());
  auto next = args.begin();
  std::size_t i = 0;
  while (i < pattern.size()) {
    // Inserted text is not scanned again. Once the arguments run out, further {} are copied
    // literally, so "{}-{}" with just "a" gives "a-{}"; surplus arguments are dropped.
    if (next != args.end() && pattern.compare(i, 2, "{}") == 0) {
      out += *next++;
      i += 2;
      continue;
    }
    out += pattern[i++];
  }
  return out;
}

}  // namespace tvrl_base
