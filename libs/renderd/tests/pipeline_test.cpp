#include "tvrl_renderd/pipeline.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <turbojpeg.h>
#include <unistd.h>
#include <algorithm>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <thread>

#include "tvrl_base/fs.hpp"
#include "tvrl_base/hash.hpp"
#include "tvrl_renderd/export_record.hpp"
#include "tvrl_renderd/html.hpp"
#include "tvrl_renderd/leftovers.hpp"
#include "tvrl_renderd/pieces.hpp"

#include "../src/export_plan.hpp"
#include "../src/jpeg_frames.hpp"
#include "../src/make_pieces.hpp"
#include "../src/work_folder.hpp"
#include "support/media.hpp"
#include "support/mp4.hpp"

namespace tvrl_renderd::pipeline {
namespace {

namespace fs = std::filesystem;

void put(const fs::path& p, const std::string& bytes) {
  fs::create_directories(p.parent_path());
  ASSERT_TRUE(tvrl_base::write_file_atomic(p, bytes).ok()) << p;
}

using testing::label_jpeg;

// What a piece encoder is sent for the labels' JPEGs in order.
std::string pictures(std::initializer_list<const char*> labels) {
  jpeg::Decoder decoder;
  std::string out;
  for (const char* label : labels) {
    std::string picture;
    EXPECT_TRUE(decoder.decode(label_jpeg(label), picture).ok()) << label;
    out += picture;
  }
  return out;
}

// The labels' JPEGs one after another.
std::string jpegs(std::initializer_list<const char*> labels) {
  std::string out;
  for (const char* label : labels) out += label_jpeg(label);
  return out;
}

TEST(RenderSummary, WritesCompactJsonInKeyOrder) {
  RenderSummary s{5, 2, 1, 2, 1, std::string(64, 'a'), {}, "/out/v.mp4"};
  EXPECT_EQ(to_compact(s), R"({"frames":5,"captured":2,"reused":1,"resumed":2,"workers":1,"frame_hash":")" +
                               std::string(64, 'a') + R"(","external_requests":[],"output":"/out/v.mp4"})");
}

TEST(SlideTiming, TakesTheThreeMembersByTheIntegerRules) {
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
    auto timeline = model::read_timeline(p);
    ASSERT_TRUE(timeline.ok()) << timeline.error().display();
    auto t = slide_timing(*timeline, p, 30);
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
  EXPECT_TRUE(model::read_timeline(p).error().is<error::Json>());
  EXPECT_TRUE(model::read_timeline(dir.path() / "missing.json").error().is<error::Io>());
}

