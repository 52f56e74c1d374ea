// The render's MP4 with real ffmpeg: it replaces an existing file only once
// complete, and a cancelled or failed encode leaves that file and no
// temporary file behind; the output's name needs no extension.
#include <gtest/gtest.h>
#include <signal.h>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <thread>

#include "tvrl_base/fs.hpp"
#include "tvrl_base/process.hpp"
#include "tvrl_renderd/ffmpeg.hpp"
#include "tvrl_renderd/html.hpp"
#include "tvrl_renderd/mp4_index.hpp"
#include "tvrl_renderd/piece_feed.hpp"
#include "tvrl_renderd/pipeline.hpp"

#include "../src/work_folder.hpp"

#include "support/media.hpp"

namespace tvrl_renderd::pipeline {
namespace {

namespace fs = std::filesystem;

const fs::path kFfmpeg = "/usr/bin/ffmpeg";
constexpr std::uint32_t kFrames = 12;

std::set<std::string> names_in(const fs::path& dir) {
  std::set<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out.insert(e.path().filename().string());
  return out;
}

// Container format and video frame count by ffprobe.
std::pair<std::string, std::string> probe(const fs::path& video) {
  tvrl_base::Command cmd;
  cmd.program = "/usr/bin/ffprobe";
  cmd.args = {"-v",
              "error",
              "-count_frames",
              "-select_streams",
              "v:0",
              "-show_entries",
              "format=format_name:stream=nb_read_frames",
              "-of",
              "json",
              video.native()};
  auto run = tvrl_base::run(cmd);
  if (!run || !run->status.success()) return {};
  const auto doc = nlohmann::json::parse(run->out, nullptr, false);
  return {doc["format"]["format_name"].get<std::string>(),
          doc["streams"][0]["nb_read_frames"].get<std::string>()};
}

// Standard output of ffmpeg with these arguments; empty when it failed.
std::string ffmpeg_out(std::vector<std::string> args) {
  tvrl_base::Command cmd;
  cmd.program = kFfmpeg;
  cmd.args = std::move(args);
  auto run = tvrl_base::run(cmd);
  if (!run || !run->status.success()) return {};
  return run->out;
}

struct OutputFixture : ::testing::Test {
  tvrl_base::TempDir dir = std::move(*tvrl_base::TempDir::create("renderd-output-"));
  model::RenderJob job;
  fs::path work = dir.path() / "work";
  fs::path frames = dir.path() / "frames";
  fs::path videos = dir.path() / "videos";

  void SetUp() override {
    ASSERT_TRUE(fs::is_regular_file(kFfmpeg)) << "ffmpeg is missing: run scripts/install-deps";
    job.root = dir.path() / "deck.tavpro";
    job.template_id = "data_focus_v1";
    job.lang = "en";
    model::RenderSlide s;
    s.slide = 1;
    s.png = "source/slides_png/slide_001.png";
    s.timeline = "cache/timeline/en/slide_001.json";
    s.audio = "cache/audio/en/slide_001.wav";
    put(job.root / s.png, "PNG");
    put(job.root / s.timeline, R"({"fps":30,"duration_frames":)" + std::to_string(kFrames) + "}");
    put(job.root / s.audio, testing::tone_wav(400));
    job.slides.push_back(s);
    fs::create_directories(frames);
    fs::create_directories(videos);
    tvrl_base::Command cmd;
    cmd.program = kFfmpeg;
    cmd.args = {"-loglevel",
                "error",
                "-f",
                "lavfi",
                "-i",
                "testsrc=s=1920x1080:r=30",
                "-frames:v",
                std::to_string(kFrames),
                "-start_number",
                "0",
                (frames / "frame_%06d.jpg").native()};
    auto made = tvrl_base::run(cmd);
    ASSERT_TRUE(made && made->status.success());
  }

  void put(const fs::path& p, const std::string& bytes) {
    fs::create_directories(p.parent_path());
    ASSERT_TRUE(tvrl_base::write_file_atomic(p, bytes).ok()) << p;
  }

