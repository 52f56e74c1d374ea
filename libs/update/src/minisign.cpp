/*
 * Decodes minisign key and signature texts into fixed-size arrays and checks Ed25519 signatures
 * with libsodium. Parsing only establishes the shape of the input; nothing in a Signature, its
 * trusted comment included, is proven until verify or verify_file succeeds. Both run the same
 * sequence: key ids must match, then the signature over the content or its digest must hold, then
 * the global signature over signature and comment. The key id check comes first also because it
 * initialises libsodium for the calls after it.
 */
#include "tvrl_update/minisign.hpp"

#include <fcntl.h>
#include <sodium.h>
#include <unistd.h>
#include <cerrno>
#include <cstring>
#include <vector>

#include "tvrl_base/fs.hpp"
#include "tvrl_base/hash.hpp"

namespace tavrel::updater {
namespace {

using tvrl_base::err;

constexpr std::string_view kTrustedPrefix = "trusted comment: ";

// The static runs sodium_init once, even with several threads calling. The function returns 1 when
// the library was already initialised, so only a negative value is a failure.
bool sodium_ready() {
  static const bool ready = sodium_init() >= 0;
  return ready;
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t' || s.front() == '\n' || s.front() == '\r')) {
    s.remove_prefix(1);
  }
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\n' || s.back() == '\r')) {
    s.remove_suffix(1);
  }
  return s;
}

// The lines of a decoded file, without line ends ("\n" or "\r\n").
std::vector<std::string_view> lines_of(std::string_view text) {
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    std::size_t nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
    // Needed for a last line without "\n": npos + 1 wraps to 0, so remove_prefix would take
    // nothing and the loop would never end. A text that does end in "\n" gets no extra empty line.
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
  return lines;
}

// Copies exactly N bytes without looking at the length of `bytes`. The parse functions check the
// decoded size before they call it, and a new caller must do the same.
template <std::size_t N>
void copy_into(std::array<std::uint8_t, N>& out, std::string_view bytes) {
  std::memcpy(out.data(), bytes.data(), N);
}

MinisignError malformed(const char* what, const std::string& why) {
  return MinisignError{std::string("malformed minisign ") + what + ": " + why};
}

bool ed25519_ok(const std::array<std::uint8_t, 64>& sig, const unsigned char* msg, std::size_t len,
                const PublicKey& key) {
  return crypto_sign_verify_detached(sig.data(), msg, len, key.key.data()) == 0;
}

// Has to precede every ed25519_ok call, since it is the step that makes libsodium ready. The id
// only selects the key and proves nothing by itself, but a mismatch gives a clearer message than a
// failed signature.
tvrl_base::Result<void, MinisignError> check_key_id(const PublicKey& key, const Signature& signature) {
  if (!sodium_ready()) return err(MinisignError{"cannot initialise libsodium"});
  if (signature.key_id != key.key_id) {
    return err(MinisignError{"signature key id " + key_id_text(signature.key_id) +
                             " does not match public key id " + key_id_text(key.key_id)});
  }
  return {};
}

// The signed message is the 64 raw signature bytes followed directly by the comment text, without
// the "trusted comment: " prefix or a line end. Changing how parse cuts the comment would
// therefore make genuine signatures fail here.
tvrl_base::Result<void, MinisignError> check_global(const PublicKey& key, const Signature& signature) {
  std::string signed_text(reinterpret_cast<const char*>(signature.signature.data()),
                          signature.signature.size());
  signed_text += signature.trusted_comment;
  if (!ed25519_ok(signature.global_signature, reinterpret_cast<const unsigned char*>(signed_text.data()),
                  signed_text.size(), key)) {
    return err(MinisignError{"global signature does not verify"});
  }
  return {};
}

}  // namespace

std::string key_id_text(const KeyId& id) {
  static const char* digits = "0123456789ABCDEF";
  std::string out;
  // Walks from the last byte to the first because the id is little-endian: bytes 01 02 followed by
  // six zeros give "0000000000000201", which is cut to "201".
  for (std::size_t i = id.size(); i-- > 0;) {
    out += digits[id[i] >> 4];
    out += digits[id[i] & 0xF];
  }
  // The tool prints the id as a number: no leading zeros.
  const std::size_t first = out.find_first_not_of('0');
  return first == std::string::npos ? "0" : out.substr(first);
}

tvrl_base::Result<PublicKey, MinisignError> PublicKey::parse(std::string_view base64_text) {
  auto file = tvrl_base::base64_decode(trim(base64_text));
  if (!file) return err(malformed("public key", file.error().message));
  std::vector<std::string_view> lines = lines_of(*file);
  if (lines.size() < 2) return err(malformed("public key", "missing key line"));
  auto raw = tvrl_base::base64_decode(trim(lines[1]));
  if (!raw) return err(malformed("public key", "key line: " + raw.error().message));
  // 42 bytes are 2 for the algorithm, 8 for the key id and 32 for the key; the fixed offsets below
  // rely on this check.
  if (raw->size() != 42) return err(malformed("public key", "key line has the wrong length"));
  if (raw->compare(0, 2, "Ed") != 0) return err(malformed("public key", "unknown algorithm"));
  PublicKey key;
  copy_into(key.key_id, std::string_view(*raw).substr(2, 8));
  copy_into(key.key, std::string_view(*raw).substr(10, 32));
  return key;
}