TEST(ExternalRequests, AllowsOnlyThePageServerAndLocalSchemes) {
  const std::vector<std::string> allowed = {"about:blank", "data:image/svg+xml,x",
                                            "blob:http://127.0.0.1:8/x",
                                            "http://127.0.0.1:4242/asset/t/a.png"};
  EXPECT_EQ(external_requests(allowed, 4242), std::nullopt);
  const std::vector<std::string> mixed = {"http://127.0.0.1:4242/renderer.html", "http://localhost:4242/a",
                                          "http://127.0.0.1:4243/b", "https://example.com/c",
                                          "HTTP://127.0.0.1:4242/d"};
  EXPECT_EQ(
      external_requests(mixed, 4242),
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
  put(work / "renderer.export.json", "{}");
  put(work / ".renderer.export.json.tmp-Q1w2e3", "partial");
  const std::string piece = "piece_" + std::string(64, 'a') + ".mp4";
  put(work / piece, "a piece");
  put(work / "notes.txt", "mine");
  put(work / "frame_x.jpg", "mine");
  put(work / "sub" / "frame_000000.jpg", "mine");
  ASSERT_TRUE(prepare_work(work, "def").ok());
  EXPECT_EQ(*tvrl_base::read_file(work / "renderer.fingerprint"), "def\n");
  for (const char* gone :
       {"frame_000000.jpg", "frame_000000.key", "frame_12.jpg", ".frame_000001.jpg.tmp-AbC123",
        ".renderer.fingerprint.tmp-XyZ", ".renderer.export.json.tmp-Q1w2e3"}) {
    EXPECT_FALSE(fs::exists(work / gone)) << gone;
  }
  // The record and the pieces have identities of their own and outlive the frames.
  for (const std::string kept :
       {"notes.txt", "frame_x.jpg", "sub/frame_000000.jpg", "renderer.export.json", piece.c_str()}) {
    EXPECT_TRUE(fs::exists(work / kept)) << kept;
  }
  // A missing fingerprint resets too.
  fs::remove(work / "renderer.fingerprint");
  put(work / "frame_000003.jpg", "j");
  ASSERT_TRUE(prepare_work(work, "def").ok());
  EXPECT_FALSE(fs::exists(work / "frame_000003.jpg"));
  EXPECT_TRUE(fs::exists(work / "notes.txt"));
}

std::set<std::string> names_in(const fs::path& dir) {
  std::set<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out.insert(e.path().filename().string());
  return out;
}

// A finished work folder: the fingerprint, the record, the join's list and one piece per slide.
const std::set<std::string> kFinished = {"renderer.fingerprint", "renderer.export.json", "renderer.concat",
                                         "piece", "piece"};

// Browsers that paint "k<ms>" keys (or what key_at gives) and
// label_jpeg("JPEG at <ms>") images (or what jpeg_at gives); before_frame
// runs before each instant is painted.
struct FakeBrowsers {
  std::function<void(std::uint32_t ms)> before_frame = [](std::uint32_t) {};
  std::function<std::string(std::uint32_t ms)> key_at = [](std::uint32_t ms) { return "k" + std::to_string(ms); };
  std::function<std::optional<std::string>(std::uint32_t ms)> jpeg_at = [](std::uint32_t) {
    return std::optional<std::string>();
  };
  std::mutex mu;
  unsigned launched = 0;

  class Browser final : public pipeline::Browser {
   public:
    explicit Browser(FakeBrowsers& owner) : owner_(owner) {}
    Result<void, RenderError> open(const std::string&) override { return {}; }
    Result<std::string, RenderError> render_at(std::uint32_t ms) override {
      owner_.before_frame(ms);
      last_ = ms;
      return owner_.key_at(ms);
    }
    Result<std::vector<std::string>, RenderError> render_keys(const std::vector<std::uint32_t>& ms) override {
      std::vector<std::string> out;
      for (std::uint32_t t : ms) out.push_back(owner_.key_at(t));
      return out;
    }
    Result<std::string, RenderError> capture_jpeg(std::uint8_t) override {
      if (auto bytes = owner_.jpeg_at(last_)) return *bytes;
      return label_jpeg("JPEG at " + std::to_string(last_));
    }
    std::vector<std::string> requested_urls() const override { return {}; }
    std::string log_tail() const override { return ""; }

   private:
    FakeBrowsers& owner_;
    std::uint32_t last_ = 0;
  };

  CaptureOptions options() {
    CaptureOptions o;
    o.launch = [this](const fs::path&) -> Result<std::unique_ptr<pipeline::Browser>, RenderError> {
      std::lock_guard<std::mutex> lock(mu);
      ++launched;
      return std::unique_ptr<pipeline::Browser>(std::make_unique<Browser>(*this));
    };
    return o;
  }
};

// A two-slide job of 3 + 2 frames, encoded by a fake ffmpeg that records
// what it was piped and writes "made" to the file it was given (a piece: the
// index of a 1920x1080 MP4); the join writes a small MP4 of those 5 frames
// instead (`video`).
struct ResumeFixture : ::testing::Test {
  tvrl_base::TempDir dir = std::move(*tvrl_base::TempDir::create("renderd-pipeline-"));
  model::RenderJob job;
  fs::path work = dir.path() / "work";
  fs::path output = dir.path() / "out" / "video.mp4";
  fs::path fake_ffmpeg = dir.path() / "ffmpeg";
  fs::path piped = dir.path() / "piped";
  std::vector<std::string> slide_bytes{2};     // each piece's JPEGs
  std::vector<std::string> slide_pictures{2};  // what its encoder is sent
  const std::string video = testing::small_mp4({.frames = 5, .timescale = 30, .duration = 5});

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
      put(job.root / s.timeline,
          R"({"fps":30,"duration_frames":)" + std::to_string(frames[n - 1]) + R"(,"lead_in_ms":100})");
      put(job.root / s.audio, "RIFF");
      job.slides.push_back(s);
    }
    set_ffmpeg("exit 0");
    fs::create_directories(output.parent_path());
    fs::create_directories(piped);
  }
  void TearDown() override { ::unsetenv("TVRL_VIDEO_ENCODER"); }

  // The fake's exit is the body's. What each call was piped lands in
  // piped/<name of its output>; the join's call is logged as "join", the
  // soundtrack's as "soundtrack" (told by an option pair: a file name's hex
  // digits may spell "aac").
  void set_ffmpeg(const std::string& body) {
    std::ofstream script(fake_ffmpeg);
    const std::string calls = (dir.path() / "calls").string();
    std::string piece;
    for (unsigned char c : testing::index_mp4()) {
      char octal[8];
      std::snprintf(octal, sizeof octal, "\\%03o", c);
      piece += octal;
    }
    script << "#!/bin/sh\nfor last; do :; done\necho made > \"$last\"\ncase \"$*\" in *'-f concat'*) echo join >> '"
           << calls << "';; *'-c:a aac'*) echo soundtrack >> '" << calls << "';; *) echo piece >> '" << calls
           << "'; printf '" << piece << "' > \"$last\";; esac\n"
           << "cat > '" << piped.string() << "'/\"$(basename \"$last\")\"\n"
           << "case \"$*\" in *'-f concat'*) echo '" << tvrl_base::base64_encode(video)
           << "' | base64 -d > \"$last\";; esac\n"
           << body << "\n";
    script.close();
    fs::permissions(fake_ffmpeg, fs::perms::owner_all);
  }
  // Calls of the fake, of one kind ("piece", "soundtrack" or "join") or all.
  std::size_t ffmpeg_calls(const std::string& kind = "") const {
    auto text = tvrl_base::read_file(dir.path() / "calls");
    if (!text) return 0;
    std::istringstream lines(*text);
    std::size_t n = 0;
    for (std::string line; std::getline(lines, line);) n += kind.empty() || line == kind ? 1 : 0;
    return n;
  }
  // What the piece encoders were piped, sorted; the join reads no frames.
  std::multiset<std::string> piped_pieces() const {
    std::multiset<std::string> out;
    for (const auto& e : fs::directory_iterator(piped)) {
      auto text = tvrl_base::read_file(e.path());
      if (text && !text->empty()) out.insert(*text);
    }
    return out;
  }
  // The summary's frame hash: over each piece's frame hash, one a line.
  static std::string video_hash(const std::vector<std::string>& pieces) {
    std::string lines;
    for (const std::string& p : pieces) lines += tvrl_base::sha256_hex(p) + "\n";
    return tvrl_base::sha256_hex(lines);
  }
  std::string frames_hash() const { return video_hash(slide_bytes); }

  // The work folder's names, each piece's as "piece" (a set: the pieces
  // count by the record).
  std::set<std::string> finished_names() const {
    std::set<std::string> out;
    std::size_t pieces = 0;
    for (const std::string& name : names_in(work)) {
      if (piece_file_name_valid(name)) {
        ++pieces;
      } else {
        out.insert(name);
      }
    }
    auto record = read_export_record(work);
    if (pieces > 0 && record && record->pieces.size() == pieces) out.insert("piece");
    return out;
  }

  // A fresh work folder of the job holding every frame.
  void fill_frames() {
    fs::remove_all(work);
    ASSERT_TRUE(prepare_work(work, *html::renderer_fingerprint(job)).ok());
    slide_bytes = {"", ""};
    slide_pictures = {"", ""};
    fs::remove_all(piped);
    fs::create_directories(piped);
    for (std::uint32_t f = 0; f < 5; ++f) {
      const std::string label = "JPEG " + std::to_string(f);
      put(frame_path(work, f, ".jpg"), label_jpeg(label));
      put(frame_path(work, f, ".key"), "k" + std::to_string(f));
      slide_bytes[f < 3 ? 0 : 1] += label_jpeg(label);
      slide_pictures[f < 3 ? 0 : 1] += pictures({label.c_str()});
    }
  }
};

