// Minisign public keys and signatures, and their complete verification.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "tvrl_base/result.hpp"

namespace tavrel::updater {

struct MinisignError {
  std::string message;  // e.g. "malformed minisign signature: ...", "signature does not verify"
};

using KeyId = std::array<std::uint8_t, 8>;

// The key id as minisign prints it: the little-endian number in upper-case hex, no leading zeros.
std::string key_id_text(const KeyId& id);

struct PublicKey {
  KeyId key_id{};
  std::array<std::uint8_t, 32> key{};

  // Reads the base64 text of a public-key file (its second line is the base64
  // of "Ed", the key id and the key). Fails as malformed on anything else.
  static tvrl_base::Result<PublicKey, MinisignError> parse(std::string_view base64_text);
};

struct Signature {
  bool prehashed = false;  // "ED": signs the BLAKE2b-512 of the file; "Ed": the file itself
  KeyId key_id{};
  std::array<std::uint8_t, 64> signature{};
  std::string trusted_comment;  // text after "trusted comment: "
  std::array<std::uint8_t, 64> global_signature{};

  // Reads the base64 text of a signature file. Fails as malformed on an
  // unknown algorithm, a missing or truncated line, or text that is not base64.
  static tvrl_base::Result<Signature, MinisignError> parse(std::string_view base64_text);
};

// Checks the key id, the signature over the bytes (or their BLAKE2b-512) and
// the global signature over the signature and the trusted comment; fails
// naming the first check that does not hold.
tvrl_base::Result<void, MinisignError> verify(const PublicKey& key, const Signature& signature,
                                              std::string_view bytes);
// The same for a file's content, read in pieces when the signature is prehashed.
tvrl_base::Result<void, MinisignError> verify_file(const PublicKey& key, const Signature& signature,
                                                   const std::filesystem::path& file);

}  // namespace tavrel::updater
