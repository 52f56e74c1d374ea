// The frame cache of a project someone sends, with real Chromium and ffmpeg:
// kept frames that cannot be used are captured again and the video equals a
// clean render's; nothing outside the work folder is read through a link in
// it (on a strictatime file system any read would move an access time); a
// cache file far larger than it can be costs no memory; a kept piece of
// another picture size is made again.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <turbojpeg.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tvrl_base/fs.hpp"
#include "tvrl_base/hash.hpp"
#include "tvrl_base/process.hpp"
#include "tvrl_renderd/export_record.hpp"
#include "tvrl_renderd/leftovers.hpp"
#include "tvrl_renderd/pieces.hpp"
#include "tvrl_renderd/pipeline.hpp"
#include "tvrl_renderd/server.hpp"

#include "../src/capture_state.hpp"
#include "../src/export_plan.hpp"
#include "../src/work_folder.hpp"
#include "support/decode.hpp"
#include "support/media.hpp"
#include "support/private_mounts.hpp"

namespace tvrl_renderd::pipeline {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

const fs::path kChromium = "/usr/bin/chromium";
const fs::path kFfmpeg = "/usr/bin/ffmpeg";
const fs::path kFfprobe = "/usr/bin/ffprobe";
// Two slides of 1000 ms at 30 fps give 30 frames each, so the video has frames 0 to 59.
constexpr std::uint32_t kFrames = 60;
// A still frame of the first slide, after the video's fade-in.
constexpr std::uint32_t kDamaged = 12;

// Before any test starts a thread or a child.
[[maybe_unused]] ::testing::Environment* const kPrivateMounts =
    ::testing::AddGlobalTestEnvironment(new testing::PrivateMounts);

// A tmpfs mounted strictatime at a folder: every read of a file moves its access time.
struct StrictMount : testing::TmpfsMount {
  // Strict access times matter because under relatime, the usual default of Linux, a read may
  // leave the access time as it was and the check would see nothing.
  explicit StrictMount(fs::path at)
      : TmpfsMount(std::move(at), MS_NOSUID | MS_NODEV | MS_STRICTATIME, "size=64m,mode=0755") {}
};

// stat follows a link and reads no file content, so taking the time does not move it. If stat
// fails, the test is marked failed and a zero time is returned.
struct timespec access_time(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
  return st.st_atim;
}
// The nanoseconds are compared too, since a read can fall in the same second as the write before
// it.
bool same_time(const struct timespec& a, const struct timespec& b) {
  return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
}

using testing::run_out;

// The MD5 of every decoded video frame.
std::vector<std::string> decoded_frames(const fs::path& video) { return testing::decoded_frames(kFfmpeg, video); }

// Width and height of every decoded video frame.
std::vector<std::string> frame_sizes(const fs::path& video) {
  // One entry for each frame, such as "1920,1080"; lines left empty once their commas are gone are
  // dropped, so the size of the result is the number of frames.
  std::vector<std::string> out;
  std::istringstream lines(run_out(kFfprobe, {"-v", "error", "-select_streams", "v", "-show_entries",
                                              "frame=width,height", "-of", "csv=p=0", video.native()}));
  for (std::string line; std::getline(lines, line);) {
    // A frame with side data ends its line with an empty field.
    while (!line.empty() && line.back() == ',') line.pop_back();
    if (!line.empty()) out.push_back(line);
  }
  return out;
}

// The slide number is appended to "slide_00", so it must be a single digit. The text in extra goes
// in just before the closing brace and must be empty or begin with a comma.
std::string timeline(int slide, int ms, const std::string& extra) {
  // Rounds a part of a frame up: 1000 ms gives 30999 / 1000 = 30 frames, 1001 ms gives 31029 /
  // 1000 = 31.
  const int frames = (ms * 30 + 999) / 1000;
  const std::string hash(64, 'a');
  return R"({"schema_version":"1.1","slide_index":)" + std::to_string(slide) + R"(,"fps":30,"duration_ms":)" +
         std::to_string(ms) + R"(,"duration_frames":)" + std::to_string(frames) +
         R"(,"lead_in_ms":150,"tail_ms":200,"audio":{"file":"cache/audio/en/slide_00)" + std::to_string(slide) +
         R"(.wav","duration_ms":)" + std::to_string(ms) +
         R"(,"timing_confidence":"high"},"speech":[],"inputs":{"story_hash":")" + hash +
         R"(","storyboard_hash":")" + hash + R"(","audio_hash":")" + hash +
         R"(","tts_engine":"kokoro","engine_version":"1","timeline_revision":3},"events":[],)"
         R"("subtitles":{"enabled":true,"mode":"line","cues":[]})" + extra + "}";
}