TEST_F(ResumeFixture, ACompleteFolderRendersWithoutABrowserAndKeepsOnlyTheRecord) {
  fill_frames();
  std::vector<std::pair<std::uint32_t, std::uint32_t>> calls;
  auto summary = render({.job = job,
                         .output = output,
                         .work = work,
                         .chrome = fs::path("/no/such/chrome"),
                         .ffmpeg = fake_ffmpeg,
                         .progress = [&](std::uint32_t d, std::uint32_t t) { calls.emplace_back(d, t); }});
  ASSERT_TRUE(summary.ok()) << summary.error().display();
  EXPECT_EQ(*summary, (RenderSummary{5, 0, 0, 5, 0, frames_hash(), {}, output.string()}));
  EXPECT_EQ(calls, (std::vector<std::pair<std::uint32_t, std::uint32_t>>{{5, 5}}));
  EXPECT_EQ(piped_pieces(), (std::multiset<std::string>{slide_pictures[0], slide_pictures[1]}));
  EXPECT_EQ(ffmpeg_calls("piece"), 2u);
  EXPECT_EQ(ffmpeg_calls("soundtrack"), 1u);
  EXPECT_EQ(ffmpeg_calls("join"), 1u);
  EXPECT_EQ(*tvrl_base::read_file(output), video);
  EXPECT_EQ(names_in(output.parent_path()), (std::set<std::string>{"video.mp4"}));
  // The finished video and its pieces are recorded; its frames are no longer
  // kept (they are deleted in the background from a recorded folder inside
  // work), and nothing appears beside work.
  ASSERT_TRUE(wait_for_removals(std::chrono::seconds(60)));
  EXPECT_EQ(finished_names(), kFinished);
  EXPECT_EQ(names_in(dir.path()),
            (std::set<std::string>{"calls", "deck.tavpro", "ffmpeg", "out", "piped", "work"}));

  // A JPEG without its key is no frame: the render then needs the browser.
  fill_frames();
  fs::remove(frame_path(work, 3, ".key"));
  auto partial = render({.job = job,
                         .output = output,
                         .work = work,
                         .chrome = fs::path("/no/such/chrome"),
                         .ffmpeg = fake_ffmpeg});
  ASSERT_FALSE(partial.ok());
  EXPECT_EQ(partial.error().display().rfind("Chromium failed: spawn /no/such/chrome: ", 0), 0u)
      << partial.error().display();
  EXPECT_EQ(*tvrl_base::read_file(output), video);
  EXPECT_EQ(names_in(output.parent_path()), (std::set<std::string>{"video.mp4"}));
}

TEST_F(ResumeFixture, CancelOrAFailedEncodeLeavesTheOldOutputAndNoTemporaryFile) {
  const struct {
    const char* name;
    const char* ffmpeg_exit;
    int cancel_at;  // the check that says stop; 0: never
    const char* error;
    bool commit = true;  // the commit check's answer
  } cases[] = {
      {"cancel before the first frame", "exit 0", 1, "render cancelled"},
      {"cancel at the third frame", "exit 0", 3, "render cancelled"},
      {"cancel after the last frame", "exit 0", 6, "render cancelled"},
      {"encoder fails", "echo 'pipe:0: Invalid data' >&2; exit 1", 0, "ffmpeg failed: pipe:0: Invalid data"},
      {"cancel answered at the commit", "exit 0", 0, "render cancelled", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fill_frames();
    set_ffmpeg(c.ffmpeg_exit);
    put(output, "an older video");
    int checks = 0;
    auto r = render({.job = job,
                     .output = output,
                     .work = work,
                     .ffmpeg = fake_ffmpeg,
                     .cancel = [&] { return ++checks == c.cancel_at; },
                     .commit = [&] { return c.commit; }});
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().display(), c.error);
    EXPECT_EQ(*tvrl_base::read_file(output), "an older video");
    EXPECT_EQ(names_in(output.parent_path()), (std::set<std::string>{"video.mp4"}));
    for (std::uint32_t f = 0; f < 5; ++f) EXPECT_TRUE(frame_present(work, f)) << f;
  }
}

