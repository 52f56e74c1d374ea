// SHA-256, SHA-1, hexadecimal and base64.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "tvrl_base/result.hpp"

namespace tvrl_base {

using Sha256Digest = std::array<std::uint8_t, 32>;

Sha256Digest sha256(std::string_view bytes);
// Lower-case hexadecimal SHA-256 of the bytes.
std::string sha256_hex(std::string_view bytes);
// Whether `text` is a SHA-256 as sha256_hex writes it: 64 lower-case hex digits.
bool is_sha256_hex(std::string_view text);

// Incremental SHA-256 for streams and large files.
class Sha256 {
 public:
  Sha256();
  ~Sha256();
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;
  void update(std::string_view bytes);
  Sha256Digest finish();
  std::string finish_hex();

 private:
  void* ctx_;
};

std::string hex_lower(const std::uint8_t* data, std::size_t size);
std::string hex_lower(std::string_view bytes);
std::string base64_encode(std::string_view bytes);

struct Base64Error {
  std::string message;  // "invalid symbol 33 at offset 5", "invalid length", ...
};

// Standard alphabet with padding (RFC 4648): the length must be a multiple of
// 4, "=" only at the end, and unused bits of the last symbol zero.
Result<std::string, Base64Error> base64_decode(std::string_view text);

using Sha1Digest = std::array<std::uint8_t, 20>;

// SHA-1, for protocols that prescribe it (the WebSocket handshake); never for integrity.
Sha1Digest sha1(std::string_view bytes);

// Frees the calling thread's hashing state now instead of when the thread exits. A detached
// thread whose end others wait for by a count calls it last, so nothing of it outlives the wait.
void release_thread_hashing();

}  // namespace tvrl_base
