/*
 * Builds MP4 box bytes by hand and checks two kinds of reader against them: boxes(), only() and
 * first() on bytes in memory, and TopLevelBoxes and read_bounded() on an open file. The small
 * builders write the three size forms, so a case spells out its own bytes and can break them at a
 * chosen place. The file tests share FileBoxes, where open_with() has to run before fd is read.
 * walked() turns a walk into one string, so a single comparison covers types, offsets, header
 * lengths, sizes and the error that stopped it.
 */
#include "../src/mp4_boxes.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "tvrl_base/fs.hpp"

namespace tvrl_renderd::mp4 {
namespace {

namespace fs = std::filesystem;

// Writes the low `bytes` bytes of v, highest first, as box headers are big-endian: be_bytes(9, 4)
// gives 00 00 00 09. Higher bytes of v that do not fit are dropped.
std::string be_bytes(std::uint64_t v, int bytes) {
  std::string out;
  for (int i = bytes - 1; i >= 0; --i) out.push_back(static_cast<char>(v >> (8 * i) & 0xFF));
  return out;
}

// A box with a 32-bit size.
std::string box(const std::string& type, const std::string& payload) {
  return be_bytes(8 + payload.size(), 4) + type + payload;
}

// A box with a 64-bit size.
std::string large_box(const std::string& type, const std::string& payload) {
  // The 1 in the 32-bit field says that the real size follows the type in 8 bytes. The header then
  // takes 16 bytes and counts itself: "frames" gives a size of 22.
  return be_bytes(1, 4) + type + be_bytes(16 + payload.size(), 8) + payload;
}

// A box whose size 0 runs to the end of what holds it.
std::string last_box(const std::string& type, const std::string& payload) {
  return be_bytes(0, 4) + type + payload;
}

using Laid = std::vector<std::pair<std::string, std::string>>;  // type, payload

TEST(Mp4Boxes, ThePayloadsBoxesInEachSizeFormOrNoneWhenOneDoesNotFit) {
  const struct {
    const char* name;
    std::string bytes;
    // No value means that one bad box voids the whole list, even with good boxes before it. In the
    // last case a size cut to 32 bits would read as 16, exactly the header's length, and would
    // wrongly pass.
    std::optional<Laid> laid;
  } cases[] = {
      {"empty", "", Laid{}},
      {"32-bit sizes", box("ftyp", "isom") + box("free", ""), Laid{{"ftyp", "isom"}, {"free", ""}}},
      {"a 64-bit size", box("ftyp", "") + large_box("mdat", "frames"), Laid{{"ftyp", ""}, {"mdat", "frames"}}},
      {"size 0 to the end", box("ftyp", "") + last_box("mdat", "to the end"),
       Laid{{"ftyp", ""}, {"mdat", "to the end"}}},
      {"a header cut short", box("ftyp", "") + std::string(3, '\0'), std::nullopt},
      {"a 64-bit size cut short", be_bytes(1, 4) + "mdat" + be_bytes(16, 4), std::nullopt},
      {"a size past the end", be_bytes(9, 4) + "free", std::nullopt},
      {"a size below its header", be_bytes(7, 4) + "free", std::nullopt},
      {"a 64-bit size below its header", be_bytes(1, 4) + "mdat" + be_bytes(15, 8), std::nullopt},
      {"a 64-bit size past 2^32", be_bytes(1, 4) + "mdat" + be_bytes(std::uint64_t{1} << 32 | 16, 8), std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto all = boxes(c.bytes);
    ASSERT_EQ(all.has_value(), c.laid.has_value());
    if (!all) continue;
    Laid laid;
    for (const Box& b : *all) laid.emplace_back(b.type, b.payload);
    EXPECT_EQ(laid, *c.laid);
  }
}

TEST(Mp4Boxes, TheOneBoxOfATypeAndTheFirst) {
  const std::string two = box("trak", "a") + box("mvhd", "") + box("trak", "b");
  // A box with an empty payload still counts as found, unlike a type that is absent or occurs
  // twice, which gives nullopt.
  EXPECT_EQ(only(two, "mvhd"), "");
  EXPECT_EQ(only(two, "trak"), std::nullopt);
  EXPECT_EQ(only(two, "udta"), std::nullopt);
  // One stray byte after the boxes makes the list unreadable, so even the single mvhd is not
  // given.
  EXPECT_EQ(only(two + std::string(1, '\0'), "mvhd"), std::nullopt);
  const auto all = boxes(two);
  ASSERT_TRUE(all);
  ASSERT_NE(first(*all, "trak"), nullptr);
  EXPECT_EQ(first(*all, "trak")->payload, "a");
  EXPECT_EQ(first(*all, "udta"), nullptr);
  // Reads 8 bytes from offset 1. The closing FF would overwrite the higher bytes with ones if a
  // char were widened with its sign.
  EXPECT_EQ(be(std::string("\x01\x02\x03\x04\x05\x06\x07\x08\xFF", 9), 1, 8), 0x02030405060708FFu);
  EXPECT_EQ(be16("\xFF\x01", 0), 0xFF01u);
  EXPECT_EQ(be32(std::string_view("\x80\0\0\x01", 4), 0), 0x80000001u);
}

struct FileBoxes : ::testing::Test {
  // Has to stay declared before file, whose initialiser calls dir.path().
  tvrl_base::TempDir dir = std::move(*tvrl_base::TempDir::create("renderd-mp4-boxes-"));
  fs::path file = dir.path() / "boxes.mp4";
  int fd = -1;

  void open_with(const std::string& bytes) {
    ASSERT_TRUE(tvrl_base::write_file_atomic(file, bytes).ok());
    // The cases of one test reuse the fixture, so the descriptor of the case before is closed here
    // and only the last is left to the destructor.
    if (fd >= 0) ::close(fd);
    fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
  }
  ~FileBoxes() override {
    if (fd >= 0) ::close(fd);
  }
};

// Each box as type@offset+header/size, then "!" and the error's kind when the walk stops on one.
std::string walked(int fd, std::uint64_t size) {
  std::string out;
  TopLevelBoxes walk(fd, size);
  while (!walk.done()) {
    const auto b = walk.next();
    if (!b) return out + "!" + std::to_string(static_cast<int>(b.error().kind));
    out += std::string(b->type()) + "@" + std::to_string(b->offset) + "+" + std::to_string(b->header) + "/" +
           std::to_string(b->size) + " ";
  }
  return out;
}

TEST_F(FileBoxes, TheTopLevelBoxesOfAFileWalkedByTheirHeaders) {
  const std::string broken = "!" + std::to_string(static_cast<int>(FileError::Kind::broken));
  const std::string ends = "!" + std::to_string(static_cast<int>(FileError::Kind::ends_early));
  const std::string head = box("ftyp", "isom");  // 12 bytes
  const struct {
    const char* name;
    std::string bytes;
    std::uint64_t extra;  // a size larger than the file by this: cut after it was measured
    std::string walk;
  } cases[] = {
      {"empty", "", 0, ""},
      {"each size form", head + large_box("moov", "index") + last_box("mdat", "frames"), 0,
       "ftyp@0+8/12 moov@12+16/21 mdat@33+8/14 "},
      {"a short box at the end", head + large_box("moov", ""), 0, "ftyp@0+8/12 moov@12+16/16 "},
      {"a header cut short", head + std::string("\0\0\0\x08" "fr", 6), 0, "ftyp@0+8/12 " + broken},
      {"a 64-bit size without room", head + be_bytes(1, 4) + "mdat", 0, "ftyp@0+8/12 " + broken},
      {"a size past the end", head + box("mdat", "frames").substr(0, 10), 0, "ftyp@0+8/12 " + broken},
      {"a size below its header", head + be_bytes(4, 4) + "free", 0, "ftyp@0+8/12 " + broken},
      {"cut after it was measured", head + box("free", ""), 8, "ftyp@0+8/12 " + ends},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    open_with(c.bytes);
    // In the last case 20 bytes are on disk but 28 are announced. The walk stops at the free box
    // without listing it, and the kind is ends_early, not broken, since the file and not a box
    // size is at fault.
    EXPECT_EQ(walked(fd, c.bytes.size() + c.extra), c.walk);
  }
}

TEST_F(FileBoxes, ABoundedReadGivesTheBytesUpToTheBound) {
  open_with("0123456789");
  // Arguments are the offset, the count and the bound. A count equal to the bound is allowed, and
  // 2 + 8 reaches exactly the file's 10 bytes.
  auto whole = read_bounded(fd, 2, 8, 8);
  ASSERT_TRUE(whole.ok());
  EXPECT_EQ(*whole, "23456789");
  auto over = read_bounded(fd, 2, 8, 7);
  ASSERT_FALSE(over.ok());
  EXPECT_EQ(over.error().kind, FileError::Kind::too_large);
  // Within the bound, but 4 + 8 = 12 lies past the 10 bytes: a short read is an error, not a
  // shorter string.
  auto past = read_bounded(fd, 4, 8, 8);
  ASSERT_FALSE(past.ok());
  EXPECT_EQ(past.error().kind, FileError::Kind::ends_early);
  auto failed = read_bounded(-1, 0, 1, 8);
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().kind, FileError::Kind::system);
  EXPECT_EQ(failed.error().code, EBADF);
}

}  // namespace
}  // namespace tvrl_renderd::mp4