// A frame just captured that the encoder cannot take fails the render by
// its name, where the encoder would once have left it out of its piece and
// succeeded.
TEST_F(ResumeFixture, AFrameJustCapturedThatDoesNotDecodeOrChangesSizeFailsTheRenderNamingIt) {
  const struct {
    const char* name;
    std::uint32_t frame;
    std::string bytes;
    std::string error;  // after "I/O on <frame>: "
  } cases[] = {
      {"bytes that do not decode", 4, "JFIF but not a JPEG", "cannot decode the JPEG: "},
      {"another size", 2, testing::rgb_jpeg(std::string(32 * 32 * 3, 'x'), 32, 32, TJSAMP_420),
       "a frame of 32x32 in a piece of 1920x1080"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeBrowsers browsers;
    browsers.jpeg_at = [&](std::uint32_t ms) {
      return ms == c.frame * 1000 / 30 ? std::optional<std::string>(c.bytes) : std::nullopt;
    };
    fill_frames();
    fs::remove(frame_path(work, c.frame, ".key"));
    put(output, "an older video");
    auto r = render(
        {.job = job, .output = output, .work = work, .ffmpeg = fake_ffmpeg, .capture = browsers.options()});
    ASSERT_FALSE(r.ok());
    const std::string head = "I/O on " + frame_path(work, c.frame, ".jpg").string() + ": " + c.error;
    EXPECT_EQ(r.error().display().substr(0, head.size()), head) << r.error().display();
    EXPECT_EQ(*tvrl_base::read_file(output), "an older video");
    EXPECT_EQ(names_in(output.parent_path()), (std::set<std::string>{"video.mp4"}));
  }
}

// A kept frame that cannot be used is a frame missing: captured again, the
// render goes on, and nothing outside the work folder is read for it.
TEST_F(ResumeFixture, AKeptFrameThatCannotBeUsedIsCapturedAgain) {
  const std::string good = label_jpeg("JPEG 2");
  const fs::path outside = dir.path() / "photo.jpg";
  put(outside, label_jpeg("a person's photo"));
  // SOI, then a frame header of 60000x60000.
  const std::string huge = std::string("\xFF\xD8\xFF\xC0\x00\x11\x08\xEA\x60\xEA\x60\x03\x01\x22\x00\x02\x11\x01\x03\x11\x01", 21) +
                           good.substr(2);
  const struct {
    const char* name;
    std::function<void(const fs::path& jpg)> damage;
  } cases[] = {
      {"empty", [&](const fs::path& jpg) { put(jpg, ""); }},
      {"truncated", [&](const fs::path& jpg) { put(jpg, good.substr(0, good.size() - 100)); }},
      {"not a JPEG", [&](const fs::path& jpg) { put(jpg, "GIF89a"); }},
      {"a header of 60000x60000", [&](const fs::path& jpg) { put(jpg, huge); }},
      {"640x360",
       [&](const fs::path& jpg) {
         put(jpg, testing::rgb_jpeg(std::string(640 * 360 * 3, '\x40'), 640, 360, TJSAMP_420));
       }},
      {"a folder",
       [&](const fs::path& jpg) {
         fs::remove(jpg);
         fs::create_directories(jpg / "inside");
         put(jpg / "inside" / "note.txt", "kept");
       }},
      {"a link to an outside JPEG",
       [&](const fs::path& jpg) {
         fs::remove(jpg);
         fs::create_symlink(outside, jpg);
       }},
      {"larger than a frame can be",
       [&](const fs::path& jpg) {
         put(jpg, good);
         fs::resize_file(jpg, std::uint64_t{1} << 30);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeBrowsers browsers;
    fill_frames();
    c.damage(frame_path(work, 2, ".jpg"));
    // Its access time older than its change: any read of the outside file moves it (relatime).
    struct timespec times[2] = {{::time(nullptr) - 3600, 0}, {0, UTIME_OMIT}};
    ASSERT_EQ(::utimensat(AT_FDCWD, outside.c_str(), times, 0), 0);
    struct stat before {};
    ASSERT_EQ(::stat(outside.c_str(), &before), 0);
    // The application's own cache: files it did not write there stay.
    WorkRules rules;
    rules.own_cache = true;
    auto r = render({.job = job,
                     .output = output,
                     .work = work,
                     .ffmpeg = fake_ffmpeg,
                     .capture = browsers.options(),
                     .rules = rules});
    ASSERT_TRUE(r.ok()) << r.error().display();
    EXPECT_EQ(r->captured, 1u);
    EXPECT_EQ(r->resumed, 4u);
    // What the encoders were sent, by digest (the pictures are large).
    std::multiset<std::string> sent;
    for (const std::string& piece : piped_pieces()) sent.insert(tvrl_base::sha256_hex(piece));
    EXPECT_EQ(sent, (std::multiset<std::string>{tvrl_base::sha256_hex(pictures({"JPEG 0", "JPEG 1", "JPEG at 66"})),
                                                tvrl_base::sha256_hex(slide_pictures[1])}));
    struct stat after {};
    ASSERT_EQ(::stat(outside.c_str(), &after), 0);
    EXPECT_EQ(after.st_atim.tv_sec, before.st_atim.tv_sec) << "the outside file was read";
    ASSERT_TRUE(wait_for_removals(std::chrono::seconds(60)));
    if (std::string_view(c.name) == "a folder") {
      EXPECT_EQ(*tvrl_base::read_file(work / "frame_000002.jpg.rejected" / "inside" / "note.txt"), "kept");
    }
  }
}

// An outside file's access time set older than its change: any read of it
// moves the access time (relatime), which `read` tells.
struct Outside {
  fs::path path;
  std::int64_t atime = 0;
  Outside(fs::path p, const std::string& bytes) : path(std::move(p)) {
    EXPECT_TRUE(tvrl_base::write_file_atomic(path, bytes).ok());
    struct timespec times[2] = {{::time(nullptr) - 3600, 0}, {0, UTIME_OMIT}};
    EXPECT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
    struct stat st {};
    EXPECT_EQ(::stat(path.c_str(), &st), 0);
    atime = st.st_atim.tv_sec;
  }
  bool read() const {
    struct stat st {};
    return ::stat(path.c_str(), &st) != 0 || st.st_atim.tv_sec != atime;
  }
};

// The fingerprint and both records are read as files of the work folder or
// not at all: one that is a link or larger than it can be counts as absent.
TEST_F(ResumeFixture, AFingerprintOrRecordThatIsALinkOrTooLargeIsNotRead) {
  const struct {
    const char* name;
    const char* file;
    bool link;          // else made larger than the file can be
    unsigned captured;  // frames captured by the second render
    std::size_t pieces;  // pieces encoded by it
  } cases[] = {
      // The pieces have identities of their own: the frames (dropped already) are what go.
      {"the fingerprint, a link", "renderer.fingerprint", true, 0, 0},
      {"the fingerprint, a gigabyte", "renderer.fingerprint", false, 0, 0},
      {"the export record, a link", "renderer.export.json", true, 5, 2},
      {"the export record, a gigabyte", "renderer.export.json", false, 5, 2},
      {"the leftovers record, a link", "renderer.leftovers", true, 0, 0},
      {"the leftovers record, a gigabyte", "renderer.leftovers", false, 0, 0},
  };
  WorkRules rules;
  rules.own_cache = true;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeBrowsers browsers;
    fill_frames();
    auto first = render({.job = job, .output = output, .work = work, .ffmpeg = fake_ffmpeg, .rules = rules});
    ASSERT_TRUE(first.ok()) << first.error().display();
    ASSERT_TRUE(wait_for_removals(std::chrono::seconds(60)));
    // A drop folder that a record read would name for removal.
    const fs::path drop = work / ".renderer.drop-Ab12Cd";
    put(drop / "frame_000000.jpg", "the person's");
    const fs::path file = work / c.file;
    const std::string kept = fs::exists(file) ? *tvrl_base::read_file(file) : std::string(".renderer.drop-Ab12Cd\n");
    const Outside outside(dir.path() / (std::string(c.file) + ".outside"), kept);
    fs::remove(file);
    if (c.link) {
      fs::create_symlink(outside.path, file);
    } else {
      put(file, kept);
      fs::resize_file(file, std::uint64_t{1} << 30);
    }
    fs::remove(output);
    const std::size_t pieces = ffmpeg_calls("piece");
    auto r = render({.job = job,
                     .output = output,
                     .work = work,
                     .ffmpeg = fake_ffmpeg,
                     .capture = browsers.options(),
                     .rules = rules});
    ASSERT_TRUE(r.ok()) << r.error().display();
    EXPECT_EQ(r->captured + r->reused, c.captured);
    EXPECT_EQ(ffmpeg_calls("piece") - pieces, c.pieces);
    EXPECT_FALSE(outside.read()) << "the outside file was read";
    EXPECT_EQ(*tvrl_base::read_file(outside.path), kept);
    EXPECT_EQ(*tvrl_base::read_file(drop / "frame_000000.jpg"), "the person's");
    ASSERT_TRUE(wait_for_removals(std::chrono::seconds(60)));
    // The fingerprint and the export record are written anew as files of the work folder.
    if (std::string_view(c.file) != "renderer.leftovers") {
      EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(file)));
      EXPECT_LT(fs::file_size(file), 4096u);
    }
    fs::remove_all(drop);
  }
}

// A kept piece whose record vouches for its bytes but whose pictures are
// not the video's size is made again.
TEST_F(ResumeFixture, AKeptPieceOfAnotherPictureSizeIsMadeAgain) {
  fill_frames();
  auto first = render({.job = job, .output = output, .work = work, .ffmpeg = fake_ffmpeg});
  ASSERT_TRUE(first.ok()) << first.error().display();
  ASSERT_TRUE(wait_for_removals(std::chrono::seconds(60)));
  auto record = read_export_record(work);
  ASSERT_TRUE(record && record->pieces.size() == 2u);
  // The first piece becomes a consistent 640x360 one, recorded as it is.
  const std::string small = testing::index_mp4({640, 360, 640, 360});
  const fs::path piece = work / piece_file_name(record->pieces[0].identity);
  put(piece, small);
  record->pieces[0].file = output::FileDigest{small.size(), tvrl_base::sha256_hex(small)};
  record->video.reset();
  ASSERT_TRUE(write_export_record(work, *record).ok());
  FakeBrowsers browsers;
  const std::size_t pieces = ffmpeg_calls("piece");
  auto r = render({.job = job, .output = output, .work = work, .ffmpeg = fake_ffmpeg, .capture = browsers.options()});
  ASSERT_TRUE(r.ok()) << r.error().display();
  EXPECT_EQ(ffmpeg_calls("piece") - pieces, 1u);
  EXPECT_EQ(r->captured + r->reused, record->pieces[0].frames);
  EXPECT_EQ(*tvrl_base::read_file(piece), testing::index_mp4());
}

