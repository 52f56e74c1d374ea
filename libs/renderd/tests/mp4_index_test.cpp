/*
 * Checks read_video_track() and expect_video() on small MP4 files from small_mp4(), either as
 * built or with their bytes cut, renamed or spliced. The tests write to the fixture's one path,
 * then compare the track with the layout it was built from, or the error with its exact text, so a
 * reworded reason fails here too. The splices depend on the default layout: the file type box in
 * the first 24 bytes, and the index directly before the media data, which runs to the end.
 */
#include "tvrl_renderd/mp4_index.hpp"

#include <gtest/gtest.h>
#include <filesystem>
#include <string>

#include "tvrl_base/fs.hpp"

#include "support/media.hpp"

namespace tvrl_renderd::mp4 {
namespace {

namespace fs = std::filesystem;
using testing::Mp4Layout;
using testing::small_mp4;

struct Mp4Fixture : ::testing::Test {
  tvrl_base::TempDir dir = std::move(*tvrl_base::TempDir::create("renderd-mp4-"));
  fs::path file = dir.path() / "video.mp4";

  void write(const std::string& bytes) { ASSERT_TRUE(tvrl_base::write_file_atomic(file, bytes).ok()); }
};

// The last box of type `from` (the video track's, where both tracks have one) renamed.
std::string renamed(std::string bytes, const std::string& from, const std::string& to) {
  // Searching from the back picks the last match. `to` must be 4 characters as well, so that the
  // box sizes around it stay true; without a match the bytes come back unchanged.
  const std::size_t at = bytes.rfind(from);
  if (at != std::string::npos) bytes.replace(at, 4, to);
  return bytes;
}

TEST_F(Mp4Fixture, ReadsTheVideoTrackOfACompleteFile) {
  const struct {
    const char* name;
    Mp4Layout layout;
  } cases[] = {
      {"index first", {}},
      {"64-bit times and sizes",
       {.frames = 45, .timescale = 30, .duration = 45, .wide_mdhd = true, .large_mdat = true}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    write(small_mp4(c.layout));
    auto track = read_video_track(file);
    ASSERT_TRUE(track.ok()) << track.error();
    // The expected values come from the layout the file was built with, so a new case needs no
    // numbers of its own.
    EXPECT_EQ(track->samples, c.layout.frames);
    EXPECT_EQ(track->timescale, c.layout.timescale);
    EXPECT_EQ(track->duration, c.layout.duration);
  }
}

TEST_F(Mp4Fixture, AFileWithoutItsWholeIndexIsRefusedWithItsReason) {
  const std::string good = small_mp4();
  // A box's type follows its 4-byte size, so stepping back 4 gives the box's start. The cuts below
  // need that, or they would leave half a header behind.
  const std::size_t mdat = good.find("mdat") - 4;
  const struct {
    const char* name;
    // Most cases damage one thing in a good file, so the reason points to that damage. Renaming
    // keeps the length, which is why a moov turned to free is still walked over and only found
    // missing at the end.
    std::string bytes;
    const char* reason;
  } cases[] = {
      // What a full disk leaves of the rewrite that moves the index to the front.
      {"the index turned to padding", renamed(good, "moov", "free"), "no index (moov)"},
      {"the media data and garbage, no index", good.substr(0, 24) + good.substr(mdat) + "garbage!garbage!",
       "no index (moov)"},
      {"garbage after the media data", good + "garbage!garbage!", "a box runs past the end of the file"},
      {"cut inside the media data", good.substr(0, good.size() - 3), "a box runs past the end of the file"},
      {"cut inside a box header", good.substr(0, mdat + 5), "a box runs past the end of the file"},
      {"only the media data", good.substr(mdat), "no file type (ftyp) first"},
      // The join asks for the index first; without the rewrite it comes last.
      {"the index last", small_mp4({.index_first = false}), "the index (moov) after the media data"},
      {"empty", "", "no index (moov)"},
      {"no media data", good.substr(0, mdat), "no media data (mdat)"},
      {"two indexes",
       good.substr(0, mdat) + good.substr(good.find("moov") - 4, mdat - good.find("moov") + 4) +
           good.substr(mdat),
       "two indexes (moov)"},
      {"no video track", renamed(good, "vide", "text"), "no video track"},
      {"a track without its handler", renamed(good, "hdlr", "xxxx"), "a damaged track"},
      {"a video track without its sizes", renamed(good, "stsz", "xxxx"), "a damaged video track"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    write(c.bytes);
    auto track = read_video_track(file);
    ASSERT_FALSE(track.ok());
    EXPECT_EQ(track.error(), c.reason);
  }
}

TEST_F(Mp4Fixture, ChunksOutsideTheMediaDataAndLinksAreRefused) {
  // The video's chunk offset moved past the file's end.
  std::string bytes = small_mp4();
  const std::size_t stco = bytes.rfind("stco");
  // Past the 4 type letters come 4 bytes of version and flags and 4 of entry count, so this is the
  // highest byte of the first chunk offset. It makes the offset at least 0x7f000000, about 2.1 GB,
  // far past this small file.
  bytes[stco + 4 + 8] = '\x7f';
  write(bytes);
  auto moved = read_video_track(file);
  ASSERT_FALSE(moved.ok());
  EXPECT_EQ(moved.error(), "video chunks outside the media data");

  // The good file is put back, so that the link is refused for being a link and not for what it
  // points to.
  write(small_mp4());
  const fs::path link = dir.path() / "link.mp4";
  fs::create_symlink(file, link);
  EXPECT_FALSE(read_video_track(link).ok());
  EXPECT_EQ(read_video_track(dir.path()).error(), "not a regular file");
  EXPECT_EQ(read_video_track(dir.path() / "none").error(), "No such file or directory");
}

// The accepted cases satisfy duration * fps = frames * timescale: by default 2560 * 30 = 5 * 15360
// = 76800, or 512 ticks a frame. There is no tolerance, so 2561 ticks are refused. With 4 frames
// and 2048 ticks both values are off, and the frame count is the one reported.
TEST_F(Mp4Fixture, TheVideoMustHoldTheFramesJoinedForTheirTime) {
  const struct {
    const char* name;
    Mp4Layout layout;
    std::uint64_t frames;
    std::uint32_t fps;
    const char* reason;  // nullptr: accepted
  } cases[] = {
      {"as joined", {}, 5, 30, nullptr},
      {"one tick a frame", {.frames = 90, .timescale = 60, .duration = 90}, 90, 60, nullptr},
      {"a frame short", {.frames = 4, .duration = 2048}, 5, 30, "4 frames where 5 were joined"},
      {"a tick long",
       {.duration = 2561},
       5,
       30,
       "a video of 2561 ticks of 1/15360 s where 5 frames at 30 fps were joined"},
      {"no time scale",
       {.timescale = 0},
       5,
       30,
       "a video of 2560 ticks of 1/0 s where 5 frames at 30 fps were joined"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    write(small_mp4(c.layout));
    auto checked = expect_video(file, c.frames, c.fps);
    if (c.reason == nullptr) {
      EXPECT_TRUE(checked.ok()) << checked.error();
    } else {
      ASSERT_FALSE(checked.ok());
      EXPECT_EQ(checked.error(), c.reason);
    }
  }
}

// The index is read only up to its bound: one of exactly 64 MiB is read (and
// found to hold no track), one a byte larger is not.
TEST_F(Mp4Fixture, AnIndexLargerThan64MiBIsNotRead) {
  const std::string good = small_mp4();
  const std::size_t mdat = good.find("mdat") - 4;
  const auto index_of = [](std::uint32_t payload) {
    // The size counts its own 8-byte header. For 64 MiB it is 67108872, or 04 00 00 08 once each
    // cast below has kept its low byte.
    const std::uint32_t size = payload + 8;
    std::string out{static_cast<char>(size >> 24), static_cast<char>(size >> 16), static_cast<char>(size >> 8),
                    static_cast<char>(size)};
    return out + "moov" + std::string(payload, '\0');
  };
  const struct {
    const char* name;
    // The bound applies to the payload without the header, so a box of 64 MiB and 8 bytes is still
    // read. The zeros hold no track, and "no video track" therefore shows that the index was read
    // and searched.
    std::uint32_t payload;
    const char* reason;
  } cases[] = {
      {"64 MiB", std::uint32_t{64} << 20, "no video track"},
      {"a byte more", (std::uint32_t{64} << 20) + 1, "an index (moov) larger than 64 MiB"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    write(good.substr(0, 24) + index_of(c.payload) + good.substr(mdat));
    EXPECT_EQ(read_video_track(file).error(), c.reason);
  }
}

// A file of many tiny boxes is not walked to its end.
TEST_F(Mp4Fixture, ManyTopLevelBoxesStopAtTheBound) {
  std::string tiny;
  // The explicit length of 8 is needed because the literal starts with zero bytes, where a plain C
  // string would end.
  for (int i = 0; i < 100000; ++i)
    tiny += std::string(
        "\0\0\0\x08"
        "free",
        8);
  write(small_mp4().substr(0, 24) + tiny);
  // These 100000 boxes take only 800000 bytes and hold no index, so a walk to the end would report
  // "no index (moov)" instead.
  EXPECT_EQ(read_video_track(file).error(), "too many top-level boxes");
}

}  // namespace
}  // namespace tvrl_renderd::mp4