tvrl_base::Result<Signature, MinisignError> Signature::parse(std::string_view base64_text) {
  auto file = tvrl_base::base64_decode(trim(base64_text));
  if (!file) return err(malformed("signature", file.error().message));
  std::vector<std::string_view> lines = lines_of(*file);
  if (lines.size() < 4) return err(malformed("signature", "expected four lines"));
  if (lines[0].rfind("untrusted comment: ", 0) != 0) {
    return err(malformed("signature", "missing untrusted comment"));
  }
  auto raw = tvrl_base::base64_decode(trim(lines[1]));
  if (!raw) return err(malformed("signature", "signature line: " + raw.error().message));
  // 2 bytes of algorithm, 8 of key id and 64 of signature, so the copies below stay within the
  // decoded text.
  if (raw->size() != 74) return err(malformed("signature", "signature line has the wrong length"));
  Signature sig;
  // The two algorithms differ only in the case of the second letter, so the comparison must stay
  // case-sensitive. "Ed" leaves prehashed at its default of false.
  if (raw->compare(0, 2, "ED") == 0) {
    sig.prehashed = true;
  } else if (raw->compare(0, 2, "Ed") != 0) {
    return err(malformed("signature", "unknown algorithm"));
  }
  copy_into(sig.key_id, std::string_view(*raw).substr(2, 8));
  copy_into(sig.signature, std::string_view(*raw).substr(10, 64));
  if (lines[2].rfind(kTrustedPrefix, 0) != 0) {
    return err(malformed("signature", "missing trusted comment"));
  }
  sig.trusted_comment = std::string(lines[2].substr(kTrustedPrefix.size()));
  auto global = tvrl_base::base64_decode(trim(lines[3]));
  if (!global) return err(malformed("signature", "global signature: " + global.error().message));
  if (global->size() != 64) {
    return err(malformed("signature", "global signature has the wrong length"));
  }
  copy_into(sig.global_signature, *global);
  // Blank lines after the fourth are tolerated, anything else is refused.
  for (std::size_t i = 4; i < lines.size(); ++i) {
    if (!trim(lines[i]).empty()) return err(malformed("signature", "unexpected text after the end"));
  }
  return sig;
}

// The digest is the full 64 bytes of BLAKE2b, and for a prehashed signature those 64 bytes are the
// message that Ed25519 checks. Success needs the global signature as well, so callers may rely on
// the trusted comment afterwards.
tvrl_base::Result<void, MinisignError> verify(const PublicKey& key, const Signature& signature,
                                              std::string_view bytes) {
  if (auto id = check_key_id(key, signature); !id) return id;
  const auto* data = reinterpret_cast<const unsigned char*>(bytes.data());
  bool ok = false;
  if (signature.prehashed) {
    unsigned char digest[crypto_generichash_BYTES_MAX];
    crypto_generichash(digest, sizeof digest, data, bytes.size(), nullptr, 0);
    ok = ed25519_ok(signature.signature, digest, sizeof digest, key);
  } else {
    ok = ed25519_ok(signature.signature, data, bytes.size(), key);
  }
  if (!ok) return err(MinisignError{"signature does not verify"});
  return check_global(key, signature);
}

tvrl_base::Result<void, MinisignError> verify_file(const PublicKey& key, const Signature& signature,
                                                   const std::filesystem::path& file) {
  // Without prehashing the signature covers the file itself, and the one-shot libsodium call wants
  // the whole message in memory.
  if (!signature.prehashed) {
    auto bytes = tvrl_base::read_file(file);
    if (!bytes) return err(MinisignError{bytes.error().message});
    return verify(key, signature, *bytes);
  }
  if (auto id = check_key_id(key, signature); !id) return id;
  // O_NOFOLLOW makes the open fail when the last path component is a symbolic link.
  int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) {
    return err(MinisignError{"cannot open " + file.string() + ": " + std::strerror(errno)});
  }
  crypto_generichash_state state;
  crypto_generichash_init(&state, nullptr, 0, crypto_generichash_BYTES_MAX);
  // The content is hashed in pieces of 64 KiB, so memory use does not grow with the file.
  std::vector<unsigned char> buf(1 << 16);
  while (true) {
    ssize_t n = ::read(fd, buf.data(), buf.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // Saved first because close may overwrite errno.
      int e = errno;
      ::close(fd);
      return err(MinisignError{"cannot read " + file.string() + ": " + std::strerror(e)});
    }
    if (n == 0) break;
    crypto_generichash_update(&state, buf.data(), static_cast<std::size_t>(n));
  }
  ::close(fd);
  unsigned char digest[crypto_generichash_BYTES_MAX];
  crypto_generichash_final(&state, digest, sizeof digest);
  if (!ed25519_ok(signature.signature, digest, sizeof digest, key)) {
    return err(MinisignError{"signature does not verify"});
  }
  return check_global(key, signature);
}

}  // namespace tavrel::updater