TEST_F(ResumeFixture, FramesGoToTheEncoderWhileCaptureRuns) {
  FakeBrowsers browsers;
  fill_frames();
  for (std::uint32_t f = 2; f < 5; ++f) fs::remove(frame_path(work, f, ".key"));
  // Before frame 4 is painted, frames 0 to 3 must have reached the encoders
  // of their pieces.
  const std::multiset<std::string> early = {pictures({"JPEG 0", "JPEG 1", "JPEG at 66"}),
                                            pictures({"JPEG at 100"})};
  bool fed_early = false;
  browsers.before_frame = [&](std::uint32_t ms) {
    if (ms != 133) return;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!fed_early && std::chrono::steady_clock::now() < deadline) {
      fed_early = piped_pieces() == early;
      if (!fed_early) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  };
  auto summary = render({.job = job,
                         .output = output,
                         .work = work,
                         .chrome = fs::path("/bin/true"),
                         .ffmpeg = fake_ffmpeg,
                         .capture = browsers.options()});
  ASSERT_TRUE(summary.ok()) << summary.error().display();
  EXPECT_TRUE(fed_early);
  EXPECT_EQ(piped_pieces(), (std::multiset<std::string>{pictures({"JPEG 0", "JPEG 1", "JPEG at 66"}),
                                                        pictures({"JPEG at 100", "JPEG at 133"})}));
  EXPECT_EQ(summary->frame_hash,
            video_hash({jpegs({"JPEG 0", "JPEG 1", "JPEG at 66"}), jpegs({"JPEG at 100", "JPEG at 133"})}));
  EXPECT_EQ(summary->resumed, 2u);
  EXPECT_EQ(summary->captured, 3u);
  EXPECT_EQ(*tvrl_base::read_file(output), video);
}

// The capturing steps tell the screenshots and the copies apart, each made
// and to make: frames 0-2 show one still (a screenshot and two copies),
// frames 3 and 4 a screenshot each; beside them the soundtrack, and the join
// its pieces' bytes.
TEST_F(ResumeFixture, TheCapturingStepsCountScreenshotsAndCopiesDoneAndToDo) {
  FakeBrowsers browsers;
  browsers.key_at = [](std::uint32_t ms) { return ms < 100 ? std::string("still") : "k" + std::to_string(ms); };
  std::mutex mu;
  std::condition_variable changed;
  std::vector<StepReport> reports;
  const StepProgress steps = [&](const StepReport& r) {
    {
      std::lock_guard<std::mutex> lock(mu);
      reports.push_back(r);
    }
    changed.notify_all();
  };
  // The last screenshot waits for a capturing step that tells the four frames before it.
  const auto midway = [](const StepReport& r) {
    return r.step == "capturing" && r.done == 4 && r.shots == 2 && r.shot_total == 3 && r.copies == 2 &&
           r.copy_total == 2;
  };
  bool seen_midway = false;
  browsers.before_frame = [&](std::uint32_t ms) {
    if (ms != 133) return;
    std::unique_lock<std::mutex> lock(mu);
    seen_midway = changed.wait_for(lock, std::chrono::seconds(60), [&] {
      return std::any_of(reports.begin(), reports.end(), midway);
    });
  };
  auto summary = render({.job = job,
                         .output = output,
                         .work = work,
                         .chrome = fs::path("/bin/true"),
                         .ffmpeg = fake_ffmpeg,
                         .capture = browsers.options(),
                         .steps = steps});
  ASSERT_TRUE(summary.ok()) << summary.error().display();
  EXPECT_EQ(summary->captured, 3u);
  EXPECT_EQ(summary->reused, 2u);
  EXPECT_TRUE(seen_midway) << "no capturing step told the screenshots and copies while frames were left";
  std::lock_guard<std::mutex> lock(mu);
  // Beside the capture and the encoders, the soundtrack's milliseconds of the whole video; the join
  // tells the bytes of the pieces it joins, as the record has them.
  const auto record = read_export_record(work);
  ASSERT_TRUE(record);
  std::uint64_t piece_bytes = 0;
  for (const PieceRecord& piece : record->pieces) piece_bytes += piece.file.size;
  ASSERT_GT(piece_bytes, 0u);
  const std::uint64_t video_ms = 5 * 1000 / job.fps;
  for (const StepReport& r : reports) {
    SCOPED_TRACE(r.step);
    const bool beside = r.step == "capturing" || r.step == "encoding";
    EXPECT_EQ(r.sound_total, beside ? video_ms : 0u);
    EXPECT_LE(r.sound, r.sound_total);
    EXPECT_EQ(r.bytes, r.step == "joining" ? piece_bytes : 0u);
  }
  const StepReport* last = nullptr;
  for (const StepReport& r : reports) {
    if (r.step != "capturing") {
      EXPECT_EQ(r.shot_total + r.copy_total, 0u) << r.step;
      continue;
    }
    // Totals stay unknown (0) until the keys are, and then stay put; counts only grow.
    if (r.shot_total != 0) {
      EXPECT_EQ(r.shot_total, 3u);
      EXPECT_EQ(r.copy_total, 2u);
    }
    EXPECT_LE(r.shots + r.copies, r.total);
    if (last != nullptr) {
      EXPECT_GE(r.shots, last->shots);
      EXPECT_GE(r.copies, last->copies);
    }
    last = &r;
  }
  ASSERT_NE(last, nullptr);
  EXPECT_EQ(last->done, 5u);
  EXPECT_EQ(last->shots, 3u);
  EXPECT_EQ(last->shot_total, 3u);
  EXPECT_EQ(last->copies, 2u);
  EXPECT_EQ(last->copy_total, 2u);
}

