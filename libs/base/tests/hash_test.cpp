/*
 * Tests base64 decoding, SHA-1, the check for SHA-256 hex text and random_bytes. Decoding is
 * compared with the encoder and also with fixed strings, because a round trip alone would miss a
 * fault that both sides share. Refused base64 must give the exact message, including the symbol
 * and offset.
 */
#include "tvrl_base/hash.hpp"

#include <gtest/gtest.h>

#include <set>
#include <string>

#include "tvrl_base/random.hpp"

namespace tvrl_base {
namespace {

TEST(Base64Decode, ReadsWhatTheEncoderWrites) {
  // Holds each byte value once, so its prefixes cover the lengths 0 to 256, with every padding
  // form and with NUL bytes inside.
  std::string all;
  for (int i = 0; i < 256; ++i) all.push_back(static_cast<char>(i));
  for (std::size_t len = 0; len <= all.size(); len += 1) {
    const std::string bytes = all.substr(0, len);
    auto back = base64_decode(base64_encode(bytes));
    ASSERT_TRUE(back.ok()) << len << ": " << back.error().message;
    EXPECT_EQ(*back, bytes);
  }
  EXPECT_EQ(*base64_decode("Zm9vYmFy"), "foobar");
  EXPECT_EQ(*base64_decode("Zg=="), "f");
  EXPECT_EQ(*base64_decode("Zm8="), "fo");
}

TEST(Base64Decode, RefusesAnythingButCanonicalPaddedText) {
  // Symbols are reported by their decimal code, so ! is 33 and = is 61. A wrong length is reported
  // first: "Zm9v YmFy" has 9 characters and fails before its blank counts. In "Zh==" the h stands
  // for 33, binary 100001; one byte uses only its top two bits, so the low four must be zero, as
  // in g, which is 32.
  const struct {
    const char* text;
    const char* message;
  } cases[] = {
      {"Zg", "invalid length"},
      {"Zm9vY", "invalid length"},
      {"Zm9v!mFy", "invalid symbol 33 at offset 4"},
      {"Zg==Zm8=", "invalid symbol 61 at offset 2"},   // padding inside
      {"Z===", "invalid symbol 61 at offset 1"},
      {"Zm=v", "invalid symbol 118 at offset 3"},      // data after padding
      {"Zh==", "invalid last symbol at offset 1"},     // unused bits set
      {"Zm9=", "invalid last symbol at offset 2"},
      {"Zm9v YmFy", "invalid length"},
      {"Zm9vYmF\n", "invalid symbol 10 at offset 7"},
      {"Zm9-YmFy", "invalid symbol 45 at offset 3"},   // URL-safe alphabet
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto r = base64_decode(c.text);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message, c.message);
  }
}

TEST(Sha1, MatchesKnownDigestsAndTheWebSocketAnswer) {
  EXPECT_EQ(hex_lower(sha1("").data(), 20), "da39a3ee5e6b4b0d3255bfef95601890afd80709");
  EXPECT_EQ(hex_lower(sha1("abc").data(), 20), "a9993e364706816aba3e25717850c26c9cd0d89d");
  // RFC 6455 section 1.3.
  const Sha1Digest d = sha1("dGhlIHNhbXBsZSBub25jZQ==258EAFA5-E914-47DA-95CA-C5AB0DC85B11");
  // The digest is raw bytes that may include NUL, so the view is given its size.
  EXPECT_EQ(base64_encode(std::string_view(reinterpret_cast<const char*>(d.data()), d.size())),
            "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=");
}

TEST(RandomBytes, GivesTheLengthAskedAndNeverRepeats) {
  EXPECT_EQ(random_bytes(0)->size(), 0u);
  // A large request may come back from getrandom in parts, yet the full length must be delivered.
  EXPECT_EQ(random_bytes(1 << 20)->size(), std::size_t{1} << 20);
  std::set<std::string> seen;
  for (int i = 0; i < 64; ++i) {
    auto r = random_bytes(16);
    ASSERT_TRUE(r.ok()) << r.error().message;
    // insert gives false for a value already in the set. Among 64 draws of 128 bits a chance
    // repeat is too unlikely to matter.
    EXPECT_TRUE(seen.insert(*r).second);
  }
}

TEST(Sha256Hex, OnlyWhatSha256HexWritesIsOne) {
  EXPECT_TRUE(is_sha256_hex(sha256_hex("abc")));
  // The refused texts, apart from the empty one, each differ from this valid one in a single
  // respect, so a failure points at one rule.
  const std::string good(64, 'a');
  const struct {
    const char* what;
    std::string text;
  } refused[] = {
      {"empty", ""},
      {"63 digits", good.substr(1)},
      {"65 digits", good + "a"},
      {"upper case", std::string(63, 'a') + "A"},
      {"not hex", std::string(63, 'a') + "g"},
      {"a NUL", std::string(63, 'a') + std::string(1, '\0')},
  };
  for (const auto& c : refused) EXPECT_FALSE(is_sha256_hex(c.text)) << c.what;
}

}  // namespace
}  // namespace tvrl_base
