/*
 * Checks parsing and verification against keys and signatures made by the real minisign program,
 * which must be installed. Each test gets its own folder with a fresh key pair and a payload file.
 * Key and signature files travel as base64 of the whole file: KeyPair makes that text, the two
 * parse functions read it, and verify or verify_file takes the results. Much of the bad input is a
 * good signature decoded, changed in one line and encoded again.
 */
#include "tvrl_update/minisign.hpp"

#include <gtest/gtest.h>
#include <string>

#include "tvrl_base/fs.hpp"
#include "tvrl_base/hash.hpp"

#include "support/minisign_tool.hpp"

namespace tavrel::updater {
namespace {

namespace fs = std::filesystem;

using tavrel::updater::minisign_tool::read;
using tavrel::updater::minisign_tool::run_minisign;

// A key pair made by the minisign tool, and signatures of files by it.
struct KeyPair {
  fs::path pub;
  fs::path sec;

  // -W leaves the secret key without a password, so neither this run nor a later signing waits for
  // one to be typed.
  static KeyPair make(const fs::path& dir, const std::string& name) {
    KeyPair k{dir / (name + ".pub"), dir / (name + ".key")};
    run_minisign({"-G", "-W", "-p", k.pub.string(), "-s", k.sec.string()});
    return k;
  }
  // Encodes the whole file, comment line included, so the key itself ends up base64 encoded twice.
  std::string public_text() const { return tvrl_base::base64_encode(read(pub)); }
  // The base64 text of the signature file of `file`.
  std::string sign(const fs::path& file, bool legacy = false,
                   const std::string& comment = "release 1.2.0") const {
    fs::path sig = file.string() + ".minisig";
    std::vector<std::string> args = {"-S", "-s",         sec.string(), "-m",   file.string(),
                                     "-x", sig.string(), "-t",         comment};
    // -l signs the file's bytes directly instead of their hash, which Signature reports as
    // prehashed == false.
    if (legacy) args.push_back("-l");
    run_minisign(args);
    return tvrl_base::base64_encode(read(sig));
  }
};

// Re-encodes a signature file text after replacing its line at `index`.
std::string with_line(const std::string& sig_b64, std::size_t index, const std::string& line) {
  std::string file = *tvrl_base::base64_decode(sig_b64);
  std::vector<std::string> lines;
  std::size_t start = 0;
  // A final line feed ends the last line and opens no empty one after it. Without a final line
  // feed, nl - start exceeds what is left and substr stops at the end.
  while (start < file.size()) {
    std::size_t nl = file.find('\n', start);
    lines.push_back(file.substr(start, nl - start));
    start = nl == std::string::npos ? file.size() : nl + 1;
  }
  // Lines count from 0: untrusted comment, signature, trusted comment, global signature. at()
  // throws if the index is past the last line.
  lines.at(index) = line;
  std::string out;
  for (const auto& l : lines) out += l + "\n";
  return tvrl_base::base64_encode(out);
}

// Skips one line feed per step of the index, then takes the text up to the next one. The index
// must name an existing line, since npos + 1 wraps to 0.
std::string line_of(const std::string& sig_b64, std::size_t index) {
  std::string file = *tvrl_base::base64_decode(sig_b64);
  std::size_t start = 0;
  for (std::size_t i = 0; i < index; ++i) start = file.find('\n', start) + 1;
  return file.substr(start, file.find('\n', start) - start);
}

class Minisign : public ::testing::Test {
 protected:
  void SetUp() override {
    auto d = tvrl_base::TempDir::create("tvrl-minisign-");
    ASSERT_TRUE(d.ok());
    dir_.emplace(std::move(*d));
    key_ = KeyPair::make(dir_->path(), "main");
    file_ = dir_->path() / "package";
    ASSERT_TRUE(tvrl_base::write_file_atomic(file_, std::string(100000, 'x') + "tail").ok());
  }
  // ASSERT macros cannot be used in a function that returns a value, so a failed parse is recorded
  // with EXPECT and a default key lets the test run on.
  PublicKey key() const {
    auto k = PublicKey::parse(key_.public_text());
    EXPECT_TRUE(k.ok()) << (k.ok() ? "" : k.error().message);
    return k.ok() ? *k : PublicKey{};
  }
  static Signature sig(const std::string& text) {
    auto s = Signature::parse(text);
    EXPECT_TRUE(s.ok()) << (s.ok() ? "" : s.error().message);
    return s.ok() ? *s : Signature{};
  }

