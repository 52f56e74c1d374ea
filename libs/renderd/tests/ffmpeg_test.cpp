/*
 * Checks the command lines given to ffmpeg and how its processes are started, fed, finished and
 * reported on. The argument builders are compared as whole lists; the process tests run shell
 * scripts that log their arguments and pid and then play out one kind of success or failure. An
 * encoder is started, takes frames if it makes a piece, and is finished once, which collects its
 * exit and its standard error into one result. The choice of encoder is cached for each
 * executable, so the scripts get a new path each time, and an environment variable can override
 * that choice for the whole process.
 */
#include "tvrl_renderd/ffmpeg.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>

#include "tvrl_base/fs.hpp"
#include "tvrl_renderd/piece_feed.hpp"

namespace tvrl_renderd::ffmpeg {
namespace {

namespace fs = std::filesystem;

// Gone, or a zombie its parent has not reaped yet.
bool exited(pid_t pid) {
  // In this file the state letter follows the command name, which is in parentheses, so ") Z "
  // finds a zombie. A file that cannot be read means that the process is gone.
  auto stat = tvrl_base::read_file("/proc/" + std::to_string(pid) + "/stat");
  return !stat || stat->find(") Z ") != std::string::npos;
}

// The pid a fake wrote to `file` once it is not `other`; -1 when none came within the deadline.
pid_t written_pid(const fs::path& file, pid_t other) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (std::chrono::steady_clock::now() < deadline) {
    auto text = tvrl_base::read_file(file);
    // The script empties the file and then writes it, so a read may find nothing yet. The closing
    // newline shows that the pid is there in full.
    if (text && !text->empty() && text->back() == '\n') {
      const pid_t pid = std::stoi(*text);
      // All scripts of a test write to the same file; the caller passes the pid of an earlier one
      // so that its leftover is not taken for the new one.
      if (pid != other) return pid;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return -1;
}

// Accepts a zombie as well, since a child that has ended stays one until its parent waits for it.
bool eventually_exited(pid_t pid) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (!exited(pid)) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

// The cut is counted in samples: 90 frames at 30 fps are 3 s, times 48000 is 144000; 45 frames at
// 60 fps are 0.75 s, or 36000. The delay is in milliseconds, given once for each of two channels.
// Silence is added without end first, so a short recording still fills its slide. The largest
// inputs give 4294967295 * 1600 = 6871947672000, which needs 64-bit arithmetic.
TEST(AudioFilter, PlacesEachSlideAtItsLeadInAndCutsItToLength) {
  const struct {
    std::uint32_t fps;
    std::vector<EncoderInput> inputs;
    const char* graph;
  } cases[] = {
      {30,
       {{"a.wav", 500, 90}, {"b.wav", 0, 60}},
       "[1:a]aresample=48000,adelay=500|500,apad,atrim=end_sample=144000,asetpts=PTS-STARTPTS[a0];"
       "[2:a]aresample=48000,adelay=0|0,apad,atrim=end_sample=96000,asetpts=PTS-STARTPTS[a1];"
       "[a0][a1]concat=n=2:v=0:a=1[aout]"},
      {60,
       {{"a.wav", 0, 45}},
       "[1:a]aresample=48000,adelay=0|0,apad,atrim=end_sample=36000,asetpts=PTS-STARTPTS[a0];"
       "[a0]concat=n=1:v=0:a=1[aout]"},
      {30,
       {{"a.wav", 4294967295u, 4294967295u}},
       "[1:a]aresample=48000,adelay=4294967295|4294967295,apad,atrim=end_sample=6871947672000,"
       "asetpts=PTS-STARTPTS[a0];[a0]concat=n=1:v=0:a=1[aout]"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.graph);
    EXPECT_EQ(audio_filter(c.inputs, c.fps), c.graph);
  }
}

TEST(SoundtrackAndJoinArgs, MatchTheirCommandLines) {
  const std::vector<EncoderInput> inputs = {{"/p/a.wav", 300, 30}, {"/p/b.wav", 0, 60}};
  // The third argument is the number of the first audio input. Left out, it is 1, which leaves
  // input 0 to something else; the soundtrack run has nothing but audio files, so it counts from
  // 0.
  const std::string graph = audio_filter(inputs, 30, 0);
  EXPECT_EQ(graph.rfind("[0:a]aresample", 0), 0u) << graph;
  EXPECT_NE(graph.find(";[1:a]aresample"), std::string::npos) << graph;
  const std::vector<std::string> soundtrack = {
      "-y",     "-hide_banner", "-loglevel", "error",   "-nostats", "-progress",
      "pipe:1", "-i",           "/p/a.wav",  "-i",      "/p/b.wav", "-filter_complex",
      graph,    "-map",         "[aout]",    "-c:a",    "aac",      "-b:a",
      "160k",   "-f",           "mp4",       "/w/sound"};
  EXPECT_EQ(soundtrack_args(30, inputs, "/w/sound"), soundtrack);
  // The join copies both streams and encodes nothing: the list of pieces is input 0 and gives the
  // picture, the finished soundtrack is input 1 and gives the sound.
  const std::vector<std::string> join = {"-y",       "-hide_banner", "-loglevel",  "error",
                                         "-nostats", "-progress",    "pipe:1",     "-f",
                                         "concat",   "-i",           "/w/list",    "-i",
                                         "/w/sound", "-map",         "0:v:0",      "-map",
                                         "1:a:0",    "-c",           "copy",       "-max_interleave_delta",
                                         "0",        "-movflags",    "+faststart", "-f",
                                         "mp4",      "/out/v.mp4"};
  EXPECT_EQ(join_args("/w/list", "/w/sound", "/out/v.mp4"), join);
}

// Fake ffmpeg programs: shell scripts that log each call and act by a body.
struct FakeFixture : ::testing::Test {
  tvrl_base::TempDir dir = std::move(*tvrl_base::TempDir::create("renderd-ffmpeg-"));
  // Gives each script a path of its own, so an encoder remembered for one script cannot answer for
  // the next.
  int serial = 0;

  // Clears the override after tests that leave it set, or return early on a failed ASSERT;
  // otherwise later probes would be skipped.
  void TearDown() override { ::unsetenv("TVRL_VIDEO_ENCODER"); }

  // Before the body runs, the script appends its arguments to the log as one line and overwrites
  // the pid file with its own pid. The log thus counts calls over the whole test, while the pid
  // file shows the latest script. A body that uses exec keeps that pid.
  fs::path fake(const std::string& body) {
    const fs::path script = dir.path() / ("ffmpeg-" + std::to_string(serial++));
    std::ofstream out(script);
    out << "#!/bin/sh\necho \"$*\" >> '" << log().string() << "'\necho $$ > '"
        << (dir.path() / "pid").string() << "'\n"
        << body << "\n";
    // Flushes the script and lets go of it before it is executed; a file still open for writing
    // may be refused.
    out.close();
    fs::permissions(script, fs::perms::owner_all);
    return script;
  }
  fs::path log() const { return dir.path() / "calls"; }
  // Gives an empty list when no script has run yet, because the log does not exist then.
  std::vector<std::string> calls() const {
    std::vector<std::string> out;
    std::ifstream in(log());
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
  }
};

TEST_F(FakeFixture, TheProbeRunsOncePerExecutable) {
  const fs::path ok = fake("exit 0");
  EXPECT_EQ(*select_encoder(ok), "libx264");
  EXPECT_EQ(*select_encoder(ok), "libx264");
  // The same file by a path with an extra "." in it. It must hit the remembered result, so the
  // cache cannot go by the raw spelling of the path.
  EXPECT_EQ(*select_encoder(ok.parent_path() / "." / ok.filename()), "libx264");
  ASSERT_EQ(calls().size(), 1u);
  // The probe is a real encode of three small generated frames with the output thrown away, which
  // tests that the encoder works and not merely that ffmpeg lists it.
  EXPECT_EQ(
      calls()[0],
      "-hide_banner -loglevel error -f lavfi -i color=c=black:s=320x240:r=30:d=0.2 -frames:v 3 -c:v libx264 "
      "-pix_fmt yuv420p -f null -");
}

TEST_F(FakeFixture, FailedProbesNameTheirReasonAndAreNotRemembered) {
  // The reason is the last line of standard error with the spaces around it trimmed, so "first"
  // does not appear. An encoder that fails without a word is reported as just "failed".
  const struct {
    std::string body;
    const char* text;
  } cases[] = {
      {"exit 1", "ffmpeg failed: no H.264 encoder works on this machine (libx264: failed)"},
      {"echo first >&2; echo '  Unknown encoder libx264  ' >&2; exit 1",
       "ffmpeg failed: no H.264 encoder works on this machine (libx264: Unknown encoder libx264)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    const fs::path bad = fake(c.body);
    const std::size_t before = calls().size();
    for (int i = 0; i < 2; ++i) {
      auto r = select_encoder(bad);
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error().display(), c.text);
    }
    // Two failed selections ran the probe twice. A failure is not cached, so an ffmpeg that is
    // repaired later is found without a restart.
    EXPECT_EQ(calls().size(), before + 2);
  }
  // A program that cannot be spawned is reported in the same frame as a failed probe, with the
  // system's reason.
  auto missing = select_encoder(dir.path() / "no-ffmpeg");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(
      missing.error().display(),
      "ffmpeg failed: no H.264 encoder works on this machine (libx264: spawn: No such file or directory (os "
      "error 2))");
}

TEST_F(FakeFixture, TheEncoderVariableSkipsTheProbeAndIsNotCached) {
  const fs::path ok = fake("exit 0");
  ::setenv("TVRL_VIDEO_ENCODER", "h264_custom", 1);
  // The variable's value is taken without a trial, as this made-up encoder name shows.
  EXPECT_EQ(*select_encoder(ok), "h264_custom");
  auto encoder = Ffmpeg::start_piece(30, {16, 16}, "rel/out.mp4", ok);
  ASSERT_TRUE(encoder.ok()) << encoder.error().display();
  ASSERT_TRUE(encoder->finish().ok());
  auto sound = Ffmpeg::start_soundtrack(30, {{"a.wav", 0, 30}}, "rel/sound", ok);
  ASSERT_TRUE(sound.ok()) << sound.error().display();
  ASSERT_TRUE(sound->finish().ok());
  ASSERT_EQ(calls().size(), 2u);  // the encodes only
  const std::string call = calls()[0];
  EXPECT_NE(call.find("-c:v h264_custom"), std::string::npos) << call;
  // Paths handed to ffmpeg are absolute.
  EXPECT_NE(call.find("-f mp4 " + (fs::current_path() / "rel/out.mp4").string()), std::string::npos) << call;
  // A relative input is resolved against the current folder, just like the output, so the command
  // does not depend on where ffmpeg runs.
  EXPECT_NE(calls()[1].find("-i " + (fs::current_path() / "a.wav").string()), std::string::npos)
      << calls()[1];
  ::unsetenv("TVRL_VIDEO_ENCODER");
  EXPECT_EQ(*select_encoder(ok), "libx264");
  // The third call is the probe. Had the variable's value been cached for this executable,
  // "h264_custom" would have come back and no call would have been logged.
  EXPECT_EQ(calls().size(), 3u);
}

TEST_F(FakeFixture, FinishReportsTheEncodersStandardError) {
  const struct {
    std::string body;
    const char* text;  // nullptr: success
  } cases[] = {
      {"cat > /dev/null; exit 0", nullptr},
      {"cat > /dev/null; exit 1", "ffmpeg failed: unknown encoder error"},
      {"cat > /dev/null; printf '\\n  pipe:0: Invalid data\\nsecond line \\n' >&2; exit 1",
       "ffmpeg failed: pipe:0: Invalid data\nsecond line"},
      // More standard error than a pipe holds, written before any input is read.
      {"head -c 200000 /dev/zero | tr '\\0' x >&2; cat > /dev/null; exit 3", ""},
  };
  ::setenv("TVRL_VIDEO_ENCODER", "libx264", 1);
  // Each round also checks what is left after finish: the process and its input are gone, whether
  // the encode succeeded or not.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    auto encoder = Ffmpeg::start_piece(30, {16, 16}, "out.mp4", fake(c.body));
    ASSERT_TRUE(encoder.ok()) << encoder.error().display();
    // A frame of 100000 bytes is more than a pipe usually holds, so the write ends only while the
    // script reads. In the last case the script first writes 200000 bytes of errors; unless those
    // are drained meanwhile, both sides would wait for each other.
    ASSERT_TRUE(encoder->write_frame(std::string(100000, 'j')).ok());
    auto done = encoder->finish();
    if (c.text == nullptr) {
      EXPECT_TRUE(done.ok()) << done.error().display();
    } else if (std::string(c.text).empty()) {
      ASSERT_FALSE(done.ok());
      // All 200000 bytes come back, so a long message is neither cut nor lost.
      EXPECT_EQ(done.error().display(), "ffmpeg failed: " + std::string(200000, 'x'));
    } else {
      ASSERT_FALSE(done.ok());
      EXPECT_EQ(done.error().display(), c.text);
    }
    // Finish works once. A second call gives an error of its own and does not repeat the first
    // result.
    auto again = encoder->finish();
    ASSERT_FALSE(again.ok());
    EXPECT_EQ(again.error().display(), "ffmpeg failed: process missing");
    auto late = encoder->write_frame("x");
    ASSERT_FALSE(late.ok());
    EXPECT_EQ(late.error().display(), "ffmpeg failed: stdin closed");
  }
}

// An encoder killed from outside (a person, the system's memory killer) says
// so with its signal, whichever ffmpeg the renderer ran, the probe included.
TEST_F(FakeFixture, AnEncoderKilledFromOutsideSaysItWasStopped) {
  ::setenv("TVRL_VIDEO_ENCODER", "libx264", 1);
  // The three ways to start an encoder differ in their arguments, so each is wrapped in a function
  // of the executable and the same cases run over all of them.
  const struct {
    const char* kind;
    std::function<Result<Ffmpeg, RenderError>(const fs::path&)> start;
  } kinds[] = {
      {"piece",
       [](const fs::path& exe) {
         return Ffmpeg::start_piece(30, {16, 16}, "out.mp4", exe);
       }},
      {"soundtrack",
       [](const fs::path& exe) {
         return Ffmpeg::start_soundtrack(30, {{"a.wav", 0, 30}}, "sound", exe);
       }},
      {"join", [](const fs::path& exe) { return Ffmpeg::start_join("list", "sound", "out.mp4", exe); }},
  };
  const struct {
    const char* body;
    const char* text;
  } cases[] = {
      {"kill -9 $$", "ffmpeg failed: the encoder was stopped by signal 9 (SIGKILL)"},
      {"echo 'frame=  12' >&2; kill -TERM $$",
       "ffmpeg failed: the encoder was stopped by signal 15 (SIGTERM): frame=  12"},
  };
  for (const auto& k : kinds) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(k.kind) + ": " + c.body);
      // The script reads its input to the end before it kills itself, so a piece's encoder is
      // still there until finish closes the input.
      auto encoder = k.start(fake(std::string("cat > /dev/null; ") + c.body));
      ASSERT_TRUE(encoder.ok()) << encoder.error().display();
      auto done = encoder->finish();
      ASSERT_FALSE(done.ok());
      // The signal is named by number and name. What the encoder had said before it died follows
      // after a colon, and without such words there is no colon.
      EXPECT_EQ(done.error().display(), c.text);
    }
  }
  ::unsetenv("TVRL_VIDEO_ENCODER");
  // Needs the variable unset, as done above, or the probe would not run. The reason is shorter
  // here because the frame around it already names the encoder.
  auto probe = select_encoder(fake("kill -9 $$"));
  ASSERT_FALSE(probe.ok());
  EXPECT_EQ(probe.error().display(),
            "ffmpeg failed: no H.264 encoder works on this machine (libx264: stopped by signal 9 (SIGKILL))");
}