// A JPEG of 1920x1080 with a pattern: someone's photo.
std::string photo() {
  std::string rgb(std::size_t{1920} * 1080 * 3, '\0');
  for (std::size_t i = 0; i < rgb.size(); ++i) rgb[i] = static_cast<char>((i * 7) % 251);
  return testing::rgb_jpeg(rgb, 1920, 1080, TJSAMP_420);
}

// The render process's own peak memory (VmHWM), watched until it ends.
struct ChildRun {
  // Stays -1 when the process is ended by a signal or runs past the deadline, so a check for 0
  // fails in both cases.
  int status = -1;
  std::uint64_t peak_kb = 0;
  std::string err;
};
// Runs the render program as a child, polling it for its memory until it ends, and returns its
// exit status, peak and stderr. The child is needed because a render inside the test would share
// its peak with the test's own memory.
ChildRun run_render_tool(const std::vector<std::string>& args) {
  ChildRun out;
  const fs::path err_file = fs::temp_directory_path() / ("tvrl-cache-e2e-" + std::to_string(::getpid()) + ".err");
  const pid_t pid = ::fork();
  if (pid == 0) {
    const int fd = ::open(err_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    // Sent to a file and not a pipe, so the child can't block on a full pipe while the parent only
    // polls.
    if (fd >= 0) ::dup2(fd, 2);
    std::vector<char*> argv;
    std::string program = TVRL_RENDER_PROGRAM;
    argv.push_back(program.data());
    // execv takes pointers to writable, null-ended strings, so they point into this copy, which
    // must stay alive and unchanged until the call.
    std::vector<std::string> copy = args;
    for (std::string& a : copy) argv.push_back(a.data());
    argv.push_back(nullptr);
    ::execv(program.c_str(), argv.data());
    ::_exit(127);
  }
  const auto deadline = std::chrono::steady_clock::now() + 600s;
  for (;;) {
    // VmHWM is a high-water mark, so a peak between two polls still shows in the next one. An
    // ended process has no such line, and the maximum keeps the last value seen.
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(status, line);) {
      // Six characters skip the "VmHWM:" label; stoull then passes over the blanks and stops at
      // the unit, which is kB.
      if (line.rfind("VmHWM:", 0) == 0) out.peak_kb = std::max<std::uint64_t>(out.peak_kb, std::stoull(line.substr(6)));
    }
    int st = 0;
    // With WNOHANG this returns the pid only once the child has ended, and that same call reaps
    // it.
    if (::waitpid(pid, &st, WNOHANG) == pid) {
      out.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
      break;
    }
    // After the kill the second waitpid blocks until the child is reaped, so no zombie is left.
    // The status stays -1 and what the child wrote to stderr is still returned.
    if (std::chrono::steady_clock::now() > deadline) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &st, 0);
      break;
    }
    std::this_thread::sleep_for(10ms);
  }
  auto err = tvrl_base::read_file(err_file);
  out.err = err ? *err : std::string();
  fs::remove(err_file);
  return out;
}

