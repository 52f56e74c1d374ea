// Incompressible bytes made in code for the benchmarks: xorshift64 words.
#pragma once

#include <cstdint>
#include <cstring>
#include <string>

namespace bench {

// `size` bytes of xorshift64 output from `seed`; a tail shorter than a word stays zero.
inline std::string xorshift_bytes(std::size_t size, std::uint64_t seed) {
  std::string s(size, '\0');
  std::uint64_t x = seed;
  for (std::size_t i = 0; i + 8 <= s.size(); i += 8) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    std::memcpy(&s[i], &x, 8);
  }
  return s;
}

}  // namespace bench