  // A work folder of the job holding every frame, so renders only encode.
  void fill_work() {
    fs::remove_all(work);
    ASSERT_TRUE(prepare_work(work, *html::renderer_fingerprint(job)).ok());
    for (std::uint32_t f = 0; f < kFrames; ++f) {
      fs::copy_file(frame_path(frames, f, ".jpg"), frame_path(work, f, ".jpg"));
      put(frame_path(work, f, ".key"), "k" + std::to_string(f));
    }
  }
};

// The soundtrack encoded on its own and copied by the join has the bytes of
// the one the join used to encode from the WAVs, in the same stream layout.
TEST_F(OutputFixture, TheJoinCopiesTheSoundtrackEncodedBeforeIt) {
  const std::vector<ffmpeg::EncoderInput> inputs = {{job.root / job.slides[0].audio, 150, 8},
                                                    {job.root / job.slides[0].audio, 0, kFrames - 8}};
  const fs::path piece = dir.path() / "piece.mp4";
  ffmpeg::PieceFeed encoder(30, piece, kFfmpeg);
  for (std::uint32_t f = 0; f < kFrames; ++f) {
    auto added = encoder.add_file(frame_path(frames, f, ".jpg"));
    ASSERT_TRUE(added.ok()) << added.error().display();
  }
  ASSERT_TRUE(encoder.finish());
  const fs::path list = dir.path() / "list";
  put(list, ffmpeg::concat_list({"piece.mp4"}));
  const fs::path sound = dir.path() / "sound";
  auto soundtrack = ffmpeg::Ffmpeg::start_soundtrack(30, inputs, sound, kFfmpeg);
  ASSERT_TRUE(soundtrack.ok()) << soundtrack.error().display();
  auto encoded = soundtrack->finish();
  ASSERT_TRUE(encoded.ok()) << encoded.error().display();
  auto join = ffmpeg::Ffmpeg::start_join(list, sound, videos / "joined", kFfmpeg);
  ASSERT_TRUE(join.ok()) << join.error().display();
  auto joined = join->finish();
  ASSERT_TRUE(joined.ok()) << joined.error().display();

  std::vector<std::string> former = {"-y", "-loglevel", "error", "-f", "concat", "-i", list.native()};
  for (const auto& in : inputs) {
    former.emplace_back("-i");
    former.push_back(in.wav.native());
  }
  for (const char* a : {"-filter_complex"}) former.emplace_back(a);
  former.push_back(ffmpeg::audio_filter(inputs, 30));
  for (const char* a : {"-map", "0:v:0", "-map", "[aout]", "-c:v", "copy", "-c:a", "aac", "-b:a", "160k",
                        "-max_interleave_delta", "0", "-f", "mp4"}) {
    former.emplace_back(a);
  }
  former.push_back((videos / "former").native());
  (void)ffmpeg_out(former);
  ASSERT_TRUE(fs::is_regular_file(videos / "former"));

  const auto packets = [](const fs::path& video, const char* stream) {
    return ffmpeg_out(
        {"-loglevel", "error", "-i", video.native(), "-map", stream, "-c", "copy", "-f", "md5", "-"});
  };
  tvrl_base::Command streams;
  streams.program = "/usr/bin/ffprobe";
  streams.args = {
      "-v", "error", "-show_entries", "stream=codec_type", "-of", "csv=p=0", (videos / "joined").native()};
  auto listed = tvrl_base::run(streams);
  ASSERT_TRUE(listed && listed->status.success());
  EXPECT_EQ(listed->out, "video\naudio\n");
  EXPECT_FALSE(packets(videos / "joined", "0:a:0").empty());
  EXPECT_EQ(packets(videos / "joined", "0:a:0"), packets(videos / "former", "0:a:0"));
  EXPECT_EQ(packets(videos / "joined", "0:v:0"), packets(videos / "former", "0:v:0"));
  // The join's own file passes the check of its index.
  auto whole = mp4::expect_video(videos / "joined", kFrames, 30);
  EXPECT_TRUE(whole.ok()) << whole.error();
}

// A piece encoder that ends while it is still fed says how it ended, as its
// finish would, not that its pipe broke: killed from outside (a person, the
// system's memory killer), or failed on its output.
TEST_F(OutputFixture, APieceEncoderEndedWhileFedSaysHowItEnded) {
  const fs::path pid_file = dir.path() / "pid";
  const fs::path real = dir.path() / "ffmpeg";
  // The real ffmpeg, its pid written first.
  put(real, "#!/bin/sh\necho $$ > '" + pid_file.string() + "'\nexec " + kFfmpeg.string() + " \"$@\"\n");
  fs::permissions(real, fs::perms::owner_all);
  const fs::path nowhere = dir.path() / "no-such-folder" / "piece.mp4";
  const struct {
    const char* name;
    fs::path output;
    bool killed;
    std::string error;
  } cases[] = {
      {"killed", dir.path() / "piece.mp4", true,
       "ffmpeg failed: the encoder was stopped by signal 9 (SIGKILL)"},
      {"its output cannot be made", nowhere, false,
       "ffmpeg failed: " + nowhere.string() + ": No such file or directory"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(pid_file);
    ffmpeg::PieceFeed feed(30, c.output, real);
    // The first frame is written whole once ffmpeg has read it: it runs.
    auto first = feed.add_file(frame_path(frames, 0, ".jpg"));
    ASSERT_TRUE(first.ok()) << first.error().display();
    if (c.killed) {
      auto text = tvrl_base::read_file(pid_file);
      ASSERT_TRUE(text && !text->empty());
      const pid_t pid = std::stoi(*text);
      ASSERT_EQ(::kill(pid, SIGKILL), 0);
      // Dead, not yet reaped by the feed.
      const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
      for (;;) {
        auto stat = tvrl_base::read_file("/proc/" + std::to_string(pid) + "/stat");
        ASSERT_TRUE(stat.ok());
        if (stat->find(") Z ") != std::string::npos) break;
        ASSERT_LT(std::chrono::steady_clock::now(), deadline);
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      }
    }
    tvrl_base::Result<void, error::RenderError> fed;
    for (std::uint32_t f = 1; f < kFrames && fed.ok(); ++f) {
      fed = feed.add_file(frame_path(frames, f, ".jpg"));
    }
    // A killed encoder fails the next frame; one that gave up on its own may have read them all.
    if (c.killed) {
      ASSERT_FALSE(fed.ok());
    }
    const tvrl_base::Result<void, error::RenderError> ended = fed.ok() ? feed.finish() : fed;
    ASSERT_FALSE(ended.ok());
    EXPECT_EQ(ended.error().display(), c.error);
  }
}

TEST_F(OutputFixture, AFinishedEncodeReplacesTheOldFileAndNeedsNoExtension) {
  for (const char* name : {"talk.mp4", "talk"}) {
    SCOPED_TRACE(name);
    fill_work();
    const fs::path output = videos / name;
    put(output, "the previous video");
    auto r = render({.job = job, .output = output, .work = work, .ffmpeg = kFfmpeg});
    ASSERT_TRUE(r.ok()) << r.error().display();
    EXPECT_EQ(probe(output), (std::pair<std::string, std::string>{"mov,mp4,m4a,3gp,3g2,mj2", "12"}));
    fs::remove(output);
    EXPECT_TRUE(names_in(videos).empty()) << *names_in(videos).begin();
  }
}

TEST_F(OutputFixture, ACancelledOrFailedEncodeKeepsTheOldFile) {
  const fs::path output = videos / "talk.mp4";
  const struct {
    const char* name;
    std::string wav;
    int cancel_at;  // 0: never
    const char* error_start;
  } cases[] = {
      {"cancel during the encode", testing::tone_wav(400), 8, "render cancelled"},
      {"the encoder cannot read the audio", "not a wav", 0, "ffmpeg failed: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fill_work();
    put(job.root / job.slides[0].audio, c.wav);
    put(output, "the previous video");
    int checks = 0;
    auto r = render({.job = job, .output = output, .work = work, .ffmpeg = kFfmpeg, .cancel = [&] {
                       return ++checks == c.cancel_at;
                     }});
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().display().rfind(c.error_start, 0), 0u) << r.error().display();
    EXPECT_EQ(*tvrl_base::read_file(output), "the previous video");
    EXPECT_EQ(names_in(videos), (std::set<std::string>{"talk.mp4"}));
  }
}

// A stand-in ffmpeg at `path` that runs the real one but, for the join, acts
// by `join`: the shell commands that end the join's run ($out is its output).
void write_join_stand_in(const fs::path& path, const std::string& join) {
  const std::string script = "#!/bin/sh\nfor a; do out=\"$a\"; done\ncase \"$*\" in *'-f concat'*)\n" + join +
                             "\n;;\nesac\nexec " + kFfmpeg.string() + " \"$@\"\n";
  ASSERT_TRUE(tvrl_base::write_file_atomic(path, script).ok());
  fs::permissions(path, fs::perms::owner_all);
}

// ffmpeg ends with status 0 when a full disk stops the rewrite that moves the
// index to the front, and a join can be killed: the older video stays, no
// temporary file is left, and the next render writes a whole video. A join
// that said its disk was full fails as a full disk at its file beside the
// output; one that did not is found out by the index it lacks.
TEST_F(OutputFixture, AJoinThatLeftNoIndexOrWasKilledKeepsTheOldFile) {
  const fs::path output = videos / "talk.mp4";
  const std::string folder = videos.lexically_normal().string();
  // The real join, its index then turned to padding, as the failed rewrite leaves it.
  const auto no_index = [](const std::string& said) {
    return kFfmpeg.string() +
           " \"$@\" || exit $?\n"
           "size=$(od -An -tu1 -N4 \"$out\" | awk '{print $1*16777216+$2*65536+$3*256+$4}')\n"
           "printf free | dd of=\"$out\" bs=1 seek=$((size+4)) conv=notrunc 2>/dev/null\n"
           "echo '" +
           said + "' >&2\nexit 0";
  };
  const struct {
    const char* name;
    std::string join;
    bool full;
    std::string starts;  // the error's text, up to a temporary file's random name
    std::string ends;
  } cases[] = {
      {"no index, status 0, a full disk",
       no_index("[out#0/mp4 @ 0x5581a0] Error writing trailer: No space left on device"), true,
       "I/O on " + folder + "/.talk.mp4.tmp-",
       ": ffmpeg failed: [out#0/mp4 @ 0x5581a0] Error writing trailer: No space left on device"},
      {"no index, status 0", no_index("[out#0/mp4 @ 0x5581a0] Error writing trailer: Input/output error"),
       false,
       "ffmpeg failed: wrote an incomplete video in " + folder +
           " (no index (moov)): [out#0/mp4 @ 0x5581a0] Error writing trailer: Input/output error",
       ""},
      {"killed", "kill -9 $$", false, "ffmpeg failed: the encoder was stopped by signal 9 (SIGKILL)", ""},
  };
  const fs::path stand_in = dir.path() / "ffmpeg";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    write_join_stand_in(stand_in, c.join);
    fill_work();
    put(output, "the previous video");
    auto failed = render({.job = job, .output = output, .work = work, .ffmpeg = stand_in});
    ASSERT_FALSE(failed.ok());
    const std::string text = failed.error().display();
    EXPECT_EQ(failed.error().disk_full(), c.full);
    EXPECT_EQ(text.rfind(c.starts, 0), 0u) << text;
    EXPECT_TRUE(text.size() >= c.starts.size() + c.ends.size() &&
                text.compare(text.size() - c.ends.size(), c.ends.size(), c.ends) == 0)
        << text;
    if (c.ends.empty()) {
      EXPECT_EQ(text, c.starts);
    }
    EXPECT_EQ(*tvrl_base::read_file(output), "the previous video");
    EXPECT_EQ(names_in(videos), (std::set<std::string>{"talk.mp4"}));

    auto again = render({.job = job, .output = output, .work = work, .ffmpeg = kFfmpeg});
    ASSERT_TRUE(again.ok()) << again.error().display();
    EXPECT_EQ(probe(output), (std::pair<std::string, std::string>{"mov,mp4,m4a,3gp,3g2,mj2", "12"}));
    EXPECT_EQ(names_in(videos), (std::set<std::string>{"talk.mp4"}));
  }
}

}  // namespace
}  // namespace tvrl_renderd::pipeline