struct FrameCacheE2E : ::testing::Test {
  // Must stay the first member: the initialisers of the paths below call dir.path(), and members
  // are initialised in the order they are declared.
  tvrl_base::TempDir dir = std::move(*tvrl_base::TempDir::create("renderd-cache-e2e-"));
  model::RenderJob job;
  fs::path job_file;
  fs::path clean_work = dir.path() / "clean";
  fs::path clean_video = dir.path() / "clean.mp4";
  std::vector<std::string> clean_frames;
  fs::path kept = dir.path() / "kept";  // the fingerprint and every frame, nothing else
  bool kept_captured = false;

  // A failed ASSERT returns from this helper only; the caller goes on, with the test already
  // marked as failed.
  void put(const fs::path& p, const std::string& bytes) {
    fs::create_directories(p.parent_path());
    ASSERT_TRUE(tvrl_base::write_file_atomic(p, bytes).ok()) << p;
  }

  // Builds a deck of two slides and renders it once into an empty work folder, which gives the
  // frames the tests compare with. googletest does not run the test body if an ASSERT fails here.
  void SetUp() override {
    ASSERT_TRUE(fs::is_regular_file(kChromium) && fs::is_regular_file(kFfmpeg))
        << "Chromium or ffmpeg is missing: run scripts/install-deps";
    job.root = dir.path() / "deck.tavpro";
    job.template_id = "data_focus_v1";
    job.lang = "en";
    const std::string texts[] = {
        timeline(1, 1000, ""),
        timeline(2, 1000, R"(,"transition":{"effect":"fade_cross","duration_ms":600,"before_ms":300,"after_ms":300})"),
    };
    for (std::uint32_t n : {1u, 2u}) {
      model::RenderSlide s;
      s.slide = n;
      s.png = "source/slides_png/slide_00" + std::to_string(n) + ".png";
      s.timeline = "cache/timeline/en/slide_00" + std::to_string(n) + ".json";
      s.audio = "cache/audio/en/slide_00" + std::to_string(n) + ".wav";
      // The two slides get different values, so that a frame taken from the wrong slide changes
      // the decoded picture.
      put(job.root / s.png, testing::solid_png(n == 1 ? 0x30 : 0xB0));
      put(job.root / s.timeline, texts[n - 1]);
      put(job.root / s.audio, testing::tone_wav(1000));
      job.slides.push_back(s);
    }
    job_file = job.root / "cache" / "render_job.json";
    // Only the render run as a separate process needs the job as a file; the renders inside the
    // test take the struct.
    put(job_file, model::to_pretty(job));

    auto clean = render({.job = job, .output = clean_video, .work = clean_work, .chrome = kChromium, .ffmpeg = kFfmpeg});
    ASSERT_TRUE(clean.ok()) << clean.error().display();
    clean_frames = decoded_frames(clean_video);
    // Without this, two failed decodes would compare as equal empty lists and the later checks
    // would pass.
    ASSERT_FALSE(clean_frames.empty());
    ASSERT_TRUE(wait_for_removals(60s));
  }

  // Every frame captured into a folder of its own, as a render killed after its capture leaves
  // it; once, on first use, by the tests that damage a copy.
  void capture_kept() {
    // The flag lives in the fixture, which googletest makes anew for each test, so the capture
    // happens once per test. It is set before the work, so a failed capture isn't tried again.
    if (kept_captured) return;
    kept_captured = true;
    // Planned from the same job and ffmpeg as the later renders, since the fingerprint put in the
    // folder has to match theirs for the frames to be kept.
    auto plan = plan_export(job, kFfmpeg);
    ASSERT_TRUE(plan.ok()) << plan.error().display();
    ASSERT_TRUE(prepare_work(kept, plan->fingerprint).ok());
    // Serves the planned page under the plan's token, which the address below must carry too. The
    // server has to live until capture_frames returns.
    auto server = server::StaticServer::start(job.root, plan->page.token, plan->page.document);
    ASSERT_TRUE(server.ok()) << server.error().display();
    auto store = FrameStore::open(kept);
    ASSERT_TRUE(store.ok()) << store.error().display();
    std::vector<std::uint32_t> frames;
    for (std::uint32_t f = 0; f < kFrames; ++f) frames.push_back(f);
    CaptureState state;
    CaptureOptions one;
    one.machine.cores = [] { return 1u; };
    one.launch = chrome_browser(BrowserTiming{60000ms, 15000ms, 60000ms});
    auto captured = capture_frames(30, *store,
                                   "http://127.0.0.1:" + std::to_string(server->port()) +
                                       "/renderer.html?token=" + plan->page.token,
                                   kChromium, frames, state, {}, {}, one);
    ASSERT_TRUE(captured.ok()) << captured.error().display();
  }

