/*
 * Computes SHA-256 and SHA-1 through OpenSSL, writes bytes as lower-case hex, and converts to and
 * from base64. A Sha256 owns its OpenSSL context: feed it through update in as many pieces as
 * needed, then call finish or finish_hex once. The free functions wrap that sequence for a single
 * buffer. base64_decode is strict: it requires padding, refuses whitespace and accepts just one
 * spelling of each byte string.
 */
#include "tvrl_base/hash.hpp"

#include <openssl/crypto.h>
#include <openssl/evp.h>

namespace tvrl_base {

Sha256::Sha256() : ctx_(EVP_MD_CTX_new()) {
  EVP_DigestInit_ex(static_cast<EVP_MD_CTX*>(ctx_), EVP_sha256(), nullptr);
}

Sha256::~Sha256() { EVP_MD_CTX_free(static_cast<EVP_MD_CTX*>(ctx_)); }

void Sha256::update(std::string_view bytes) {
  EVP_DigestUpdate(static_cast<EVP_MD_CTX*>(ctx_), bytes.data(), bytes.size());
}

// Ends the computation. No update or second finish may follow, since the context is initialised
// only in the constructor.
Sha256Digest Sha256::finish() {
  Sha256Digest d{};
  unsigned int n = 0;
  EVP_DigestFinal_ex(static_cast<EVP_MD_CTX*>(ctx_), d.data(), &n);
  return d;
}

std::string Sha256::finish_hex() {
  const Sha256Digest d = finish();
  return hex_lower(d.data(), d.size());
}

Sha256Digest sha256(std::string_view bytes) {
  Sha256 h;
  h.update(bytes);
  return h.finish();
}

std::string sha256_hex(std::string_view bytes) {
  Sha256 h;
  h.update(bytes);
  return h.finish_hex();
}

// Upper case is refused, which matches what hex_lower writes, so accepted digests can be compared
// as plain strings.
bool is_sha256_hex(std::string_view text) {
  if (text.size() != 64) return false;
  for (char c : text) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

std::string hex_lower(const std::uint8_t* data, std::size_t size) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(size * 2);
  for (std::size_t i = 0; i < size; ++i) {
    // High half first: 0xAF gives "af".
    out.push_back(kDigits[data[i] >> 4]);
    out.push_back(kDigits[data[i] & 0x0F]);
  }
  return out;
}

std::string hex_lower(std::string_view bytes) {
  return hex_lower(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size());
}

// Reads three bytes as one 24-bit number and writes it as four 6-bit symbols: "Man" gives "TWFu".
// The buffer starts out full of '=', so a short tail leaves its padding standing: "M" gives
// "TQ==".
std::string base64_encode(std::string_view bytes) {
  static constexpr char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  // Written by index into a buffer of the final size: this runs over whole WAV files.
  std::string out((bytes.size() + 2) / 3 * 4, '=');
  char* o = out.data();
  std::size_t i = 0;
  // Goes through unsigned char because a byte from 0x80 up could otherwise be sign-extended and
  // spill into its neighbours' bits.
  auto at = [&](std::size_t k) { return static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[k])); };
  for (; i + 3 <= bytes.size(); i += 3, o += 4) {
    const std::uint32_t v = (at(i) << 16) | (at(i + 1) << 8) | at(i + 2);
    o[0] = kAlphabet[(v >> 18) & 63];
    o[1] = kAlphabet[(v >> 12) & 63];
    o[2] = kAlphabet[(v >> 6) & 63];
    o[3] = kAlphabet[v & 63];
  }
  const std::size_t rest = bytes.size() - i;
  if (rest > 0) {
    // One byte left over needs two symbols and two bytes need three; the bits with no input stay
    // zero.
    std::uint32_t v = at(i) << 16;
    if (rest == 2) v |= at(i + 1) << 8;
    o[0] = kAlphabet[(v >> 18) & 63];
    o[1] = kAlphabet[(v >> 12) & 63];
    if (rest == 2) o[2] = kAlphabet[(v >> 6) & 63];
  }
  return out;
}

