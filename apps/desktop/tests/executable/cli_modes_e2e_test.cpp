// The command-line modes of the built executable with the real helpers: a
// render of a two-slide job with Chromium and ffmpeg, the same render ended
// by SIGTERM, and a probe whose every check passes through the stand-ins.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/prctl.h>
#include <unistd.h>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "tvrl_base/fs.hpp"
#include "tvrl_base/json.hpp"
#include "tvrl_base/process.hpp"
#include "tvrl_renderd/model.hpp"

#include "support/app_process.hpp"
#include "support/e2e.hpp"
#include "support/llama_standin.hpp"
#include "support/media.hpp"
#include "support/socket_project.hpp"
#include "support/voice_fixture.hpp"

namespace tavrel {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Args = std::vector<std::string>;
using tvrl_base::json::Json;

// A timeline of `ms` at 30 fps for one slide of the job.
std::string timeline(int slide, int ms) {
  // Rounded up to whole frames: 500 ms gives (15000 + 999) / 1000 = 15, and 510 ms, which is 15.3
  // frames, gives 16.
  const int frames = (ms * 30 + 999) / 1000;
  const std::string hash(64, 'a');
  const std::string n = std::to_string(slide);
  // The number is appended to "slide_00", so only slides 1 to 9 get a proper name. The one
  // subtitle cue ends at 400 ms, so a slide should last at least that long; the shortest used here
  // is 500 ms.
  return R"({"schema_version":"1.1","slide_index":)" + n + R"(,"fps":30,"duration_ms":)" +
         std::to_string(ms) + R"(,"duration_frames":)" + std::to_string(frames) +
         R"(,"lead_in_ms":150,"tail_ms":200,"audio":{"file":"cache/audio/en/slide_00)" + n +
         R"(.wav","duration_ms":)" + std::to_string(ms) +
         R"(,"timing_confidence":"high"},"speech":[],)"
         R"("inputs":{"story_hash":")" +
         hash + R"(","storyboard_hash":")" + hash + R"(","audio_hash":")" + hash +
         R"(","tts_engine":"kokoro","engine_version":"1","timeline_revision":3},"events":[],)"
         R"("subtitles":{"enabled":true,"mode":"line","cues":[{"start_ms":0,"end_ms":400,"lines":["Hello"]}]}})";
}

// A project folder with two slides of the given lengths and its job file;
// the first slide's grey is `shade`.
fs::path write_job(const fs::path& dir, int first_ms, int second_ms, std::uint8_t shade = 0x30) {
  tvrl_renderd::model::RenderJob job;
  job.root = dir / "deck.tavpro";
  job.template_id = "data_focus_v1";
  job.lang = "en";
  const int lengths[] = {first_ms, second_ms};
  for (std::uint32_t n : {1u, 2u}) {
    // The job holds paths relative to its root, and the same relative paths decide where the files
    // are written below. The audio name also has to agree with the one timeline() puts into its
    // text.
    tvrl_renderd::model::RenderSlide s;
    s.slide = n;
    s.png = "source/slides_png/slide_00" + std::to_string(n) + ".png";
    s.timeline = "cache/timeline/en/slide_00" + std::to_string(n) + ".json";
    s.audio = "cache/audio/en/slide_00" + std::to_string(n) + ".wav";
    // The tone lasts as long as the timeline says. The second slide is always 0xB0, so the shade
    // is what tells the pictures of two jobs apart.
    const std::pair<fs::path, std::string> files[] = {
        {s.png, tvrl_renderd::testing::solid_png(n == 1 ? shade : 0xB0)},
        {s.timeline, timeline(static_cast<int>(n), lengths[n - 1])},
        {s.audio, tvrl_renderd::testing::tone_wav(static_cast<std::uint32_t>(lengths[n - 1]))},
    };
    for (const auto& [path, bytes] : files) {
      fs::create_directories((job.root / path).parent_path());
      // EXPECT rather than ASSERT, because ASSERT can only be used in a function that returns
      // void.
      EXPECT_TRUE(tvrl_base::write_file_atomic(job.root / path, bytes));
    }
    job.slides.push_back(s);
  }
  const fs::path file = job.root / "cache" / "render_job.json";
  EXPECT_TRUE(tvrl_base::write_file_atomic(file, tvrl_renderd::model::to_pretty(job)));
  return file;
}

