/*
 * Checks the data embedded in the library and the two ways of unpacking it. Sizes, header bytes
 * and unpacked content are compared member by member, the content against the data files. Then
 * inflate is given damaged input and must return nothing, and gunzip must end the process on bad
 * data. The local gzip helper builds the small inputs for the last two tests.
 */
#include "tvrl_g2p/data.hpp"

#include <gtest/gtest.h>
#include <zlib.h>

#include "tvrl_base/fs.hpp"

namespace tvrl_g2p::data {
namespace {

std::string read_data_file(std::string_view name) {
  auto bytes = tvrl_base::read_file(std::string(TVRL_DATA_DIR) + "/" + std::string(name));
  EXPECT_TRUE(bytes.ok()) << name;
  return bytes.ok() ? std::move(bytes).value() : std::string();
}

std::string gzip(std::string_view bytes) {
  z_stream zs{};
  // 31 is a 15-bit window plus 16, which asks zlib for a gzip wrapper instead of its own.
  EXPECT_EQ(deflateInit2(&zs, 9, Z_DEFLATED, 31, 8, Z_DEFAULT_STRATEGY), Z_OK);
  // Leaves room for the whole result, so that one deflate call with Z_FINISH can end the stream.
  std::string out(deflateBound(&zs, static_cast<uLong>(bytes.size())) + 64, '\0');
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(bytes.data()));
  zs.avail_in = static_cast<uInt>(bytes.size());
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = static_cast<uInt>(out.size());
  EXPECT_EQ(deflate(&zs, Z_FINISH), Z_STREAM_END);
  out.resize(zs.total_out);
  deflateEnd(&zs);
  return out;
}

TEST(EmbeddedData, StoredAndDecompressedSizes) {
  // The six members taken over unchanged have the shipped sizes; the two
  // trained ones (tagger weights, letter-to-phoneme model) are our own data.
  const struct {
    Member m;
    std::size_t stored, plain;
  } shipped[] = {
      {Member::MisakiUsGold, 733'637, 3'000'469},
      {Member::MisakiUsSilver, 691'950, 3'099'517},
      {Member::SpacyTokenizer, 68'131, 279'495},
      {Member::JiebaDict, 1'904'890, 5'071'852},
      {Member::JiebaHmm, 1'062'483, 4'105'500},
      {Member::Pinyin, 3'354'736, 9'142'477},
  };
  for (const auto& s : shipped) {
    SCOPED_TRACE(member_name(s.m));
    EXPECT_EQ(stored(s.m).size(), s.stored);
    EXPECT_EQ(gunzip(stored(s.m)).size(), s.plain);
  }
}

TEST(EmbeddedData, MembersHoldTheDataFilesWithFixedHeader) {
  for (const Member m : kAllMembers) {
    const std::string_view name = member_name(m);
    SCOPED_TRACE(name);
    const std::string_view gz = stored(m);
    // Ten fixed header bytes come before the name. The test stops here if the member is too short
    // for the reads below.
    ASSERT_GT(gz.size(), 10 + name.size());
    EXPECT_EQ(static_cast<unsigned char>(gz[0]), 0x1F);
    EXPECT_EQ(static_cast<unsigned char>(gz[1]), 0x8B);
    EXPECT_EQ(gz[3], 0x08);                    // FNAME only
    EXPECT_EQ(gz.substr(4, 4), std::string_view("\0\0\0\0", 4));  // MTIME 0
    EXPECT_EQ(gz[8], 0x02);                    // maximum compression
    EXPECT_EQ(gz.substr(10, name.size() + 1), std::string(name) + '\0');
    const std::optional<std::string> plain = inflate(gz);
    ASSERT_TRUE(plain);
    // Compared inside EXPECT_TRUE so that a mismatch does not print both contents.
    EXPECT_TRUE(*plain == read_data_file(name));
  }
  EXPECT_EQ(spacy_tagger().size(), 6'282'364u);
}

TEST(EmbeddedData, InflateRefusesDamage) {
  const std::string good = gzip("hello, world");
  ASSERT_EQ(inflate(good), "hello, world");
  std::string bad_crc = good;
  // A gzip stream ends in four CRC bytes and four length bytes, so the sixth byte from the end is
  // in the CRC.
  bad_crc[bad_crc.size() - 6] ^= 1;
  std::string bad_magic = good;
  bad_magic[0] = 'x';
  const struct {
    std::string name, bytes;
  } cases[] = {
      {"empty", ""},
      {"truncated", good.substr(0, good.size() - 3)},
      {"crc", bad_crc},
      {"magic", bad_magic},
      {"zlib stream", std::string("\x78\x9c\x03\x00\x00\x00\x00\x01", 8)},
  };
  for (const auto& c : cases) EXPECT_FALSE(inflate(c.bytes)) << c.name;
  // A member larger than one input buffer round-trips.
  std::string big;
  // Gives about 1.86 million digits; the largest product, 199,999 * 7919, still fits a 32-bit int.
  for (int i = 0; i < 200'000; ++i) big += std::to_string(i * 7919);
  EXPECT_EQ(inflate(gzip(big)), big);
}

TEST(EmbeddedDataDeath, CorruptMemberStopsTheProcess) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  std::string corrupt = gzip("text");
  corrupt[corrupt.size() - 6] ^= 0x40;
  EXPECT_DEATH(gunzip(corrupt), "^embedded data is valid gzip/UTF-8\n");
  // 0xC3 starts a two-byte character but a space follows, so the data unpacks and then fails the
  // UTF-8 check.
  EXPECT_DEATH(gunzip(gzip("bad \xC3 utf-8")), "^embedded data is valid gzip/UTF-8\n");
  EXPECT_EQ(gunzip(gzip("ok ü")), "ok ü");
}

}  // namespace
}  // namespace tvrl_g2p::data