namespace {

// Value of each base64 symbol, 64 for "=", 255 for anything else.
constexpr std::array<std::uint8_t, 256> kBase64Values = [] {
  std::array<std::uint8_t, 256> t{};
  for (auto& v : t) v = 255;
  constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  for (std::uint8_t i = 0; i < 64; ++i) t[static_cast<unsigned char>(kAlphabet[i])] = i;
  t['='] = 64;
  return t;
}();

Base64Error bad_symbol(std::string_view text, std::size_t at) {
  return Base64Error{"invalid symbol " + std::to_string(static_cast<unsigned char>(text[at])) +
                     " at offset " + std::to_string(at)};
}

}  // namespace

Result<std::string, Base64Error> base64_decode(std::string_view text) {
  if (text.size() % 4 != 0) return err(Base64Error{"invalid length"});
  std::string out;
  out.reserve(text.size() / 4 * 3);
  const auto* in = reinterpret_cast<const unsigned char*>(text.data());
  const std::size_t n = text.size();
  // Every group but the last holds four data symbols.
  const std::size_t body = n == 0 ? 0 : n - 4;
  for (std::size_t i = 0; i < body; i += 4) {
    const std::uint32_t a = kBase64Values[in[i]];
    const std::uint32_t b = kBase64Values[in[i + 1]];
    const std::uint32_t c = kBase64Values[in[i + 2]];
    const std::uint32_t d = kBase64Values[in[i + 3]];
    // Data values are below 64, '=' is 64 and other symbols are 255, so the OR reaches 64 exactly
    // when one of the four is not data. The inner loop then finds the first such symbol and needs
    // no end condition, since one is sure to be there.
    if ((a | b | c | d) >= 64) {
      for (std::size_t k = i;; ++k) {
        if (kBase64Values[in[k]] >= 64) return err(bad_symbol(text, k));
      }
    }
    const std::uint32_t v = (a << 18) | (b << 12) | (c << 6) | d;
    out.push_back(static_cast<char>(v >> 16));
    out.push_back(static_cast<char>((v >> 8) & 0xFF));
    out.push_back(static_cast<char>(v & 0xFF));
  }
  if (n == 0) return out;
  std::uint32_t s[4];
  for (std::size_t k = 0; k < 4; ++k) s[k] = kBase64Values[in[body + k]];
  // Padding can take only the last two places of the final group.
  for (std::size_t k = 0; k < 2; ++k) {
    if (s[k] >= 64) return err(bad_symbol(text, body + k));
  }
  if (s[2] == 255) return err(bad_symbol(text, body + 2));
  if (s[3] == 255) return err(bad_symbol(text, body + 3));
  // A '=' in third place needs another in fourth, so "TQ=x" is refused.
  if (s[2] == 64 && s[3] != 64) return err(bad_symbol(text, body + 3));
  // The mask turns the 64 that stands for '=' into zero bits.
  const std::uint32_t v = (s[0] << 18) | (s[1] << 12) | ((s[2] & 63) << 6) | (s[3] & 63);
  out.push_back(static_cast<char>(v >> 16));
  if (s[2] == 64) {
    // With a single output byte, the second symbol's low four bits belong to nothing and must be
    // zero: "TQ==" is accepted, while "TR==", which would also decode to "M", is refused.
    if ((s[1] & 0x0F) != 0) return err(Base64Error{"invalid last symbol at offset " + std::to_string(body + 1)});
    return out;
  }
  out.push_back(static_cast<char>((v >> 8) & 0xFF));
  if (s[3] == 64) {
    // The same rule for the third symbol's low two bits: "TWE=" passes and "TWF=" does not.
    if ((s[2] & 0x03) != 0) return err(Base64Error{"invalid last symbol at offset " + std::to_string(body + 2)});
    return out;
  }
  out.push_back(static_cast<char>(v & 0xFF));
  return out;
}

Sha1Digest sha1(std::string_view bytes) {
  Sha1Digest d{};
  unsigned int n = 0;
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  EVP_DigestInit_ex(ctx, EVP_sha1(), nullptr);
  EVP_DigestUpdate(ctx, bytes.data(), bytes.size());
  EVP_DigestFinal_ex(ctx, d.data(), &n);
  EVP_MD_CTX_free(ctx);
  return d;
}

// OpenSSL keeps state for each thread; this frees the calling thread's share without waiting for
// the thread to exit.
void release_thread_hashing() { OPENSSL_thread_stop(); }

}  // namespace tvrl_base