TEST_F(ResumeFixture, AnUnchangedJobCopiesTheRecordedVideo) {
  FakeBrowsers browsers;
  // The user's own records, where the video an unchanged render copies is named.
  WorkRules own;
  own.outside_record = dir.path() / "user" / "renders" / "job.leftovers";
  fill_frames();
  auto first = render({.job = job,
                       .output = output,
                       .work = work,
                       .chrome = fs::path("/bin/true"),
                       .ffmpeg = fake_ffmpeg,
                       .capture = browsers.options(),
                       .rules = own});
  ASSERT_TRUE(first.ok()) << first.error().display();
  ASSERT_EQ(ffmpeg_calls(), 4u);

  // Elsewhere, then in place: no encoder, no browser, the recorded hash.
  const fs::path copy = dir.path() / "elsewhere" / "copy";
  fs::create_directories(copy.parent_path());
  for (const fs::path& target : {copy, copy, output}) {
    SCOPED_TRACE(target.string());
    std::vector<std::pair<std::uint32_t, std::uint32_t>> calls;
    auto again = render({.job = job,
                         .output = target,
                         .work = work,
                         .chrome = fs::path("/bin/true"),
                         .ffmpeg = fake_ffmpeg,
                         .progress = [&](std::uint32_t d, std::uint32_t t) { calls.emplace_back(d, t); },
                         .capture = browsers.options(),
                         .rules = own});
    ASSERT_TRUE(again.ok()) << again.error().display();
    EXPECT_EQ(*again, (RenderSummary{5, 0, 0, 5, 0, frames_hash(), {}, target.string()}));
    EXPECT_EQ(calls, (std::vector<std::pair<std::uint32_t, std::uint32_t>>{{5, 5}}));
    EXPECT_EQ(*tvrl_base::read_file(target), video);
    EXPECT_EQ(ffmpeg_calls(), 4u);
    EXPECT_EQ(browsers.launched, 0u);
    EXPECT_EQ(names_in(target.parent_path()).size(), 1u);
  }
  // A cancel answered at the commit leaves the copy unmade.
  fs::remove(copy);
  auto refused = render({.job = job,
                         .output = copy,
                         .work = work,
                         .chrome = fs::path("/bin/true"),
                         .ffmpeg = fake_ffmpeg,
                         .capture = browsers.options(),
                         .commit = [] { return false; },
                         .rules = own});
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().display(), "render cancelled");
  EXPECT_TRUE(names_in(copy.parent_path()).empty());

  // Anything that differs from the record means a new video: joined again
  // from the pieces still intact, each other piece captured and encoded anew.
  const struct {
    const char* name;
    std::function<void()> change;
    std::size_t pieces;  // encoded anew
  } cases[] = {
      {"the recorded video was edited", [&] { put(output, "mad3\n"); }, 0},
      {"the recorded video is gone", [&] { fs::remove(output); }, 0},
      {"a slide's audio changed", [&] { put(job.root / job.slides[1].audio, "RIFF2"); }, 0},
      {"a recorded piece was altered, and the video is gone",
       [&] {
         const auto record = read_export_record(work);
         put(work / piece_file_name(record->pieces.back().identity), "mad3\n");
         fs::remove(output);
       },
       1},
      {"a slide image changed", [&] { put(job.root / job.slides[0].png, "PNG 1b"); }, 1},
      {"the encoder changed", [&] { ::setenv("TVRL_VIDEO_ENCODER", "mpeg4", 1); }, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto recorded = render({.job = job,
                            .output = output,
                            .work = work,
                            .chrome = fs::path("/bin/true"),
                            .ffmpeg = fake_ffmpeg,
                            .capture = browsers.options(),
                            .rules = own});
    ASSERT_TRUE(recorded.ok()) << recorded.error().display();
    const std::size_t pieces = ffmpeg_calls("piece");
    const std::size_t joins = ffmpeg_calls("join");
    const std::size_t soundtracks = ffmpeg_calls("soundtrack");
    c.change();
    auto r = render({.job = job,
                     .output = copy,
                     .work = work,
                     .chrome = fs::path("/bin/true"),
                     .ffmpeg = fake_ffmpeg,
                     .capture = browsers.options(),
                     .rules = own});
    ASSERT_TRUE(r.ok()) << r.error().display();
    EXPECT_EQ(ffmpeg_calls("piece"), pieces + c.pieces);
    EXPECT_EQ(ffmpeg_calls("join"), joins + 1);
    EXPECT_EQ(ffmpeg_calls("soundtrack"), soundtracks + 1);
    EXPECT_EQ(r->captured + r->reused + r->resumed, 5u);
    EXPECT_EQ(r->captured > 0, c.pieces > 0);
    EXPECT_EQ(*tvrl_base::read_file(copy), video);
    fs::remove(copy);
    ASSERT_TRUE(wait_for_removals(std::chrono::seconds(60)));
    EXPECT_EQ(finished_names(), kFinished);
  }
}

// The write counts whole only in its last report, once the video is in place:
// a whole count tells the estimate that nothing is left. The commit check
// holds the copied video back until a write report has come while it waits.
TEST_F(ResumeFixture, AnUnchangedCopyCountsItsWriteWholeOnlyOnceTheVideoIsInPlace) {
  FakeBrowsers browsers;
  WorkRules own;
  own.outside_record = dir.path() / "user" / "renders" / "job.leftovers";
  fill_frames();
  ASSERT_TRUE(render({.job = job,
                      .output = output,
                      .work = work,
                      .chrome = fs::path("/bin/true"),
                      .ffmpeg = fake_ffmpeg,
                      .capture = browsers.options(),
                      .rules = own})
                  .ok());

  std::mutex mu;
  std::condition_variable changed;
  std::vector<StepReport> reports;
  const StepProgress steps = [&](const StepReport& r) {
    {
      std::lock_guard<std::mutex> lock(mu);
      reports.push_back(r);
    }
    changed.notify_all();
  };
  bool reported_while_committing = false;
  std::size_t reported_before_commit = 0;
  const CommitCheck commit = [&] {
    std::unique_lock<std::mutex> lock(mu);
    const std::size_t before = reports.size();
    reported_before_commit = before;
    reported_while_committing =
        changed.wait_for(lock, std::chrono::seconds(60), [&] { return reports.size() > before; });
    return true;
  };
  const fs::path copy = dir.path() / "elsewhere" / "copy.mp4";
  fs::create_directories(copy.parent_path());
  auto again = render({.job = job,
                       .output = copy,
                       .work = work,
                       .chrome = fs::path("/bin/true"),
                       .ffmpeg = fake_ffmpeg,
                       .capture = browsers.options(),
                       .commit = commit,
                       .rules = own,
                       .steps = steps});
  ASSERT_TRUE(again.ok()) << again.error().display();
  EXPECT_EQ(*tvrl_base::read_file(copy), video);
  std::lock_guard<std::mutex> lock(mu);
  EXPECT_TRUE(reported_while_committing) << "no write report came while the commit check waited";
  // Told as it starts, not only once the ticker's thread has run.
  EXPECT_GE(reported_before_commit, 1u) << "the write began untold";
  ASSERT_FALSE(reports.empty());
  EXPECT_EQ(reports.front().done, 0u);
  for (std::size_t i = 0; i < reports.size(); ++i) {
    const StepReport& r = reports[i];
    SCOPED_TRACE(r.step + " " + std::to_string(r.done) + "/" + std::to_string(r.total));
    EXPECT_EQ(r.step, "writing");
    EXPECT_EQ(r.total, video.size());
    EXPECT_EQ(r.done == r.total, i + 1 == reports.size()) << "report " << i << " of " << reports.size();
  }
}

