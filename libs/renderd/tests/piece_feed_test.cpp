// The piece feed with real ffmpeg: its pieces decode to one frame a tick, and
// each frame's pixels are those of its JPEG as ffmpeg decodes it, whatever the
// JPEG's chroma subsampling and with the fallback encoder too; a frame that does not decode or changes size
// ends the piece naming the frame, with no ffmpeg left running.
#include "tvrl_renderd/piece_feed.hpp"

#include <gtest/gtest.h>
#include <turbojpeg.h>
#include <unistd.h>
#include <array>
#include <cstdlib>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "tvrl_base/fs.hpp"
#include "tvrl_base/process.hpp"

#include "support/media.hpp"

namespace tvrl_renderd::ffmpeg {
namespace {

namespace fs = std::filesystem;

const fs::path kFfmpeg = "/usr/bin/ffmpeg";
const fs::path kFfprobe = "/usr/bin/ffprobe";

// Eight patches of 80x80 in four columns and two rows, over a black strip
// that leaves the height off the JPEG's block grid.
constexpr int kWidth = 320;
constexpr int kHeight = 168;
constexpr int kPatch = 80;
using Rgb = std::array<unsigned char, 3>;
constexpr Rgb kColours[8] = {{255, 255, 255}, {0, 0, 0},   {255, 0, 0},     {6, 18, 26},
                             {0, 255, 0},     {0, 0, 255}, {128, 128, 128}, {230, 120, 30}};

// The patches with the colours turned by `turn` places.
std::string patches(int turn) {
  std::string rgb(static_cast<std::size_t>(kWidth) * kHeight * 3, '\0');
  for (int y = 0; y < 2 * kPatch; ++y) {
    for (int x = 0; x < kWidth; ++x) {
      const Rgb& c = kColours[(y / kPatch * 4 + x / kPatch + turn) % 8];
      for (int i = 0; i < 3; ++i)
        rgb[(static_cast<std::size_t>(y) * kWidth + x) * 3 + i] = static_cast<char>(c[i]);
    }
  }
  return rgb;
}

std::string run_out(const fs::path& program, std::vector<std::string> args) {
  tvrl_base::Command cmd;
  cmd.program = program;
  cmd.args = std::move(args);
  tvrl_base::RunOptions options;
  options.timeout = std::chrono::minutes(2);
  options.max_output = std::size_t{64} << 20;
  auto run = tvrl_base::run(cmd, options);
  if (!run || !run->status.success()) return {};
  return run->out;
}

// The file's frames as packed RGB, decoded by ffmpeg.
std::string rgb_frames(const fs::path& file) {
  return run_out(kFfmpeg, {"-v", "error", "-i", file.native(), "-f", "rawvideo", "-pix_fmt", "rgb24", "-"});
}

// Each frame's MD5 in order, decoded from the key frame at or before `seek`
// seconds (from the start when empty).
std::vector<std::string> frame_md5s(const fs::path& file, const std::string& seek) {
  std::vector<std::string> args = {"-v", "error"};
  if (!seek.empty()) {
    for (const std::string& a : {std::string("-noaccurate_seek"), std::string("-ss"), seek})
      args.push_back(a);
  }
  for (const char* a : {"-i", file.c_str(), "-map", "0:v:0", "-f", "framemd5", "-"}) args.emplace_back(a);
  std::vector<std::string> out;
  std::istringstream lines(run_out(kFfmpeg, args));
  for (std::string line; std::getline(lines, line);) {
    if (!line.empty() && line[0] != '#') out.push_back(line.substr(line.rfind(',') + 1));
  }
  return out;
}

// ffmpeg processes that are children of this one.
int ffmpeg_children() {
  int n = 0;
  const std::string parent = " " + std::to_string(::getpid()) + " ";
  for (const auto& e : fs::directory_iterator("/proc")) {
    auto stat = tvrl_base::read_file(e.path() / "stat");
    if (!stat) continue;
    const std::size_t name = stat->find("(ffmpeg) ");
    // "<pid> (ffmpeg) <state> <ppid> ..."
    if (name != std::string::npos && stat->find(parent, name + 9) == name + 10) ++n;
  }
  return n;
}

// The largest channel difference inside the patches (their edges left out,
// where the colours meet) between two RGB pictures.
int patch_difference(const std::string& a, const std::string& b) {
  int worst = 0;
  for (int y = 0; y < 2 * kPatch; ++y) {
    for (int x = 0; x < kWidth; ++x) {
      if (x % kPatch < 16 || x % kPatch >= kPatch - 16 || y % kPatch < 16 || y % kPatch >= kPatch - 16)
        continue;
      for (int i = 0; i < 3; ++i) {
        const std::size_t at = (static_cast<std::size_t>(y) * kWidth + x) * 3 + i;
        worst =
            std::max(worst, std::abs(static_cast<unsigned char>(a[at]) - static_cast<unsigned char>(b[at])));
      }
    }
  }
  return worst;
}

struct FeedFixture : ::testing::Test {
  tvrl_base::TempDir dir = std::move(*tvrl_base::TempDir::create("renderd-feed-"));