// The executable with only the given environment.
tvrl_base::Command clean(Args args, const Args& env) {
  return tavrel::testing::clean_command(TVRL_TAVREL_EXE, std::move(args), env);
}

// HOME decides where the browser leaves its files, so a test that compares a folder's contents
// passes a home outside that folder.
Args render_env(const fs::path& home) {
  return {"PATH=/usr/bin:/bin", "HOME=" + home.string(), "TVRL_CHROME=/usr/bin/chromium",
          "TVRL_FFMPEG=/usr/bin/ffmpeg"};
}

// ffprobe is not named in the render's environment; it is needed by the tests' own look at the
// finished video.
bool helpers_installed() {
  return tavrel::testing::installed({"/usr/bin/chromium", "/usr/bin/ffmpeg", "/usr/bin/ffprobe"});
}

TEST(CliModesEndToEnd, RenderWritesTheVideoAndPrintsTheSummary) {
  ASSERT_TRUE(helpers_installed());
  auto tmp = tvrl_base::TempDir::create("tvrl-cli-render-");
  ASSERT_TRUE(tmp);
  const fs::path job = write_job(tmp->path(), 1000, 500);
  const fs::path video = tmp->path() / "video.mp4";
  auto run = tvrl_base::run(clean({"--render", "--job", job.string(), "--out", video.string(), "--work",
                                   (tmp->path() / "work").string()},
                                  render_env(tmp->path())),
                            tvrl_base::RunOptions{300s});
  ASSERT_TRUE(run.ok()) << run.error().message;
  ASSERT_EQ(run->status.code, 0) << run->err;
  ASSERT_FALSE(run->out.empty());
  // The first newline has to be the last character, so standard output holds exactly one line. The
  // check above rules out empty output, where the subtraction would wrap.
  EXPECT_EQ(run->out.find('\n'), run->out.size() - 1) << run->out;
  // Parsing without exceptions gives a discarded value for bad text, so the checks below fail
  // instead of the test throwing.
  const Json summary = Json::parse(run->out, nullptr, false);
  std::vector<std::string> keys;
  for (const auto& [k, v] : summary.items()) keys.push_back(k);
  EXPECT_EQ(keys, (Args{"frames", "captured", "reused", "resumed", "workers", "frame_hash",
                        "external_requests", "output"}));
  // At 30 fps, 1000 ms and 500 ms make 30 + 15 = 45 frames.
  EXPECT_EQ(summary["frames"], 45);
  // Writing the parsed summary again has to give the same bytes, so the line is compact JSON
  // followed by one newline.
  EXPECT_EQ(tvrl_base::json::compact(summary) + "\n", run->out);
  const auto streams = tavrel::testing::probe_video(video);
  EXPECT_EQ(streams.codecs, (Args{"h264", "aac"}));
  EXPECT_EQ(streams.frames, 45u);
}

