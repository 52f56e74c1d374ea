// Unpredictable random bytes from the operating system, for keys and nonces.
#pragma once

#include <cstddef>
#include <string>

#include "tvrl_base/fs.hpp"
#include "tvrl_base/result.hpp"

namespace tvrl_base {

// n bytes from getrandom(2); fails with the system's error (never falls back
// to a weaker source).
Result<std::string, IoError> random_bytes(std::size_t n);

}  // namespace tvrl_base
