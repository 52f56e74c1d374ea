// Reads YAML text into a document value with the YAML 1.2 core schema's type
// resolution: plain scalars may be null, booleans, integers or floats; quoted
// and block scalars are strings.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "tvrl_base/result.hpp"
#include "tvrl_binder/model_value.hpp"

namespace tvrl_binder::yaml {

struct YamlError {
  std::string message;  // the problem with its place, "... at line L column C"
  std::size_t line = 0;    // 1-based line of the problem
  std::size_t column = 0;  // 1-based column of the problem
};

// Nesting deeper than this is refused.
inline constexpr std::size_t kMaxDepth = 64;

// One document; an empty text reads as null. Aliases, repeated keys,
// non-scalar keys, tags other than !!str and several documents are errors.
tvrl_base::Result<model::Value, YamlError> read_value(std::string_view text);

// How a plain scalar of the core schema reads: null, boolean, integer, float
// or, when none of these, the string itself.
model::Value resolve_plain(std::string_view scalar);

}  // namespace tvrl_binder::yaml