  // A copy of the kept frames to damage.
  fs::path copy_kept(const std::string& name) {
    // An ASSERT that fails in there does not stop this function, which would go on to copy a
    // partly filled folder.
    capture_kept();
    const fs::path work = dir.path() / name;
    fs::remove_all(work);
    fs::copy(kept, work, fs::copy_options::recursive);
    return work;
  }

  // Differs from the clean render in SetUp only by own_cache, the work folder and the output, so a
  // difference in the frames comes from the cache.
  Result<RenderSummary, RenderError> render_own_cache(const fs::path& work, const fs::path& output) {
    WorkRules rules;
    rules.own_cache = true;
    return render({.job = job, .output = output, .work = work, .chrome = kChromium, .ffmpeg = kFfmpeg, .rules = rules});
  }
};

TEST_F(FrameCacheE2E, AKeptFrameThatCannotBeUsedIsCapturedAgainAndTheVideoIsAsClean) {
  StrictMount outside(dir.path() / "outside");
  // Called here, before any copy is made, because the next line reads a good frame from the kept
  // folder.
  ASSERT_NO_FATAL_FAILURE(capture_kept());
  const std::string good = *tvrl_base::read_file(frame_path(kept, kDamaged, ".jpg"));
  // The length of 21 is given because the bytes contain zeros, at which a plain C string would
  // end. substr(2) drops the first two bytes of the good JPEG, which the literal already begins
  // with. Decoded at 3 bytes a pixel, 60000x60000 would take 10.8 GB.
  const std::string huge = std::string("\xFF\xD8\xFF\xC0\x00\x11\x08\xEA\x60\xEA\x60\x03\x01\x22\x00\x02\x11\x01\x03\x11\x01", 21) +
                           good.substr(2);
  const struct {
    const char* name;
    std::function<void(const fs::path& jpg)> damage;
    bool outside = false;  // a link to the outside JPEG
  } cases[] = {
      {"empty", [&](const fs::path& jpg) { put(jpg, ""); }},
      {"truncated", [&](const fs::path& jpg) { put(jpg, good.substr(0, good.size() * 2 / 3)); }},
      {"not a JPEG", [&](const fs::path& jpg) { put(jpg, "<html>not a picture</html>"); }},
      {"a header of 60000x60000", [&](const fs::path& jpg) { put(jpg, huge); }},
      {"640x360", [&](const fs::path& jpg) {
         // A whole JPEG that decodes without error, so only its picture size tells that it can't
         // be used.
         put(jpg, testing::rgb_jpeg(std::string(640 * 360 * 3, '\x30'), 640, 360, TJSAMP_420));
       }},
      {"a folder", [&](const fs::path& jpg) {
         // The file has to go first: a folder can't be made at a name that a file holds.
         fs::remove(jpg);
         fs::create_directories(jpg);
       }},
      {"a link to an outside JPEG", [&](const fs::path& jpg) {
         // The link may point at nothing for now; the loop writes the photo after the damage and
         // before the render.
         fs::remove(jpg);
         fs::create_symlink(dir.path() / "outside" / "photo.jpg", jpg);
       }, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Without the mount the case still runs and compares the video; only the access time goes
    // unchecked.
    if (c.outside && !outside.mounted()) {
      std::fprintf(stderr, "the outside file's access time is not checked: %s\n", outside.why().c_str());
    }
    // c is a reference into the array, so the subtraction gives its index and each case gets its
    // own folder.
    const fs::path work = copy_kept(std::string("case-") + std::to_string(&c - cases));
    c.damage(frame_path(work, kDamaged, ".jpg"));
    const fs::path outside_photo = dir.path() / "outside" / "photo.jpg";
    if (c.outside) put(outside_photo, photo());
    // Taken after the photo is written and right before the render, so only what happens during
    // the render can move it.
    const auto before = c.outside ? access_time(outside_photo) : timespec{};
    const fs::path video = dir.path() / "video.mp4";
    auto r = render_own_cache(work, video);
    ASSERT_TRUE(r.ok()) << r.error().display();
    // The sum is checked so that the test holds whichever of the two counters takes the frame. A
    // value of 60 would mean that one bad frame cost the whole cache.
    EXPECT_EQ(r->captured + r->reused, 1u) << "the damaged frame alone is made again";
    // Compares decoded pictures, not file bytes. For the link this shows the photo did not get
    // into the video, while the access time shows whether it was opened and read at all.
    EXPECT_EQ(decoded_frames(video), clean_frames);
    if (c.outside && outside.mounted()) {
      EXPECT_TRUE(same_time(access_time(outside_photo), before)) << "the outside JPEG was read";
    }
    ASSERT_TRUE(wait_for_removals(60s));
  }
}

TEST_F(FrameCacheE2E, TheFingerprintAndTheRecordsAreNotReadThroughALink) {
  StrictMount outside(dir.path() / "outside");
  // Skipped as a whole, unlike the test above, because the access time is the main evidence here.
  if (!outside.mounted()) GTEST_SKIP() << "no strictatime file system to see a read by: " << outside.why();
  const struct {
    const char* name;
    const char* file;
    // For the first two cases these are the clean render's own bytes, so a render that followed
    // the link would find valid content and still make the right video. Only the access time gives
    // it away.
    std::string bytes;  // the outside file's
  } cases[] = {
      {"the fingerprint", kFingerprintFile, *tvrl_base::read_file(clean_work / kFingerprintFile)},
      {"the export record", kExportRecordFile, *tvrl_base::read_file(clean_work / kExportRecordFile)},
      {"the leftovers record", kLeftoversFile, ".renderer.drop-Ab12Cd\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path work = dir.path() / (std::string("link-") + std::to_string(&c - cases));
    fs::remove_all(work);
    // Starts from the finished work folder of the clean render, since the kept folder has no
    // export record.
    fs::copy(clean_work, work, fs::copy_options::recursive);
    const fs::path target = dir.path() / "outside" / c.file;
    put(target, c.bytes);
    const auto before = access_time(target);
    // The name must be free before the link is made. remove does not fail if the copied folder has
    // no such file.
    fs::remove(work / c.file);
    fs::create_symlink(target, work / c.file);
    const fs::path video = dir.path() / "video.mp4";
    // Otherwise the video of the case before could pass the comparison below.
    fs::remove(video);
    auto r = render_own_cache(work, video);
    ASSERT_TRUE(r.ok()) << r.error().display();
    EXPECT_EQ(decoded_frames(video), clean_frames);
    EXPECT_TRUE(same_time(access_time(target), before)) << "the outside file was read";
    // Must come after the access time check, as this read moves the time itself. It shows that the
    // render did not write through the link either.
    EXPECT_EQ(*tvrl_base::read_file(target), c.bytes);
    ASSERT_TRUE(wait_for_removals(60s));
  }
}

// In the render process: a sparse frame or fingerprint of a gigabyte (a few
// kB in an archive) is never read, and the video is as a clean render's.
TEST_F(FrameCacheE2E, ACacheFileOfAGigabyteCostsNoMemory) {
  const struct {
    const char* name;
    // Only the file name of this path is used, joined to each case's own work folder.
    fs::path file;
  } cases[] = {
      {"a frame", frame_path("", kDamaged, ".jpg")},
      {"the fingerprint", kFingerprintFile},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path work = copy_kept(std::string("large-") + std::to_string(&c - cases));
    // Growing the file keeps its real bytes at the front and adds zeros after them, so its
    // beginning still looks right and the size is what gives it away.
    fs::resize_file(work / c.file.filename(), std::uint64_t{1} << 30);
    const fs::path video = dir.path() / "video.mp4";
    fs::remove(video);
    const ChildRun run = run_render_tool({job_file.native(), video.native(), work.native(), kChromium.native(),
                                          kFfmpeg.native()});
    ASSERT_EQ(run.status, 0) << run.err;
    // The limit is 409,600 kB and the file 1,048,576 kB, so a render that held it whole in memory
    // would go well over. Mapped file pages count in VmHWM once they are resident.
    EXPECT_LT(run.peak_kb, 400u * 1024u) << "peak memory of the render";
    std::fprintf(stderr, "peak memory of the render with %s of a gigabyte: %llu kB\n", c.name,
                 static_cast<unsigned long long>(run.peak_kb));
    EXPECT_EQ(decoded_frames(video), clean_frames);
  }
}

TEST_F(FrameCacheE2E, AKeptPieceOfAnotherPictureSizeIsMadeAgain) {
  auto record = read_export_record(clean_work);
  ASSERT_TRUE(record && !record->pieces.empty());
  // A reference into the record, still valid below because only fields of the piece change and the
  // list is not resized.
  const PieceRecord& first = record->pieces.front();
  // A consistent piece of 640x360 pictures, as many as the recorded one's, recorded as it is.
  const fs::path small = dir.path() / "small.mp4";
  run_out(kFfmpeg, {"-v", "error", "-f", "lavfi", "-i", "testsrc=s=640x360:r=30", "-frames:v",
                    std::to_string(first.frames), "-c:v", "libx264", "-pix_fmt", "yuv420p", "-an", small.native()});
  const fs::path piece = clean_work / piece_file_name(first.identity);
  // Takes the place of the recorded piece under the name made from its identity, which stays the
  // same.
  fs::copy_file(small, piece, fs::copy_options::overwrite_existing);
  auto digest = output::digest_file(piece, {});
  ASSERT_TRUE(digest.ok());
  // The new digest makes record and file agree, so a check of the digest can't find the piece
  // wrong and only its picture size is left to tell.
  record->pieces.front().file = *digest;
  // Together with the removal of the file below, this leaves no finished video to fall back on, so
  // the render has to use the pieces.
  record->video.reset();
  ASSERT_TRUE(write_export_record(clean_work, *record).ok());
  fs::remove(clean_video);
  // Writes over the clean video and its work folder; the frames to compare with were already taken
  // from it in SetUp.
  auto r = render({.job = job, .output = clean_video, .work = clean_work, .chrome = kChromium, .ffmpeg = kFfmpeg});
  ASSERT_TRUE(r.ok()) << r.error().display();
  // Just the frames of the replaced piece are made again; the other pieces are kept.
  EXPECT_EQ(r->captured + r->reused, first.frames);
  const std::vector<std::string> sizes = frame_sizes(clean_video);
  // Needed beside the loop, which would pass without checking anything if the list were empty.
  EXPECT_EQ(sizes.size(), kFrames);
  // An ASSERT, so that a wrong size is reported at its first frame and not up to 60 times.
  for (std::size_t i = 0; i < sizes.size(); ++i) ASSERT_EQ(sizes[i], "1920,1080") << "frame " << i;
  EXPECT_EQ(decoded_frames(clean_video), clean_frames);
}

}  // namespace
}  // namespace tvrl_renderd::pipeline