TEST_F(ResumeFixture, ACancelEndsEachStepWithinTwoSeconds) {
  using Clock = std::chrono::steady_clock;
  const struct {
    const char* name;
    const char* ffmpeg_body;
    bool capture;  // frames 2 to 4 are still to capture, each taking 200 ms
  } cases[] = {
      {"capturing", "exit 0", true},
      {"encoding", "case \"$*\" in *'-f concat'*) ;; *) exec sleep 30;; esac", false},
      {"joining", "case \"$*\" in *'-f concat'*) exec sleep 30;; esac", false},
      // The join waits for the soundtrack still being encoded.
      {"joining", "case \"$*\" in *'-c:a aac'*) exec sleep 30;; esac", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fill_frames();
    set_ffmpeg(c.ffmpeg_body);
    FakeBrowsers browsers;
    browsers.before_frame = [](std::uint32_t) {
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
    };
    if (c.capture) {
      for (std::uint32_t f = 2; f < 5; ++f) fs::remove(frame_path(work, f, ".key"));
    }
    std::mutex mu;
    std::set<std::string> steps_seen;
    const auto start = Clock::now();
    std::atomic<bool> stop{false};
    std::optional<Clock::time_point> asked;
    const StepProgress steps = [&](const StepReport& r) {
      std::lock_guard<std::mutex> lock(mu);
      steps_seen.insert(r.step);
      if (r.step == c.name && !asked) asked = Clock::now();
    };
    // The cancel comes once the step has run for 300 ms.
    const CancelCheck cancel = [&] {
      std::lock_guard<std::mutex> lock(mu);
      if (!stop && asked && Clock::now() - *asked > std::chrono::milliseconds(300)) stop = true;
      return stop.load();
    };
    auto r = render({.job = job,
                     .output = output,
                     .work = work,
                     .chrome = fs::path("/bin/true"),
                     .ffmpeg = fake_ffmpeg,
                     .cancel = cancel,
                     .capture = browsers.options(),
                     .steps = steps});
    const auto took = Clock::now() - start;
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().display(), "render cancelled");
    ASSERT_TRUE(asked) << "the step was never reported";
    EXPECT_LT(Clock::now() - *asked, std::chrono::milliseconds(2300));
    EXPECT_LT(took, std::chrono::seconds(20));
  }
}

// Every path below the folder with its kind and bytes (a file renamed or
// removed between its listing and its reading marked "(gone)").
std::set<std::string> tree(const fs::path& root) {
  std::set<std::string> out;
  for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
    const std::string rel = it->path().lexically_relative(root).string();
    const auto st = it->symlink_status();
    if (fs::is_symlink(st)) {
      out.insert(rel + " -> " + fs::read_symlink(it->path()).string());
    } else if (fs::is_directory(st)) {
      out.insert(rel + "/");
    } else if (auto bytes = tvrl_base::read_file(it->path())) {
      out.insert(rel + " = " + *bytes);
    } else {
      out.insert(rel + " (gone)");
    }
  }
  return out;
}

TEST_F(ResumeFixture, AWorkFolderHoldingAnythingElseIsRefusedUntouched) {
  const struct {
    const char* name;
    std::function<void()> add;
  } cases[] = {
      {"notes.txt", [&] { put(work / "notes.txt", "mine"); }},
      {"photos", [&] { put(work / "photos" / "a.jpg", "mine"); }},
      {"locked",
       [&] {
         put(work / "locked" / "a.txt", "mine");
         fs::permissions(work / "locked", fs::perms::owner_read | fs::perms::owner_exec);
       }},
      {".renderer.drop-Ab12Cd",
       [&] { put(work / ".renderer.drop-Ab12Cd" / "frame_000000.jpg", "not recorded"); }},
      {"frame_000009.jpg",
       [&] { fs::create_symlink(job.root / job.slides[0].png, work / "frame_000009.jpg"); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fill_frames();
    fs::remove(output);
    c.add();
    const std::set<std::string> before = tree(work);
    auto r = render({.job = job, .output = output, .work = work, .ffmpeg = fake_ffmpeg});
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().display(), "I/O on " + work.string() + ": not a render work folder: it holds \"" +
                                       c.name + "\", which the renderer did not write; use an empty folder");
    EXPECT_EQ(tree(work), before);
    EXPECT_TRUE(names_in(output.parent_path()).empty());
    EXPECT_EQ(ffmpeg_calls(), 0u);
    std::error_code ec;
    fs::permissions(work / "locked", fs::perms::owner_all, ec);
  }
}

TEST_F(ResumeFixture, WhatAKilledRenderRecordedGoesAtTheNextRenderAndNothingElse) {
  fill_frames();
  // As a killed render leaves them: its partial video named in the outside
  // record with its identity, and a frame folder it was deleting named in the
  // work folder's record; beside them a look-alike of the person's own that
  // no record names, and one the work folder's record names.
  const fs::path partial = output.parent_path() / ".video.mp4.tmp-Kill01";
  const fs::path look_alike = output.parent_path() / ".video.mp4.tmp-User01";
  const fs::path named_in_work = output.parent_path() / ".video.mp4.tmp-Work01";
  const fs::path dropping = work / ".renderer.drop-Kill01";
  const std::string mp4 = std::string("\0\0\0\x18", 4) + "ftypisom half a video";
  put(partial, mp4);
  put(look_alike, "mine");
  put(named_in_work, mp4);
  put(dropping / "frame_000000.jpg", "j");
  // A piece and the soundtrack it was encoding.
  const fs::path piece_temp = work / ("." + piece_file_name(std::string(64, 'b')) + ".tmp-Kill02");
  const fs::path soundtrack_temp = work / ".renderer.soundtrack.tmp-Kill03";
  put(piece_temp, "half a piece");
  put(soundtrack_temp, "half a soundtrack");
  put(work / kLeftoversFile, named_in_work.string() + "\n" + dropping.string() + "\n");
  WorkRules rules;
  rules.outside_record = dir.path() / "state" / "render.leftovers";
  struct stat st {};
  ASSERT_EQ(::lstat(partial.c_str(), &st), 0);
  put(rules.outside_record,
      partial.string() + "\t" + std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino) + "\n");
  auto r = render({.job = job, .output = output, .work = work, .ffmpeg = fake_ffmpeg, .rules = rules});
  ASSERT_TRUE(r.ok()) << r.error().display();
  ASSERT_TRUE(wait_for_removals(std::chrono::seconds(60)));
  EXPECT_EQ(names_in(output.parent_path()),
            (std::set<std::string>{"video.mp4", ".video.mp4.tmp-User01", ".video.mp4.tmp-Work01"}));
  EXPECT_EQ(finished_names(), kFinished);
  EXPECT_FALSE(fs::exists(piece_temp));
  EXPECT_FALSE(fs::exists(soundtrack_temp));
  EXPECT_FALSE(fs::exists(rules.outside_record)) << "the finished render's entry stays recorded";
}

