#include "tvrl_renderd/pipeline.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "tvrl_base/fs.hpp"
#include "tvrl_base/hash.hpp"

namespace tvrl_renderd::pipeline {
namespace {

namespace fs = std::filesystem;

void put(const fs::path& p, const std::string& bytes) {
  fs::create_directories(p.parent_path());
  ASSERT_TRUE(tvrl_base::write_file_atomic(p, bytes).ok()) << p;
}

TEST(RenderSummary, WritesCompactJsonInKeyOrder) {
  RenderSummary s{5, 2, 1, 2, 1, std::string(64, 'a'), {}, "/out/v.mp4"};
  EXPECT_EQ(to_compact(s), R"({"frames":5,"captured":2,"reused":1,"resumed":2,"workers":1,"frame_hash":")" +
                               std::string(64, 'a') + R"(","external_requests":[],"output":"/out/v.mp4"})");
}

TEST(ReadTiming, TakesTheThreeMembersByTheIntegerRules) {
  auto dir = *tvrl_base::TempDir::create("renderd-timing-");
  const struct {
    const char* text;
    std::optional<SlideTiming> timing;
    const char* error;
  } cases[] = {
      {R"({"fps":30,"duration_frames":45,"lead_in_ms":300})", SlideTiming{45, 300}, nullptr},
      {R"({"fps":30,"duration_frames":45,"lead_in_ms":-5})", SlideTiming{45, 0}, nullptr},
      {R"({"fps":30,"duration_frames":45,"lead_in_ms":1.5})", SlideTiming{45, 0}, nullptr},
      {R"({"fps":30,"duration_frames":45})", SlideTiming{45, 0}, nullptr},
      {R"({"fps":30,"duration_frames":45,"lead_in_ms":4294967296})", SlideTiming{45, 0}, nullptr},
      {R"({"fps":25,"fps":30,"duration_frames":4294967295})", SlideTiming{4294967295u, 0}, nullptr},
      {R"({"fps":30.0,"duration_frames":45})", std::nullopt, "timeline fps differs from the job fps"},
      {R"({"duration_frames":45})", std::nullopt, "timeline fps differs from the job fps"},
      {R"({"fps":25,"duration_frames":45})", std::nullopt, "timeline fps differs from the job fps"},
      {R"({"fps":30,"duration_frames":0})", std::nullopt, "duration_frames missing (timeline 1.1)"},
      {R"({"fps":30,"duration_frames":4294967296})", std::nullopt, "duration_frames missing (timeline 1.1)"},
      {R"({"fps":30})", std::nullopt, "duration_frames missing (timeline 1.1)"},
      {R"({"fps":30,"duration_frames":1e2})", std::nullopt, "duration_frames missing (timeline 1.1)"},
  };
  const fs::path p = dir.path() / "slide_001.json";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    put(p, c.text);
    auto t = read_timing(p, 30);
    if (c.timing) {
      ASSERT_TRUE(t.ok()) << t.error().display();
      EXPECT_EQ(t->duration_frames, c.timing->duration_frames);
      EXPECT_EQ(t->lead_in_ms, c.timing->lead_in_ms);
    } else {
      ASSERT_FALSE(t.ok());
      EXPECT_EQ(t.error().display(), "invalid render job at " + p.string() + ": " + c.error);
    }
  }
  put(p, "{nope");
  EXPECT_TRUE(read_timing(p, 30).error().is<error::Json>());
  EXPECT_TRUE(read_timing(dir.path() / "missing.json", 30).error().is<error::Io>());
}

TEST(ExternalRequests, AllowsOnlyThePageServerAndLocalSchemes) {
  const std::vector<std::string> allowed = {"about:blank", "data:image/svg+xml,x", "blob:http://127.0.0.1:8/x",
                                            "http://127.0.0.1:4242/asset/t/a.png"};
  EXPECT_EQ(external_requests(allowed, 4242), std::nullopt);
  const std::vector<std::string> mixed = {"http://127.0.0.1:4242/renderer.html", "http://localhost:4242/a",
                                          "http://127.0.0.1:4243/b", "https://example.com/c", "HTTP://127.0.0.1:4242/d"};
  EXPECT_EQ(external_requests(mixed, 4242),
            "http://localhost:4242/a, http://127.0.0.1:4243/b, https://example.com/c, HTTP://127.0.0.1:4242/d");
}

TEST(PrepareWork, KeepsAMatchingFolderAndOtherwiseRemovesOnlyRendererFiles) {
  auto dir = *tvrl_base::TempDir::create("renderd-work-");
  const fs::path work = dir.path() / "frames";
  put(work / "renderer.fingerprint", "abc \n\n");
  put(work / "frame_000000.jpg", "j");
  ASSERT_TRUE(prepare_work(work, "abc").ok());
  EXPECT_TRUE(fs::exists(work / "frame_000000.jpg"));

  put(work / "frame_000000.key", "k");
  put(work / "frame_12.jpg", "j");
  put(work / ".frame_000001.jpg.tmp-AbC123", "partial");
  put(work / ".renderer.fingerprint.tmp-XyZ", "partial");
  put(work / "notes.txt", "mine");
  put(work / "frame_x.jpg", "mine");
  put(work / "sub" / "frame_000000.jpg", "mine");
  ASSERT_TRUE(prepare_work(work, "def").ok());
  EXPECT_EQ(*tvrl_base::read_file(work / "renderer.fingerprint"), "def\n");
  for (const char* gone : {"frame_000000.jpg", "frame_000000.key", "frame_12.jpg", ".frame_000001.jpg.tmp-AbC123",
                           ".renderer.fingerprint.tmp-XyZ"}) {
    EXPECT_FALSE(fs::exists(work / gone)) << gone;
  }
  for (const char* kept : {"notes.txt", "frame_x.jpg", "sub/frame_000000.jpg"}) {
    EXPECT_TRUE(fs::exists(work / kept)) << kept;
  }
  // A missing fingerprint resets too.
  fs::remove(work / "renderer.fingerprint");
  put(work / "frame_000003.jpg", "j");
  ASSERT_TRUE(prepare_work(work, "def").ok());
  EXPECT_FALSE(fs::exists(work / "frame_000003.jpg"));
  EXPECT_TRUE(fs::exists(work / "notes.txt"));
}