  std::optional<tvrl_base::TempDir> dir_;
  KeyPair key_;
  fs::path file_;
};

TEST_F(Minisign, PrehashedAndLegacySignaturesVerify) {
  for (bool legacy : {false, true}) {
    SCOPED_TRACE(legacy ? "Ed" : "ED");
    Signature s = sig(key_.sign(file_, legacy));
    EXPECT_EQ(s.prehashed, !legacy);
    EXPECT_EQ(s.trusted_comment, "release 1.2.0");
    EXPECT_TRUE(verify(key(), s, read(file_)).ok());
    auto f = verify_file(key(), s, file_);
    EXPECT_TRUE(f.ok()) << (f.ok() ? "" : f.error().message);
  }
}

TEST_F(Minisign, KeyIdReadsAsTheToolPrintsIt) {
  std::string pub_file = read(key_.pub);
  // The key id ends the comment line of the public key file. "public key " has 11 characters, so
  // `at` is the id's first digit.
  const std::size_t at = pub_file.find("public key ") + 11;
  std::string printed = pub_file.substr(at, pub_file.find('\n', at) - at);
  EXPECT_EQ(key_id_text(key().key_id), printed);
}

TEST_F(Minisign, FailuresNameTheirCheck) {
  std::string good = key_.sign(file_);
  std::string legacy = key_.sign(file_, true);
  std::string changed = read(file_);
  changed[5000] = 'y';

  KeyPair other = KeyPair::make(dir_->path(), "other");
  std::string by_other = other.sign(file_);
  auto other_key = PublicKey::parse(other.public_text());
  ASSERT_TRUE(other_key.ok());

  // The signature over the file stays valid here. Only the global signature, which covers the
  // trusted comment too, can notice the new text.
  std::string new_comment = with_line(good, 2, "trusted comment: release 9.9.9");

  struct Case {
    const char* name;
    std::string signature;
    std::string bytes;
    std::string expected;
  };
  const Case cases[] = {
      {"one byte changed (ED)", good, changed, "signature does not verify"},
      {"one byte changed (Ed)", legacy, changed, "signature does not verify"},
      {"another key", by_other, read(file_),
       "signature key id " + key_id_text(other_key->key_id) + " does not match public key id " +
           key_id_text(key().key_id)},
      {"changed trusted comment", new_comment, read(file_), "global signature does not verify"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = verify(key(), sig(c.signature), c.bytes);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message, c.expected);
  }

  // The file form reads the same bytes from disk.
  ASSERT_TRUE(tvrl_base::write_file_atomic(file_, changed).ok());
  for (const std::string& s : {good, legacy}) {
    auto r = verify_file(key(), sig(s), file_);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message, "signature does not verify");
  }
}

TEST_F(Minisign, MalformedTextIsRefused) {
  std::string good = key_.sign(file_);
  std::string raw = *tvrl_base::base64_decode(line_of(good, 1));
  std::string unknown = raw;
  // The first two decoded bytes name the algorithm, so "ED" becomes "Ex" while the length stays
  // right.
  unknown[1] = 'x';
  std::string sig_line = line_of(good, 1);

  struct Case {
    const char* name;
    std::string text;
  };
  // Each entry breaks one thing. The global signature, for example, is cut from 88 characters to
  // 40, which decode to 30 bytes instead of 64.
  const Case cases[] = {
      {"unknown algorithm", with_line(good, 1, tvrl_base::base64_encode(unknown))},
      {"truncated signature line", with_line(good, 1, sig_line.substr(0, sig_line.size() / 2))},
      {"truncated global signature", with_line(good, 3, line_of(good, 3).substr(0, 40))},
      {"no trusted comment", with_line(good, 2, "comment: x")},
      {"non-base64 text", "not base64!!"},
      {"non-base64 line", with_line(good, 1, "****")},
      {"only two lines", tvrl_base::base64_encode("untrusted comment: x\n" + sig_line + "\n")},
      {"empty", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto s = Signature::parse(c.text);
    ASSERT_FALSE(s.ok());
    EXPECT_EQ(s.error().message.rfind("malformed minisign signature: ", 0), 0u) << s.error().message;
  }

  // The file's length follows the key id's hex digits, which minisign writes without leading zeros.
  std::string pub = key_.public_text();
  ASSERT_GT(pub.size(), 140u);
  // 40 bytes encode to 56 characters, just as a real key's 42 do, so only the decoded length shows
  // that this key is short.
  std::string short_line = tvrl_base::base64_encode("untrusted comment: k\n" +
                                                    tvrl_base::base64_encode(std::string(40, 'E')) + "\n");
  // Four characters cut from the key line (cutting the base64 text instead may only drop the
  // file's final line feed, depending on the key id's length).
  const std::string pub_file = read(key_.pub);
  // Dropping five characters removes the final line feed and four of the key's, and the line feed
  // is then put back. The key line is left with 52 characters, or 39 bytes.
  const std::string cut_key = tvrl_base::base64_encode(pub_file.substr(0, pub_file.size() - 5) + "\n");
  for (const std::string& text :
       {cut_key, pub.substr(0, pub.size() - 2), std::string(), short_line, std::string("@@@@")}) {
    SCOPED_TRACE(text);
    auto k = PublicKey::parse(text);
    ASSERT_FALSE(k.ok());
    EXPECT_EQ(k.error().message.rfind("malformed minisign public key: ", 0), 0u) << k.error().message;
  }
}

}  // namespace
}  // namespace tavrel::updater