TEST(CliModesEndToEnd, SigtermDuringCaptureCancelsAndLeavesNoHelper) {
  // Orphans of the render become ours, so none can hide.
  ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
  ASSERT_TRUE(helpers_installed());
  auto tmp = tvrl_base::TempDir::create("tvrl-cli-cancel-");
  ASSERT_TRUE(tmp);
  // Two slides of 20 s make 1200 frames, enough for the capture to be still under way when the
  // signal comes.
  const fs::path job = write_job(tmp->path(), 20000, 20000);
  const fs::path work = tmp->path() / "work";
  const fs::path err_file = tmp->path() / "stderr.txt";
  // The messages go to a file because nothing reads from the child while the test polls and waits;
  // a pipe could fill up and block it.
  const int err_fd = ::open(err_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  ASSERT_GE(err_fd, 0);
  tvrl_base::Command cmd = clean({"--render", "--job", job.string(), "--out",
                                  (tmp->path() / "video.mp4").string(), "--work", work.string()},
                                 render_env(tmp->path()));
  cmd.err = tvrl_base::Stdio::file(err_fd);
  auto child = tvrl_base::Child::spawn(cmd);
  ::close(err_fd);
  ASSERT_TRUE(child.ok()) << child.error().message;

  // Wait for the first captured frames.
  const auto deadline = std::chrono::steady_clock::now() + 180s;
  // A frame file in the work folder shows that the capture has begun, so the signal falls in the
  // middle of it and not into the start-up.
  while (!fs::exists(work / "frame_000002.jpg") && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(10ms);
  }
  ASSERT_TRUE(fs::exists(work / "frame_000002.jpg"));
  ASSERT_EQ(::kill(child->pid(), SIGTERM), 0);
  auto status = child->wait();
  ASSERT_TRUE(status.ok());
  // The render has to catch the signal and leave with code 1; a process ended by the signal itself
  // would be marked as signaled.
  EXPECT_FALSE(status->signaled);
  EXPECT_EQ(status->code, 1);
  auto err_text = tvrl_base::read_file(err_file);
  const std::string err = err_text ? *err_text : std::string();
  EXPECT_NE(err.find("RENDER_FAILED: render cancelled\n"), std::string::npos) << err;

  std::vector<pid_t> left = tavrel::testing::live_children();
  // Helpers may need a moment to go after their parent, so they get up to 600 x 50 ms, or 30 s,
  // before they count as left over.
  for (int i = 0; i < 600 && !left.empty(); ++i) {
    std::this_thread::sleep_for(50ms);
    left = tavrel::testing::live_children();
  }
  EXPECT_TRUE(left.empty()) << left.size() << " helper processes outlived the render";
  // Those still alive are killed after the verdict, so that they do not run on into the next test.
  for (pid_t pid : left) ::kill(pid, SIGKILL);
}

std::set<std::string> names_in(const fs::path& dir) {
  std::set<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out.insert(e.path().filename().string());
  return out;
}

// Every path below the folder with its bytes, folders marked by "/".
std::set<std::string> tree(const fs::path& root) {
  std::set<std::string> out;
  // The bytes are part of each entry, so comparing two sets shows a changed file as well as one
  // added, removed or renamed.
  for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
    const std::string rel = it->path().lexically_relative(root).string();
    if (it->is_directory()) {
      out.insert(rel + "/");
    } else {
      out.insert(rel + " = " + tavrel::testing::read_text(it->path()));
    }
  }
  return out;
}

// Waits for the render to end, for 600 s at most. The result is handed back unchecked, since some
// tests expect a refusal: ok() tells whether the run itself worked, and the exit code tells how
// the render went.
tvrl_base::Result<tvrl_base::RunResult, tvrl_base::ProcessError> render_once(const fs::path& job,
                                                                             const fs::path& out,
                                                                             const fs::path& work, Args env) {
  return tvrl_base::run(
      clean({"--render", "--job", job.string(), "--out", out.string(), "--work", work.string()},
            std::move(env)),
      tvrl_base::RunOptions{600s});
}