// The plan reads the job once; what it holds is what each of its parts
// gives when asked on its own.
TEST_F(ResumeFixture, ThePlanHoldsTheFingerprintPageAndPiecesOfTheJob) {
  auto plan = plan_export(job, fake_ffmpeg);
  ASSERT_TRUE(plan.ok()) << plan.error().display();
  EXPECT_EQ(plan->fingerprint, *html::renderer_fingerprint(job));
  auto browser = model::browser_job(job, plan->page.token);
  ASSERT_TRUE(browser.ok()) << browser.error().display();
  EXPECT_EQ(plan->page.document, *html::renderer_document(*browser));
  auto encoder = ffmpeg::piece_identity(job.fps, fake_ffmpeg);
  ASSERT_TRUE(encoder.ok()) << encoder.error().display();
  EXPECT_EQ(plan->pieces, *plan_pieces(job, *browser, {3, 2}, *encoder));
  EXPECT_EQ(plan->total, 5u);
  ASSERT_EQ(plan->inputs.size(), 2u);
  EXPECT_EQ(plan->inputs[1].frames, 2u);
  EXPECT_EQ(plan->inputs[1].lead_in_ms, 100u);
  // A fresh token each time, the same fingerprint.
  auto again = plan_export(job, fake_ffmpeg);
  ASSERT_TRUE(again.ok()) << again.error().display();
  EXPECT_NE(again->page.token, plan->page.token);
  EXPECT_EQ(again->fingerprint, plan->fingerprint);
}

TEST_F(ResumeFixture, AudioAndTimelinePathsMustStayInsideTheRoot) {
  fill_frames();
  job.slides[1].audio = "../outside.wav";
  auto r = render({.job = job, .output = output, .work = work, .ffmpeg = fake_ffmpeg});
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().display(), "asset outside project root: ../outside.wav");
}

TEST_F(ResumeFixture, TheApplicationsCacheKeepsFilesTheRendererDidNotWriteAndRenders) {
  fill_frames();
  put(work / ".directory", "[Desktop Entry]\n");
  put(work / "frame_000001 (conflict).jpg", "a sync tool's copy");
  WorkRules rules;
  rules.own_cache = true;
  auto r = render({.job = job, .output = output, .work = work, .ffmpeg = fake_ffmpeg, .rules = rules});
  ASSERT_TRUE(r.ok()) << r.error().display();
  EXPECT_EQ(r->frame_hash, frames_hash());
  ASSERT_TRUE(wait_for_removals(std::chrono::seconds(60)));
  std::set<std::string> kept = kFinished;
  kept.insert(".directory");
  kept.insert("frame_000001 (conflict).jpg");
  EXPECT_EQ(finished_names(), kept);
  EXPECT_EQ(*tvrl_base::read_file(work / "frame_000001 (conflict).jpg"), "a sync tool's copy");
}

// The work folder without the files being written (named ".*.tmp-" and six
// characters): a piece encoder that started before the check turned false
// still finishes its temporary file, which is then removed.
std::set<std::string> settled_tree(const fs::path& root) {
  std::set<std::string> out;
  for (const std::string& entry : tree(root)) {
    if (entry.find(".tmp-") == std::string::npos) out.insert(entry);
  }
  return out;
}

TEST_F(ResumeFixture, AFolderNoLongerTheRendersGetsNoMoreWrites) {
  // The check turns false at its n-th question: every render before the
  // last question stops there, leaving the output as it was and the folder
  // as it was when the check first said false.
  for (int n = 1;; ++n) {
    SCOPED_TRACE("false at question " + std::to_string(n));
    fill_frames();
    put(output, "the old video");
    const std::set<std::string> before = tree(work);
    std::mutex mu;
    std::optional<std::set<std::string>> at_false;
    int asked = 0;
    WorkRules rules;
    rules.may_write = [&] {
      std::lock_guard<std::mutex> lock(mu);
      if (++asked < n) return true;
      if (!at_false) at_false = settled_tree(work);
      return false;
    };
    auto r = render({.job = job, .output = output, .work = work, .ffmpeg = fake_ffmpeg, .rules = rules});
    if (r.ok()) {
      EXPECT_GT(n, 3);
      break;
    }
    EXPECT_TRUE(r.error().is<error::Cancelled>()) << r.error().display();
    EXPECT_EQ(*tvrl_base::read_file(output), "the old video");
    EXPECT_EQ(names_in(output.parent_path()), (std::set<std::string>{"video.mp4"}));
    if (n == 1) {
      EXPECT_EQ(tree(work), before);
    } else {
      // A record write answered true just before may land after the false
      // answer; it never records a video.
      ASSERT_TRUE(at_false);
      const auto without_record = [](std::set<std::string> t) {
        std::erase_if(t, [](const std::string& e) { return e.rfind(kExportRecordFile, 0) == 0; });
        return t;
      };
      EXPECT_EQ(without_record(settled_tree(work)), without_record(*at_false));
      const auto record = read_export_record(work);
      EXPECT_TRUE(!record || !record->video);
    }
    ASSERT_LT(n, 50);
  }
}

TEST_F(ResumeFixture, ARenderWaitsWhileAnotherHoldsTheWorkFolder) {
  fill_frames();
  const int held = ::open(work.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(held, 0);
  ASSERT_EQ(::flock(held, LOCK_EX), 0);
  const std::set<std::string> before = tree(work);
  int asked = 0;
  auto waited = render({.job = job, .output = output, .work = work, .ffmpeg = fake_ffmpeg, .cancel = [&] {
                          return ++asked > 3;
                        }});
  ASSERT_FALSE(waited.ok());
  EXPECT_TRUE(waited.error().is<error::Cancelled>()) << waited.error().display();
  EXPECT_EQ(tree(work), before);
  EXPECT_EQ(ffmpeg_calls(), 0u);
  ::close(held);
  auto r = render({.job = job, .output = output, .work = work, .ffmpeg = fake_ffmpeg});
  ASSERT_TRUE(r.ok()) << r.error().display();
  EXPECT_EQ(r->frame_hash, frames_hash());
}

}  // namespace
}  // namespace tvrl_renderd::pipeline
