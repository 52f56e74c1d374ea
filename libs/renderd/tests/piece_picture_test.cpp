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
  ASSERT_EQ(::mkfifo((dir.path() / "fifo.mp4").c_str(), 0600), 0);
  EXPECT_EQ(piece_picture_size(dir.path() / "fifo.mp4"), std::nullopt);
  EXPECT_EQ(piece_picture_size(dir.path() / "missing.mp4"), std::nullopt);
  // The media after the index is not read: a large sparse mdat costs nothing.
  const fs::path large = dir.path() / "large.mp4";
  ASSERT_TRUE(tvrl_base::write_file_atomic(large, index_mp4() + std::string("\x40\x00\x00\x00mdat", 8)).ok());
  fs::resize_file(large, fs::file_size(large) + (std::uint64_t{1} << 30) - 8);
  EXPECT_EQ(piece_picture_size(large), (FrameSize{1920, 1080}));
}

}  // namespace
}  // namespace tvrl_renderd::pipeline