  void TearDown() override { ::unsetenv("TVRL_VIDEO_ENCODER"); }
  void SetUp() override {
    ASSERT_TRUE(fs::is_regular_file(kFfmpeg)) << "ffmpeg is missing: run scripts/install-deps";
  }

  fs::path frame(int i) const { return dir.path() / ("frame_" + std::to_string(i) + ".jpg"); }
};

TEST_F(FeedFixture, ChangedAndRepeatedFramesKeepTheirPixelsAtEachSubsampling) {
  const struct {
    const char* name;
    int subsamp;
    const char* encoder;
  } cases[] = {
      {"4:2:0", TJSAMP_420, "libx264"},      {"4:4:4", TJSAMP_444, "libx264"},
      {"4:2:2", TJSAMP_422, "libx264"},      {"4:4:0", TJSAMP_440, "libx264"},
      {"greyscale", TJSAMP_GRAY, "libx264"}, {"the fallback encoder", TJSAMP_420, "mpeg4"},
  };
  // Changed and repeated frames: two pictures, the second turned.
  const int order[] = {0, 0, 3, 3, 3, 0, 0};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ::setenv("TVRL_VIDEO_ENCODER", c.encoder, 1);
    const std::string jpegs[2] = {testing::rgb_jpeg(patches(0), kWidth, kHeight, c.subsamp),
                                  testing::rgb_jpeg(patches(3), kWidth, kHeight, c.subsamp)};
    ASSERT_FALSE(jpegs[0].empty());
    std::string sources[2];
    for (int j = 0; j < 2; ++j) {
      ASSERT_TRUE(tvrl_base::write_file_atomic(frame(j), jpegs[j]).ok());
      sources[j] = rgb_frames(frame(j));
      ASSERT_EQ(sources[j].size(), static_cast<std::size_t>(kWidth) * kHeight * 3);
    }
    const fs::path piece = dir.path() / (std::string("piece-") + c.name + ".mp4");
    PieceFeed feed(30, piece, kFfmpeg);
    for (int turn : order) {
      auto added = feed.add(jpegs[turn == 0 ? 0 : 1], frame(turn == 0 ? 0 : 1));
      ASSERT_TRUE(added.ok()) << added.error().display();
    }
    auto done = feed.finish();
    ASSERT_TRUE(done.ok()) << done.error().display();

    // One frame a tick from 0, opening on a key frame.
    const auto probe =
        nlohmann::json::parse(run_out(kFfprobe, {"-v", "error", "-select_streams", "v:0", "-show_entries",
                                                 "frame=pts,key_frame", "-of", "json", piece.native()}),
                              nullptr, false);
    ASSERT_TRUE(probe.contains("frames")) << probe.dump();
    const auto& frames = probe["frames"];
    ASSERT_EQ(frames.size(), std::size(order));
    EXPECT_EQ(frames[0]["key_frame"], 1);
    for (std::size_t i = 0; i < frames.size(); ++i) EXPECT_EQ(frames[i]["pts"], static_cast<int>(i)) << i;

    const std::string decoded = rgb_frames(piece);
    const std::size_t bytes = sources[0].size();
    ASSERT_EQ(decoded.size(), bytes * std::size(order));
    for (std::size_t i = 0; i < std::size(order); ++i) {
      const std::string got = decoded.substr(i * bytes, bytes);
      EXPECT_LE(patch_difference(got, sources[order[i] == 0 ? 0 : 1]), 4) << "frame " << i;
    }
  }
}

// Key frames fall on the frames asked for and nowhere else; the piece tags its
// colours completely in the stream and the MP4; the same frames make the same
// bytes again.
TEST_F(FeedFixture, KeyFramesFallWhereAskedAndTheColoursAreTagged) {
  const std::string jpegs[2] = {testing::rgb_jpeg(patches(0), kWidth, kHeight, TJSAMP_420),
                                testing::rgb_jpeg(patches(3), kWidth, kHeight, TJSAMP_420)};
  const std::vector<std::uint32_t> keys = {4, 9};
  std::string bytes[2];
  for (int round = 0; round < 2; ++round) {
    const fs::path piece = dir.path() / ("keys-" + std::to_string(round) + ".mp4");
    PieceFeed feed(30, piece, kFfmpeg, {}, keys);
    for (int i = 0; i < 12; ++i) {
      auto added = feed.add(jpegs[i / 3 % 2], frame(i));
      ASSERT_TRUE(added.ok()) << added.error().display();
    }
    auto done = feed.finish();
    ASSERT_TRUE(done.ok()) << done.error().display();
    bytes[round] = *tvrl_base::read_file(piece);
  }
  EXPECT_TRUE(bytes[0] == bytes[1]) << "the same frames made other bytes";

  const fs::path piece = dir.path() / "keys-0.mp4";
  const auto frames = nlohmann::json::parse(
      run_out(kFfprobe, {"-v", "error", "-select_streams", "v:0", "-show_entries",
                         "frame=pts,key_frame,pict_type", "-of", "json", piece.native()}),
      nullptr, false)["frames"];
  ASSERT_EQ(frames.size(), 12u) << frames.dump();
  std::vector<int> key_frames;
  for (const auto& f : frames) {
    if (f["key_frame"] == 1) key_frames.push_back(f["pts"].get<int>());
  }
  EXPECT_EQ(key_frames, (std::vector<int>{0, 4, 9}));
  // A decode that starts at a key frame gives the frames from there exactly:
  // none after it refers to one before it.
  const std::vector<std::string> all = frame_md5s(piece, "");
  ASSERT_EQ(all.size(), 12u);
  for (int k : {4, 9}) {
    SCOPED_TRACE("from frame " + std::to_string(k));
    const std::string at = std::to_string(k / 30.0);
    EXPECT_EQ(frame_md5s(piece, at), std::vector<std::string>(all.begin() + k, all.end()));
  }

  const auto stream = nlohmann::json::parse(
      run_out(kFfprobe, {"-v", "error", "-select_streams", "v:0", "-show_entries",
                         "stream=color_range,color_space,color_transfer,color_primaries", "-of", "json",
                         piece.native()}),
      nullptr, false)["streams"][0];
  EXPECT_EQ(stream.value("color_range", ""), "tv");
  EXPECT_EQ(stream.value("color_space", ""), "bt470bg");
  EXPECT_EQ(stream.value("color_transfer", ""), "iec61966-2-1");
  EXPECT_EQ(stream.value("color_primaries", ""), "bt709");
}

TEST_F(FeedFixture, AFrameThatDoesNotDecodeOrChangesSizeEndsThePieceNamingIt) {
  const std::string good = testing::rgb_jpeg(patches(0), kWidth, kHeight, TJSAMP_420);
  const std::string small = testing::rgb_jpeg(patches(0).substr(0, 160 * 80 * 3), 160, 80, TJSAMP_420);
  ASSERT_FALSE(good.empty());
  ASSERT_FALSE(small.empty());
  // A header that declares 60000x60000 pixels: refused before anything that size is made.
  std::string huge = small;
  const std::size_t sof = huge.find("\xFF\xC0");
  ASSERT_NE(sof, std::string::npos);
  for (std::size_t at : {sof + 5, sof + 7}) huge.replace(at, 2, "\xEA\x60");
  const struct {
    const char* name;
    std::vector<std::string> frames;  // the last one fails
    std::string error;                // after "I/O on <last frame>: "
  } cases[] = {
      {"not a JPEG first", {"JFIF but not a JPEG"}, "cannot decode the JPEG: "},
      {"not a JPEG later", {good, good, "JFIF but not a JPEG"}, "cannot decode the JPEG: "},
      {"a truncated JPEG", {good, good.substr(0, good.size() / 2)}, "cannot decode the JPEG: "},
      {"another size", {good, good, small}, "a frame of 160x80 in a piece of 320x168"},
      {"a declared size past any frame's", {huge},
       "cannot decode the JPEG: a JPEG of 60000x60000, larger than 8192x8192"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    {
      PieceFeed feed(30, dir.path() / "piece.mp4", kFfmpeg);
      for (std::size_t i = 0; i + 1 < c.frames.size(); ++i) ASSERT_TRUE(feed.add(c.frames[i], frame(0)).ok());
      EXPECT_EQ(ffmpeg_children(), c.frames.size() > 1 ? 1 : 0);
      const fs::path last = frame(static_cast<int>(c.frames.size()));
      auto added = feed.add(c.frames.back(), last);
      ASSERT_FALSE(added.ok());
      EXPECT_TRUE(added.error().is<error::Io>());
      const std::string text = added.error().display();
      const std::string head = "I/O on " + last.string() + ": " + c.error;
      EXPECT_EQ(text.substr(0, head.size()), head) << text;
      // The feed takes no more frames, even good ones.
      EXPECT_FALSE(feed.add(good, frame(0)).ok());
    }
    EXPECT_EQ(ffmpeg_children(), 0);
  }
}

}  // namespace
}  // namespace tvrl_renderd::ffmpeg