TEST(CliModesEndToEnd, RenderRefusesAWorkFolderOfThePersonsFilesAndTouchesNone) {
  ASSERT_TRUE(helpers_installed());
  auto tmp = tvrl_base::TempDir::create("tvrl-cli-foreign-");
  ASSERT_TRUE(tmp);
  const fs::path job = write_job(tmp->path(), 1000, 500);
  const fs::path work = tmp->path() / "photos";
  fs::create_directories(work / "archive");
  for (int i = 0; i < 200; ++i) {
    ASSERT_TRUE(tvrl_base::write_file_atomic(work / ("IMG_" + std::to_string(i) + ".jpg"), "photo"));
  }
  // One file named like a captured frame must not make the folder pass for a work folder.
  ASSERT_TRUE(tvrl_base::write_file_atomic(work / "frame_000000.jpg", "a photo with a frame's name"));
  ASSERT_TRUE(tvrl_base::write_file_atomic(work / "archive" / "old.txt", "kept"));
  // Without write permission an ordinary user cannot add or remove entries in this folder, while
  // tree() can still read it. The permission is given back at the end so that the temporary folder
  // can be deleted.
  fs::permissions(work / "archive", fs::perms::owner_read | fs::perms::owner_exec);
  const std::set<std::string> before = tree(work);
  const std::set<std::string> beside = names_in(tmp->path());
  // The home is a second temporary folder, so files of the browser cannot change the listing taken
  // of the first.
  auto home = tvrl_base::TempDir::create("tvrl-cli-foreign-home-");
  ASSERT_TRUE(home);
  auto run = render_once(job, tmp->path() / "video.mp4", work, render_env(home->path()));
  ASSERT_TRUE(run.ok()) << run.error().message;
  EXPECT_EQ(run->status.code, 1) << run->out;
  // Only the start of the message is compared, up to the opening quote, because which of the files
  // it names is left open.
  EXPECT_EQ(
      run->err.rfind("RENDER_FAILED: I/O on " + work.string() + ": not a render work folder: it holds \"", 0),
      0u)
      << run->err;
  EXPECT_EQ(tree(work), before);
  // Neither a video nor any other file may appear next to the refused folder.
  EXPECT_EQ(names_in(tmp->path()), beside);
  fs::permissions(work / "archive", fs::perms::owner_all);
}

TEST(CliModesEndToEnd, AnOutputInsideTheWorkFolderIsRefusedAtOnceAndChangesNothing) {
  ASSERT_TRUE(helpers_installed());
  auto tmp = tvrl_base::TempDir::create("tvrl-cli-inside-");
  ASSERT_TRUE(tmp);
  auto home = tvrl_base::TempDir::create("tvrl-cli-inside-home-");
  ASSERT_TRUE(home);
  const fs::path job = write_job(tmp->path(), 1000, 500);
  const fs::path work = tmp->path() / "work";
  // A complete render comes first, so the folder is a real work folder with its record and pieces,
  // and the refusals below can only be about the output.
  auto first = render_once(job, tmp->path() / "video.mp4", work, render_env(home->path()));
  ASSERT_TRUE(first.ok()) << first.error().message;
  ASSERT_EQ(first->status.code, 0) << first->err;
  std::string piece;
  for (const std::string& name : names_in(work)) {
    // The rest of a piece's name is not known here, so one is found by its prefix; with several,
    // the last in name order is used.
    if (name.rfind("piece_", 0) == 0) piece = name;
  }
  ASSERT_NE(piece, "");
  fs::create_directory_symlink(work, tmp->path() / "linked");
  std::map<std::string, std::string> before;
  for (const std::string& name : names_in(work)) before[name] = tavrel::testing::read_text(work / name);

  // The first two outputs exist already and the third would be new. The last two reach the work
  // folder by way of ".." and a link, where comparing the paths as text would not find them inside
  // it; "elsewhere" does not even exist.
  const struct {
    const char* what;
    fs::path out;
  } cases[] = {
      {"the record", work / "renderer.export.json"},
      {"a piece", work / piece},
      {"a new name", work / "video.mp4"},
      {"through ..", tmp->path() / "elsewhere" / ".." / "work" / "renderer.fingerprint"},
      {"through a link", tmp->path() / "linked" / "renderer.export.json"},
  };
  // Refused before any work: neither the browser nor the encoder is started.
  const fs::path started = tmp->path() / "started";
  // Makes a script that notes its name in the `started` file and then becomes the real program
  // with the same arguments. A helper started by mistake would thus work as usual, and only the
  // file would give it away.
  const auto spy = [&](const char* name, const char* real) {
    const fs::path script = tmp->path() / name;
    std::ofstream(script) << "#!/bin/sh\necho " << name << " >> '" << started.string() << "'\nexec " << real
                          << " \"$@\"\n";
    fs::permissions(script, fs::perms::owner_all);
    return script.string();
  };
  const Args refused_env = {"PATH=/usr/bin:/bin", "HOME=" + home->path().string(),
                            "TVRL_CHROME=" + spy("chrome", "/usr/bin/chromium"),
                            "TVRL_FFMPEG=" + spy("ffmpeg", "/usr/bin/ffmpeg")};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto run = render_once(job, c.out, work, refused_env);
    ASSERT_TRUE(run.ok()) << run.error().message;
    EXPECT_EQ(run->status.code, 1) << run->out;
    // The message repeats the output as it was given, with its ".." or link, not the resolved
    // path.
    EXPECT_EQ(run->err.rfind("RENDER_FAILED: the output " + c.out.string() + " is inside the work folder " +
                                 work.string() + "; choose an output outside it\n",
                             0),
              0u)
        << run->err;
    EXPECT_FALSE(fs::exists(started)) << tavrel::testing::read_text(started);
    // Compared after each case, so a change is reported under the output that caused it.
    std::map<std::string, std::string> now;
    for (const std::string& name : names_in(work)) now[name] = tavrel::testing::read_text(work / name);
    EXPECT_TRUE(now == before) << "the work folder changed";
  }
}