// What ffmpeg said is kept after a successful exit too, for the check of its output.
TEST_F(FakeFixture, StandardErrorIsKeptAfterASuccessfulExit) {
  auto join = Ffmpeg::start_join(
      "list", "sound", "out.mp4",
      fake("echo '  [mp4 @ 0x55] Starting second pass: moving the moov atom ' >&2; exit 0"));
  ASSERT_TRUE(join.ok()) << join.error().display();
  ASSERT_TRUE(join->finish().ok());
  // Still available after finish has consumed the process, and trimmed at both ends.
  EXPECT_EQ(join->standard_error(), "[mp4 @ 0x55] Starting second pass: moving the moov atom");
}

// Every encoder that says its disk or quota is full has failed, at its output,
// with its words, also when it went on to exit 0 (a trailer it could not
// write); its words are those of the C locale it runs in. Killed, it says so.
TEST_F(FakeFixture, AnEncoderThatSaysItsDiskIsFullFailsAtItsOutput) {
  ::setenv("TVRL_VIDEO_ENCODER", "libx264", 1);
  // An error about a full disk names this file, because the output is what could not be written;
  // other failures keep the plain ffmpeg frame without a path.
  const fs::path out = dir.path() / "out.mp4";
  const struct {
    const char* kind;
    std::function<Result<Ffmpeg, RenderError>(const fs::path&)> start;
  } kinds[] = {
      {"piece",
       [&](const fs::path& exe) {
         return Ffmpeg::start_piece(30, {16, 16}, out, exe);
       }},
      {"soundtrack",
       [&](const fs::path& exe) {
         return Ffmpeg::start_soundtrack(30, {{"a.wav", 0, 30}}, out, exe);
       }},
      {"join", [&](const fs::path& exe) { return Ffmpeg::start_join("list", "sound", out, exe); }},
  };
  // A full disk outranks the exit status: the first case exits with 0 and must still fail. A
  // signal outranks the words: the killed encoder says the disk is full and is still reported as
  // stopped, with disk_full() false. The header case prints its words only if LC_ALL is C, so in
  // any other locale its text would not match.
  const struct {
    const char* name;
    const char* body;
    bool full;
    std::string text;
  } cases[] = {
      {"its trailer, then exit 0",
       "echo '[out#0/mp4 @ 0x55] Error writing trailer: No space left on device' >&2; exit 0", true,
       "I/O on " + out.string() +
           ": ffmpeg failed: [out#0/mp4 @ 0x55] Error writing trailer: No space left on device"},
      {"its header, in the C locale",
       "[ \"$LC_ALL\" = C ] && echo 'Could not write header for output file #0 (incorrect codec parameters "
       "?): No "
       "space left on device' >&2; exit 1",
       true,
       "I/O on " + out.string() +
           ": ffmpeg failed: Could not write header for output file #0 (incorrect codec parameters ?): No "
           "space left "
           "on device"},
      {"a used-up quota", "echo 'av_interleaved_write_frame(): Disk quota exceeded' >&2; exit 1", true,
       "I/O on " + out.string() + ": ffmpeg failed: av_interleaved_write_frame(): Disk quota exceeded"},
      {"killed after saying so", "echo 'Error writing trailer: No space left on device' >&2; kill -9 $$",
       false,
       "ffmpeg failed: the encoder was stopped by signal 9 (SIGKILL): Error writing trailer: No space left "
       "on device"},
      {"another failure", "echo 'Conversion failed!' >&2; exit 1", false,
       "ffmpeg failed: Conversion failed!"},
  };
  for (const auto& k : kinds) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(k.kind) + ": " + c.name);
      auto encoder = k.start(fake(std::string("cat > /dev/null; ") + c.body));
      ASSERT_TRUE(encoder.ok()) << encoder.error().display();
      auto done = encoder->finish();
      ASSERT_FALSE(done.ok());
      // The flag is checked apart from the text, since the words about a full disk also appear in
      // the killed case, where the flag must be false.
      EXPECT_EQ(done.error().disk_full(), c.full);
      EXPECT_EQ(done.error().display(), c.text);
    }
  }
  ::unsetenv("TVRL_VIDEO_ENCODER");
}