// A two-slide job of 3 + 2 frames whose frames are all in the work folder,
// encoded by a fake ffmpeg that records what it was piped.
struct ResumeFixture : ::testing::Test {
  tvrl_base::TempDir dir = std::move(*tvrl_base::TempDir::create("renderd-pipeline-"));
  model::RenderJob job;
  fs::path work = dir.path() / "work";
  fs::path output = dir.path() / "out" / "video.mp4";
  fs::path fake_ffmpeg = dir.path() / "ffmpeg";
  std::string frames_bytes;

  void SetUp() override {
    ::setenv("TVRL_VIDEO_ENCODER", "libx264", 1);
    job.root = dir.path() / "deck.tavpro";
    job.template_id = "data_focus_v1";
    job.lang = "en";
    const std::uint32_t frames[] = {3, 2};
    for (std::uint32_t n : {1u, 2u}) {
      model::RenderSlide s;
      s.slide = n;
      s.png = "source/slides_png/slide_00" + std::to_string(n) + ".png";
      s.timeline = "cache/timeline/en/slide_00" + std::to_string(n) + ".json";
      s.audio = "cache/audio/en/slide_00" + std::to_string(n) + ".wav";
      put(job.root / s.png, "PNG " + std::to_string(n));
      put(job.root / s.timeline, R"({"fps":30,"duration_frames":)" + std::to_string(frames[n - 1]) +
                                     R"(,"lead_in_ms":100})");
      put(job.root / s.audio, "RIFF");
      job.slides.push_back(s);
    }
    std::ofstream script(fake_ffmpeg);
    script << "#!/bin/sh\nfor last; do :; done\necho made > \"$last\"\ncat > '" << (dir.path() / "piped").string()
           << "'\n";
    script.close();
    fs::permissions(fake_ffmpeg, fs::perms::owner_all);
    fs::create_directories(output.parent_path());
  }
  void TearDown() override { ::unsetenv("TVRL_VIDEO_ENCODER"); }

  // Lets a first render reset the folder, then fills in every frame.
  void fill_frames() {
    auto first = render(job, output, work, fs::path("/no/such/chrome"), fake_ffmpeg, {}, {});
    ASSERT_FALSE(first.ok());  // nothing to resume yet; the browser is missing
    for (std::uint32_t f = 0; f < 5; ++f) {
      const std::string jpeg = "JPEG " + std::to_string(f);
      put(frame_path(work, f, ".jpg"), jpeg);
      put(frame_path(work, f, ".key"), "k" + std::to_string(f));
      frames_bytes += jpeg;
    }
  }
};

TEST_F(ResumeFixture, ACompleteFolderRendersWithoutABrowser) {
  fill_frames();
  std::vector<std::pair<std::uint32_t, std::uint32_t>> calls;
  auto summary = render(job, output, work, fs::path("/no/such/chrome"), fake_ffmpeg,
                        [&](std::uint32_t d, std::uint32_t t) { calls.emplace_back(d, t); }, {});
  ASSERT_TRUE(summary.ok()) << summary.error().display();
  EXPECT_EQ(*summary, (RenderSummary{5, 0, 0, 5, 0, tvrl_base::sha256_hex(frames_bytes), {}, output.string()}));
  EXPECT_EQ(calls, (std::vector<std::pair<std::uint32_t, std::uint32_t>>{{5, 5}}));
  EXPECT_EQ(*tvrl_base::read_file(dir.path() / "piped"), frames_bytes);
  EXPECT_EQ(*tvrl_base::read_file(output), "made\n");

  // A JPEG without its key is no frame: the render then needs the browser.
  fs::remove(frame_path(work, 3, ".key"));
  auto partial = render(job, output, work, fs::path("/no/such/chrome"), fake_ffmpeg, {}, {});
  ASSERT_FALSE(partial.ok());
  EXPECT_EQ(partial.error().display().rfind("Chromium failed: spawn /no/such/chrome: ", 0), 0u)
      << partial.error().display();
}

TEST_F(ResumeFixture, CancellingDuringTheHashOrTheEncode) {
  fill_frames();
  {
    SCOPED_TRACE("hash");
    auto r = render(job, output, work, std::nullopt, fake_ffmpeg, {}, [] { return true; });
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().display(), "render cancelled");
  }
  {
    SCOPED_TRACE("encode");
    put(output, "an older video");
    int checks = 0;
    // Six checks belong to the hash (one per frame and one after); the eighth is the encode's second frame.
    auto r = render(job, output, work, std::nullopt, fake_ffmpeg, {}, [&] { return ++checks == 8; });
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().display(), "render cancelled");
    EXPECT_FALSE(fs::exists(output));
  }
}

TEST_F(ResumeFixture, AudioAndTimelinePathsMustStayInsideTheRoot) {
  fill_frames();
  job.slides[1].audio = "../outside.wav";
  auto r = render(job, output, work, std::nullopt, fake_ffmpeg, {}, {});
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().display(), "asset outside project root: ../outside.wav");
}

}  // namespace
}  // namespace tvrl_renderd::pipeline