TEST(CliModesEndToEnd, AfterTheRenderOnlyItsRecordStaysAndAnotherEncoderEncodesAnew) {
  ASSERT_TRUE(helpers_installed());
  auto tmp = tvrl_base::TempDir::create("tvrl-cli-after-");
  ASSERT_TRUE(tmp);
  auto home = tvrl_base::TempDir::create("tvrl-cli-after-home-");  // the browser's files go there
  ASSERT_TRUE(home);
  const fs::path job = write_job(tmp->path(), 4000, 4000);
  const fs::path work = tmp->path() / "work";
  const fs::path video = tmp->path() / "video.mp4";
  // Listed before the render, so whatever it adds next to the job has to be accounted for by name
  // below.
  std::set<std::string> beside = names_in(tmp->path());
  auto run = render_once(job, video, work, render_env(home->path()));
  ASSERT_TRUE(run.ok()) << run.error().message;
  ASSERT_EQ(run->status.code, 0) << run->err;
  // The frames went before the process ended; nothing was set down beside work.
  beside.insert({"video.mp4", "work"});
  EXPECT_EQ(names_in(tmp->path()), beside);
  // The fingerprint, the record, the join's list and the piece of each slide.
  std::set<std::string> kept;
  // Piece names are reduced to one word, so the pieces of both slides become a single entry. Any
  // other file, such as a frame left behind, would show up as an extra one.
  for (const std::string& name : names_in(work)) kept.insert(name.rfind("piece_", 0) == 0 ? "piece" : name);
  EXPECT_EQ(kept, (std::set<std::string>{"renderer.fingerprint", "renderer.export.json", "renderer.concat",
                                         "piece"}));
  EXPECT_EQ(tavrel::testing::probe_video(video).codecs, (Args{"h264", "aac"}));

  // The same job with another encoder is no copy of the first video.
  Args env = render_env(home->path());
  env.push_back("TVRL_VIDEO_ENCODER=mpeg4");
  // The work folder still holds the fingerprint, record and pieces of the h264 run, and the job
  // and output are the same; the encoder is the only difference that can keep them from being
  // reused.
  auto again = render_once(job, video, work, env);
  ASSERT_TRUE(again.ok()) << again.error().message;
  ASSERT_EQ(again->status.code, 0) << again->err;
  EXPECT_EQ(tavrel::testing::probe_video(video).codecs, (Args{"mpeg4", "aac"}));
  // The second video replaces the first under the same name, so the folder's listing does not
  // change.
  EXPECT_EQ(names_in(tmp->path()), beside);
}