TEST_F(FakeFixture, FramesAfterADeadEncoderAndUnreadableFrames) {
  ::setenv("TVRL_VIDEO_ENCODER", "libx264", 1);
  auto encoder = Ffmpeg::start_piece(30, {16, 16}, "out.mp4", fake("exit 0"));
  ASSERT_TRUE(encoder.ok());
  // No script has run before, so -1 lets the first pid written be accepted.
  const pid_t dead = written_pid(dir.path() / "pid", -1);
  ASSERT_GT(dead, 0);
  // Waits for the end of the process first; while it lives, it could hold the reading end of the
  // pipe open and the frames would be taken.
  ASSERT_TRUE(eventually_exited(dead));
  Result<void, RenderError> wrote;
  // Starts from a result that is ok and stops at the first error. The bound of 100 frames keeps a
  // writer that does not notice the dead encoder from looping on.
  for (int i = 0; i < 100 && wrote.ok(); ++i) wrote = encoder->write_frame(std::string(65536, 'j'));
  ASSERT_FALSE(wrote.ok());
  // Just the start is compared, so further detail may follow the system's text. That a result
  // arrives at all means the broken pipe did not end the test process by a signal.
  EXPECT_EQ(wrote.error().display().rfind("ffmpeg failed: frame pipe: Broken pipe", 0), 0u)
      << wrote.error().display();

  auto running = Ffmpeg::start_piece(30, {16, 16}, "out.mp4", fake("exec sleep 30"));
  ASSERT_TRUE(running.ok());
  PieceFeed feed(30, "out.mp4", fake("exit 0"));
  auto unreadable = feed.add_file(dir.path() / "frame_000000.jpg");
  ASSERT_FALSE(unreadable.ok());
  // A frame that cannot be read is an I/O error that names the frame, not a failure of ffmpeg.
  EXPECT_TRUE(unreadable.error().is<error::Io>());
  EXPECT_EQ(unreadable.error().display(), "I/O on " + (dir.path() / "frame_000000.jpg").string() +
                                              ": No such file or directory (os error 2)");
  // Abandoning a running encoder leaves no process behind.
  const pid_t pid = written_pid(dir.path() / "pid", dead);
  ASSERT_GT(pid, 0);
  EXPECT_EQ(::kill(pid, 0), 0);
  { Ffmpeg gone = std::move(*running); }
  // A zombie would still answer signal 0, so this passes only if the drop both killed the process
  // and waited for it.
  EXPECT_NE(::kill(pid, 0), 0);
}

