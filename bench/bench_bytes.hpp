// Incompressible bytes made in code for the benchmarks: xorshift64 words.
#pragma once

#include <cstdint>
#include <cstdlib>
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

// A file size of `mib` MiB, or TVRL_BENCH_MIB MiB when that is a positive number (a short run).
inline std::size_t file_bytes(std::size_t mib) {
  const char* env = std::getenv("TVRL_BENCH_MIB");
  const long long given = env != nullptr ? std::atoll(env) : 0;
  return (given > 0 ? static_cast<std::size_t>(given) : mib) << 20;
}

}  // namespace bench
