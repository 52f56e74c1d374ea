/*
 * Checks that piece_picture_size reads a picture's width and height out of an MP4's index, and
 * gives no size when the index is in doubt. The function is called in two forms, on bytes in
 * memory and on a path. The first test feeds it whole and damaged files as bytes, the other two
 * write files to a temporary folder and pass the path. index_mp4 builds the sound file that the
 * cases cut, pad or extend, so a case differs from a good file in one respect.
 */
#include "../src/piece_picture.hpp"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>

#include "support/mp4.hpp"
#include "tvrl_base/fs.hpp"

namespace tvrl_renderd::pipeline {
namespace {

namespace fs = std::filesystem;
using ffmpeg::FrameSize;
using testing::index_mp4;
using testing::Mp4Index;

TEST(PiecePicture, TheSizeOfTheOneVideoTrackWhenItsDescriptionAndSpsAgree) {
  const std::string full = index_mp4();
  const struct {
    const char* name;
    std::string mp4;
    std::optional<FrameSize> size;
  } cases[] = {
      {"1920x1080", full, FrameSize{1920, 1080}},
      {"640x360", index_mp4({640, 360, 640, 360}), FrameSize{640, 360}},
      {"cropped to an odd size", index_mp4({1918, 1078, 1918, 1078}), FrameSize{1918, 1078}},
      {"a description the SPS does not hold to", index_mp4({1920, 1080, 640, 360}), std::nullopt},
      {"two video tracks", index_mp4({1920, 1080, 1920, 1080, 2}), std::nullopt},
      {"no video track", index_mp4({1920, 1080, 1920, 1080, 0}), std::nullopt},
      {"cut inside its index", full.substr(0, full.size() / 2), std::nullopt},
      {"a box larger than the file", full.substr(0, 24) + std::string("\xFF\xFF\xFF\xF0moov", 8), std::nullopt},
      {"not an MP4", "made\n", std::nullopt},
      {"empty", "", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The cast picks the overload that takes the bytes, since a std::string converts to a path as
    // well and the call would be ambiguous.
    EXPECT_EQ(piece_picture_size(std::string_view(c.mp4)), c.size);
  }
}

TEST(PiecePicture, AFileIsReadAsItselfAndOnlyAsARegularFile) {
  auto dir = *tvrl_base::TempDir::create("renderd-piece-picture-");
  const fs::path piece = dir.path() / "piece.mp4";
  ASSERT_TRUE(tvrl_base::write_file_atomic(piece, index_mp4()).ok());
  EXPECT_EQ(piece_picture_size(piece), (FrameSize{1920, 1080}));
  fs::create_symlink(piece, dir.path() / "link.mp4");
  EXPECT_EQ(piece_picture_size(dir.path() / "link.mp4"), std::nullopt);
  // Nothing writes to this FIFO, so a plain blocking open for reading would hang the test instead
  // of failing it.
  ASSERT_EQ(::mkfifo((dir.path() / "fifo.mp4").c_str(), 0600), 0);
  EXPECT_EQ(piece_picture_size(dir.path() / "fifo.mp4"), std::nullopt);
  EXPECT_EQ(piece_picture_size(dir.path() / "missing.mp4"), std::nullopt);
  // The media after the index is not read: a large sparse mdat costs nothing.
  const fs::path large = dir.path() / "large.mp4";
  ASSERT_TRUE(tvrl_base::write_file_atomic(large, index_mp4() + std::string("\x40\x00\x00\x00mdat", 8)).ok());
  // The mdat header declares 0x40000000 bytes, 1 GiB, and that count includes its own 8 bytes.
  // Growing the file by 1 GiB less 8 makes the box end exactly at the end of the file.
  fs::resize_file(large, fs::file_size(large) + (std::uint64_t{1} << 30) - 8);
  EXPECT_EQ(piece_picture_size(large), (FrameSize{1920, 1080}));
}

// Big-endian, as MP4 box sizes are: be_bytes(1, 4) gives 00 00 00 01.
std::string be_bytes(std::uint64_t v, int bytes) {
  std::string out;
  for (int i = bytes - 1; i >= 0; --i) out.push_back(static_cast<char>(v >> (8 * i) & 0xFF));
  return out;
}

TEST(PiecePicture, AFilesIndexIsFoundInEachSizeFormOnceAndUpToItsBound) {
  const std::string mp4 = index_mp4();
  // A box's four size bytes stand before its type, so the box starts 4 bytes ahead of the name
  // found.
  const std::size_t moov = mp4.find("moov") - 4;
  const std::size_t mdat = mp4.rfind("mdat") - 4;
  const std::string ftyp = mp4.substr(0, moov);
  const std::string index = mp4.substr(moov, mdat - moov);
  const std::string payload = index.substr(8);
  // The index padded with a free box inside it to `size` bytes in all.
  const auto padded = [&](std::uint64_t size) {
    // The 8-byte moov header, the payload of index.size() - 8 and a free box of size -
    // index.size() add up to `size`. It must be at least index.size() + 8, or the unsigned
    // subtraction wraps.
    return be_bytes(size, 4) + "moov" + payload + be_bytes(size - index.size(), 4) + "free" +
           std::string(size - index.size() - 8, '\0');
  };
  // The bound counts the whole moov box with its header: 16777216 bytes still give a size,
  // 16777217 do not.
  constexpr std::uint64_t kBound = std::uint64_t{16} << 20;
  // A size field of 1 puts the real size in 8 bytes after the type, hence a header of 16. A size
  // of 0 runs to the end of the file, so that case leaves the mdat off. Three stray bytes are too
  // few for a box header.
  const struct {
    const char* name;
    std::string bytes;
    std::optional<FrameSize> size;
  } cases[] = {
      {"a 64-bit size", ftyp + be_bytes(1, 4) + "moov" + be_bytes(16 + payload.size(), 8) + payload + mp4.substr(mdat),
       FrameSize{1920, 1080}},
      {"size 0, last", ftyp + be_bytes(0, 4) + "moov" + payload, FrameSize{1920, 1080}},
      {"two indexes", ftyp + index + index + mp4.substr(mdat), std::nullopt},
      {"16 MiB", ftyp + padded(kBound) + mp4.substr(mdat), FrameSize{1920, 1080}},
      {"a byte over 16 MiB", ftyp + padded(kBound + 1) + mp4.substr(mdat), std::nullopt},
      {"a broken box after the index", mp4 + std::string(3, '\0'), std::nullopt},
  };
  auto dir = *tvrl_base::TempDir::create("renderd-piece-picture-");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path piece = dir.path() / "piece.mp4";
    ASSERT_TRUE(tvrl_base::write_file_atomic(piece, c.bytes).ok());
    EXPECT_EQ(piece_picture_size(piece), c.size);
  }
}

}  // namespace
}  // namespace tvrl_renderd::pipeline