// The piece reads raw limited-range pictures of the frames' size, every
// colour tag set; the fallback encoder keeps its closed GOP; key frames
// inside the piece are forced by frame number. The identity holds the same
// arguments, so a piece made from another input format is made again.
TEST_F(FakeFixture, PieceArgsReadRawPicturesAndMakeTheIdentity) {
  // The size and the rate have to be stated because raw pictures carry no header. These options
  // come before "-i" since ffmpeg applies options to the file that follows them.
  const std::vector<std::string> input = {"-y",           "-hide_banner",
                                          "-loglevel",    "error",
                                          "-nostats",     "-progress",
                                          "pipe:1",       "-f",
                                          "rawvideo",     "-pixel_format",
                                          "yuv420p",      "-video_size",
                                          "1920x1080",    "-framerate",
                                          "30",           "-color_range",
                                          "tv",           "-colorspace",
                                          "bt470bg",      "-color_primaries",
                                          "bt709",        "-color_trc",
                                          "iec61966-2-1", "-chroma_sample_location",
                                          "center",       "-i",
                                          "pipe:0",       "-map",
                                          "0:v:0",        "-c:v"};
  // Both timescales equal the frame rate, so at 30 fps one frame lasts exactly one tick and piece
  // lengths stay whole numbers.
  const std::vector<std::string> tail = {
      "-flags",           "+cgop", "-pix_fmt", "yuv420p", "-an",         "-video_track_timescale", "30",
      "-movie_timescale", "30",    "-f",       "mp4",     "/w/piece.mp4"};
  // The expression is a sum of comparisons, which is non-zero at each listed frame: with 9 and 23
  // it holds at frames 9 and 23. Without key frames the option is left out altogether.
  const struct {
    const char* encoder;
    std::vector<std::uint32_t> key_frames;
    std::vector<std::string> options;
  } cases[] = {
      {"libx264",
       {},
       {"-preset", "superfast", "-tune", "stillimage", "-crf", "18", "-maxrate", "8M", "-bufsize", "16M",
        "-threads", "4", "-forced-idr", "1"}},
      {"libx264",
       {9, 23},
       {"-preset", "superfast", "-tune", "stillimage", "-crf", "18", "-maxrate", "8M", "-bufsize", "16M",
        "-threads", "4", "-forced-idr", "1", "-force_key_frames", "expr:eq(n,9)+eq(n,23)"}},
      {"mpeg4", {}, {"-b:v", "8M", "-sc_threshold", "1000000000"}},
      {"mpeg4", {15}, {"-b:v", "8M", "-sc_threshold", "1000000000", "-force_key_frames", "expr:eq(n,15)"}},
  };
  const fs::path ok = fake("exit 0");
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.encoder) + " with " + std::to_string(c.key_frames.size()) + " key frames");
    std::vector<std::string> want = input;
    want.emplace_back(c.encoder);
    want.insert(want.end(), c.options.begin(), c.options.end());
    want.insert(want.end(), tail.begin(), tail.end());
    EXPECT_EQ(piece_args(30, "1920x1080", "/w/piece.mp4", c.encoder, c.key_frames), want);

    ::setenv("TVRL_VIDEO_ENCODER", c.encoder, 1);
    // The identity is the executable's path and then the arguments, one to a line. The words
    // "size" and "output" stand in for the real values, and the key frames are left out, so
    // neither the picture size, the target file nor the forced key frames change it. A different
    // encoder, rate or option does.
    auto identity = piece_identity(30, ok);
    ASSERT_TRUE(identity.ok());
    std::string expected = ok.string();
    for (const std::string& a : piece_args(30, "size", "output", c.encoder)) expected += "\n" + a;
    EXPECT_EQ(*identity, expected);
    EXPECT_NE(identity->find("\n-f\nrawvideo\n-pixel_format\nyuv420p\n-video_size\nsize\n"),
              std::string::npos);
  }
}

TEST(Executable, HintThenVariableThenFixedPaths) {
  // The hint wins and is not checked for existence, so a wrong path fails when it is first run.
  EXPECT_EQ(*Ffmpeg::executable(fs::path("/no/ffmpeg")), fs::path("/no/ffmpeg"));
  ::setenv("TVRL_FFMPEG", "/opt/x/ffmpeg", 1);
  EXPECT_EQ(*Ffmpeg::executable(std::nullopt), fs::path("/opt/x/ffmpeg"));
  ::unsetenv("TVRL_FFMPEG");
  // Runs only where ffmpeg is installed at this path; elsewhere the fixed path and the real probe
  // go unchecked.
  if (fs::is_regular_file("/usr/bin/ffmpeg")) {
    EXPECT_EQ(*Ffmpeg::executable(std::nullopt), fs::path("/usr/bin/ffmpeg"));
    // Debian's ffmpeg passes the probe with libx264.
    auto encoder = select_encoder("/usr/bin/ffmpeg");
    ASSERT_TRUE(encoder.ok()) << encoder.error().display();
    EXPECT_EQ(*encoder, "libx264");
  }
}

}  // namespace
}  // namespace tvrl_renderd::ffmpeg
