// Number formatting: shortest round-trip float layouts, saturating rounding
// and "{}" placeholder filling.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>

namespace tvrl_base {

// Debug layout: shortest digits that read back to the same value, always with
// a fractional digit ("1.0"); exponent form ("1e16", "1.5e-5") for magnitudes
// of at least 1e16 and non-zero magnitudes below 1e-4. "NaN", "inf", "-inf".
std::string format_debug(double v);
std::string format_debug(float v);

// YAML/JSON layout: shortest digits, ".0" for whole numbers, decimal point form
// from 1e-5 up to below 1e16, exponent form outside ("1e-7", "1e16").
// ".nan", ".inf", "-.inf" in YAML; JSON writes non-finite values as "null".
std::string format_yaml(double v);
std::string format_json(double v);

// Display layout: shortest digits, never an exponent, no ".0" on whole
// numbers ("5", "0.00001", "10000000000000000"). "NaN", "inf", "-inf".
std::string format_display(double v);
std::string format_display(float v);

// Rounding half away from zero into an integer type, saturating at the type's
// bounds; NaN gives 0.
std::uint32_t round_u32(double v);
std::uint64_t round_u64(double v);
std::int64_t round_i64(double v);

// Replaces each "{}" of pattern, left to right, with the next argument. A "{}"
// without an argument left stays as it is; surplus arguments are ignored.
std::string fill(std::string_view pattern, std::initializer_list<std::string_view> args);

}  // namespace tvrl_base