// A render is killed while it joins its pieces, which leaves its temporary video behind; the next
// render has to remove that file. Files with names of the same shape that the render did not make
// have to stay, even when the work folder's record lists them.
TEST(CliModesEndToEnd, AKilledRendersPartialVideoGoesAtTheNextRender) {
  // Orphans of the render become ours, so none can hide.
  ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
  ASSERT_TRUE(helpers_installed());
  auto tmp = tvrl_base::TempDir::create("tvrl-cli-killed-");
  ASSERT_TRUE(tmp);
  const fs::path short_job = write_job(tmp->path() / "short", 1000, 500);
  const fs::path work = tmp->path() / "work";
  const fs::path videos = tmp->path() / "videos";
  fs::create_directories(videos);
  // This name has the same shape as the render's own temporary file, so a cleanup that went by the
  // name alone would delete it.
  ASSERT_TRUE(tvrl_base::write_file_atomic(videos / ".video.mp4.tmp-Mine01", "the person's"));
  const auto partials = [&] {
    std::size_t n = 0;
    for (const std::string& name : names_in(videos)) n += name.rfind(".video.mp4.tmp-", 0) == 0 ? 1 : 0;
    // The person's file has to exist before the first call, or the unsigned subtraction would
    // wrap.
    return n - 1;  // the person's file is not one
  };
  // The temporary MP4 exists from the join of the pieces on: the join is held
  // there (its gate never opens) until the kill.
  const fs::path held = tmp->path() / "held-ffmpeg";
  ASSERT_TRUE(tavrel::testing::write_join_held_ffmpeg(held, tmp->path() / "join.gate"));
  Args env = render_env(tmp->path());
  // The entry is replaced rather than a second one added, so the name stands in the environment
  // only once.
  for (std::string& e : env) {
    if (e.rfind("TVRL_FFMPEG=", 0) == 0) e = "TVRL_FFMPEG=" + held.string();
  }
  auto child = tvrl_base::Child::spawn(clean({"--render", "--job", short_job.string(), "--out",
                                              (videos / "video.mp4").string(), "--work", work.string()},
                                             env));
  ASSERT_TRUE(child.ok()) << child.error().message;
  const auto deadline = std::chrono::steady_clock::now() + 180s;
  while (partials() == 0 && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(10ms);
  ASSERT_EQ(partials(), 1u);
  // SIGKILL cannot be caught, so the render gets no chance to remove its temporary file.
  ASSERT_EQ(::kill(child->pid(), SIGKILL), 0);
  (void)child->wait();
  // The helpers are not killed along with the render. All of them have to be gone before the next
  // one starts, so that none still writes to the folders it uses.
  std::vector<pid_t> left = tavrel::testing::live_children();
  for (int i = 0; i < 600 && !left.empty(); ++i) {
    std::this_thread::sleep_for(50ms);
    left = tavrel::testing::live_children();
  }
  for (pid_t pid : left) ::kill(pid, SIGKILL);
  // The partial video has to outlast the kill, or the next render would have nothing to remove and
  // the test would prove nothing.
  ASSERT_EQ(partials(), 1u);

  // Files of the temporary shape elsewhere, named in the work folder's record
  // (as a folder received from someone may name them): they stay.
  const fs::path other = tmp->path() / "other";
  // One planted file begins like an MP4 and the other is empty, so neither kind of content may
  // lead to its removal. The length is given for the first four bytes because a plain C string
  // would end at the first zero.
  const std::pair<fs::path, std::string> planted[] = {
      {other / ".holiday.mp4.tmp-Vd1Vd1",
       (std::string("\0\0\0\x18", 4) + "ftypisom") + std::string(900, 'v')},
      {other / ".notes.txt.tmp-Em0000", ""},
  };
  // The lines already in the record are kept, so the next render still learns of its own leftover.
  std::string lines = tavrel::testing::read_text(work / "renderer.leftovers");
  for (const auto& [file, bytes] : planted) {
    fs::create_directories(file.parent_path());
    ASSERT_TRUE(tvrl_base::write_file_atomic(file, bytes));
    // Each file is listed twice, directly and through "videos/..", so that a path whose text
    // starts with the output's folder is tried too.
    lines += file.string() + "\n" + (videos / ".." / "other" / file.filename()).string() + "\n";
  }
  ASSERT_TRUE(tvrl_base::write_file_atomic(work / "renderer.leftovers", lines));

  // This run has the same work folder and output but the real ffmpeg, so the join can finish.
  auto run = render_once(short_job, videos / "video.mp4", work, render_env(tmp->path()));
  ASSERT_TRUE(run.ok()) << run.error().message;
  ASSERT_EQ(run->status.code, 0) << run->err;
  EXPECT_EQ(names_in(videos), (std::set<std::string>{"video.mp4", ".video.mp4.tmp-Mine01"}));
  EXPECT_EQ(tavrel::testing::read_text(videos / ".video.mp4.tmp-Mine01"), "the person's");
  for (const auto& [file, bytes] : planted) {
    EXPECT_TRUE(fs::exists(file)) << file;
    EXPECT_EQ(tavrel::testing::read_text(file), bytes) << file;
  }
}

// The render without --work, in a temporary folder of its own (TMPDIR).
tvrl_base::Result<tvrl_base::RunResult, tvrl_base::ProcessError> render_default(const fs::path& job,
                                                                                const fs::path& out,
                                                                                const fs::path& tmpdir) {
  // The browser's home and the temporary folder are the same place, so all that such a render
  // leaves besides its video stays below `tmpdir`.
  Args env = render_env(tmpdir);
  env.push_back("TMPDIR=" + tmpdir.string());
  return tvrl_base::run(clean({"--render", "--job", job.string(), "--out", out.string()}, std::move(env)),
                        tvrl_base::RunOptions{600s});
}

TEST(CliModesEndToEnd, TwoRendersAtOnceWithoutAWorkFolderEachMakeTheirOwnVideo) {
  ASSERT_TRUE(helpers_installed());
  auto tmp = tvrl_base::TempDir::create("tvrl-cli-parallel-");
  ASSERT_TRUE(tmp);
  // The jobs differ in shade and length: 90 + 60 = 150 frames against 75 + 45 = 120. Frames mixed
  // up between them would show in the hash, and often in the count.
  const fs::path jobs[] = {write_job(tmp->path() / "dark", 3000, 2000, 0x20),
                           write_job(tmp->path() / "light", 2500, 1500, 0xE0)};
  // The parallel pair gets a temporary folder of its own, so it cannot profit from what the single
  // renders left behind.
  const fs::path alone_tmp = tmp->path() / "alone";
  const fs::path shared_tmp = tmp->path() / "shared";
  fs::create_directories(alone_tmp);
  fs::create_directories(shared_tmp);

  // Each made alone, one after the other, sharing the default work folder.
  std::vector<Json> alone;
  for (int i = 0; i < 2; ++i) {
    auto run = render_default(jobs[i], tmp->path() / ("alone_" + std::to_string(i) + ".mp4"), alone_tmp);
    ASSERT_TRUE(run.ok()) << run.error().message;
    ASSERT_EQ(run->status.code, 0) << run->err;
    alone.push_back(Json::parse(run->out, nullptr, false));
  }
  // If the two hashes were equal, the comparison at the end could not tell one job's frames from
  // the other's.
  ASSERT_NE(alone[0]["frame_hash"], alone[1]["frame_hash"]);

  // Both at once, the same default folder again.
  const fs::path outs[] = {tmp->path() / "both_0.mp4", tmp->path() / "both_1.mp4"};
  // The async policy forces a thread for each render. The default policy may put the work off
  // until get(), which would run them one after the other.
  auto first = std::async(std::launch::async, [&] { return render_default(jobs[0], outs[0], shared_tmp); });
  auto second = std::async(std::launch::async, [&] { return render_default(jobs[1], outs[1], shared_tmp); });
  auto runs = std::make_pair(first.get(), second.get());
  for (int i = 0; i < 2; ++i) {
    SCOPED_TRACE("render " + std::to_string(i));
    auto& run = i == 0 ? runs.first : runs.second;
    ASSERT_TRUE(run.ok()) << run.error().message;
    ASSERT_EQ(run->status.code, 0) << run->err;
    const Json summary = Json::parse(run->out, nullptr, false);
    // The renders made alone are the measure: running at the same time must change neither the
    // number of frames nor their content.
    EXPECT_EQ(summary["frames"], alone[i]["frames"]);
    EXPECT_EQ(summary["frame_hash"], alone[i]["frame_hash"]) << "the video holds another job's frames";
    const auto streams = tavrel::testing::probe_video(outs[i]);
    EXPECT_EQ(streams.codecs, (Args{"h264", "aac"}));
    EXPECT_EQ(streams.frames, alone[i]["frames"].get<std::uint64_t>());
  }
}

TEST(CliModesEndToEnd, ProbePassesWithEveryHelperFound) {
  ASSERT_TRUE(helpers_installed());
  ASSERT_TRUE(fs::is_regular_file("/usr/bin/soffice"));
  // Has to live until the probe has ended, because TVRL_MODELS below points to its models folder.
  const tavrel::synthesize::testing::SpeechEnv
      speech;  // the models folder of the stand-in voices, and the stand-in core
  auto tmp = tvrl_base::TempDir::create("tvrl-cli-probe-");
  ASSERT_TRUE(tmp);
  const fs::path work = tmp->path() / "work";
  // Each helper is named by its own variable, so the outcome does not hang on the probe's search
  // for them.
  const Args env = {
      "PATH=/usr/bin:/bin",
      "HOME=" + tmp->path().string(),
      "TVRL_SOFFICE=/usr/bin/soffice",
      "TVRL_CHROME=/usr/bin/chromium",
      "TVRL_FFMPEG=/usr/bin/ffmpeg",
      "TVRL_FONTS_DIR=/usr/share/fonts/opentype/noto",
      "TVRL_LLAMA_SERVER=" + tavrel::translate::testing::standin_llama_server().string(),
      "TVRL_VOICEVOX_LIBS=" + tvrl_voicevox::testing::core_dir().string(),
      "TVRL_MODELS=" + speech.models().string(),
  };
  auto run = tvrl_base::run(clean({"--probe", "--work", work.string()}, env), tvrl_base::RunOptions{600s});
  ASSERT_TRUE(run.ok()) << run.error().message;
  const Json report = Json::parse(run->out, nullptr, false);
  ASSERT_TRUE(report.is_object()) << run->out << run->err;
  for (const auto& check : report["checks"]) {
    // The trace and the dump name the check that failed, since the final `ok` alone would not tell
    // which it was.
    SCOPED_TRACE(check.value("name", ""));
    EXPECT_EQ(check["ok"], true) << check.dump();
  }
  // The loop accepts whatever checks are present, even none, so the count is what notices a
  // missing one.
  EXPECT_EQ(report["checks"].size(), 6u);
  EXPECT_EQ(report["ok"], true);
  EXPECT_EQ(run->status.code, 0) << run->err;
  auto stored = tvrl_base::read_file(work / "probe-report.json");
  ASSERT_TRUE(stored);
  // The stored report and the printed one have to be the same text, apart from the newline that
  // ends the output.
  EXPECT_EQ(*stored + "\n", run->out);
}

}  // namespace
}  // namespace tavrel
