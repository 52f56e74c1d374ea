// An export whose disk fills while it runs, through the executable's socket with the real
// office converter, PDFium, Chromium and ffmpeg: a full output folder fails the join (E502), a
// full project folder the capture (E503); the earlier video stays as it was and, once there
// is space again, the next export makes the same video as one from an empty cache. The full
// disks are small file systems this test mounts in a mount namespace of its own (skipped where
// mounting is not allowed); a stand-in ffmpeg that fails the way ffmpeg does on a full disk
// covers the join and the piece encoder everywhere.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <functional>
#include <future>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "tvrl_base/fs.hpp"
#include "tvrl_base/json.hpp"
#include "tvrl_base/process.hpp"

#include "render_decks.hpp"
#include "support/app_process.hpp"
#include "support/e2e.hpp"
#include "support/private_mounts.hpp"
#include "support/review_folder.hpp"
#include "support/socket_project.hpp"
#include "support/voice_fixture.hpp"

namespace tavrel {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using tavrel::testing::AppProcess;
using tavrel::testing::ImportedProject;
using tavrel::testing::read_text;
using tavrel::testing::ShellClient;
using tvrl_base::json::Json;
using Clock = std::chrono::steady_clock;

constexpr const char* kNoSpace = "No space left on device";

using tavrel::testing::mount_refusal;

// Before any test starts a child.
[[maybe_unused]] ::testing::Environment* const kPrivateMounts =
    ::testing::AddGlobalTestEnvironment(new tavrel::testing::PrivateMounts);

// A tmpfs of a few bytes at a folder, filled to the last byte by one file on demand.
class SmallDisk {
 public:
  SmallDisk(fs::path at, std::uint64_t bytes) : at_(std::move(at)) {
    why_ = mount_refusal();
    if (!why_.empty()) return;
    std::error_code ec;
    fs::create_directories(at_, ec);
    const std::string options = "size=" + std::to_string(bytes) + ",mode=0755";
    if (::mount("tvrl-small-disk", at_.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, options.c_str()) != 0) {
      why_ = "mount -t tmpfs " + at_.string() + ": " + std::strerror(errno);
      return;
    }
    mounted_ = true;
  }
  ~SmallDisk() {
    if (mounted_) ::umount2(at_.c_str(), MNT_DETACH);
  }
  SmallDisk(const SmallDisk&) = delete;
  SmallDisk& operator=(const SmallDisk&) = delete;

  bool mounted() const { return mounted_; }
  const std::string& why() const { return why_; }
  fs::path filler() const { return at_ / "filler"; }

  // Writes the filler until the file system is full: true when the last write was refused
  // with ENOSPC.
  bool fill() const {
    const int fd = ::open(filler().c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    if (fd < 0) return false;
    const std::string block(1 << 20, 'x');
    std::size_t size = block.size();
    int error = 0;
    while (error == 0) {
      const ssize_t n = ::write(fd, block.data(), size);
      if (n >= 0) continue;
      if (errno == EINTR) continue;
      if (errno == ENOSPC && size > 1) {
        size /= 2;  // the last pages
        continue;
      }
      error = errno;
    }
    ::close(fd);
    return error == ENOSPC;
  }
  void free() const {
    std::error_code ec;
    fs::remove(filler(), ec);
  }

 private:
  fs::path at_;
  std::string why_;
  bool mounted_ = false;
};

struct Folder : tavrel::testing::ReviewFolder {
  Folder() : ReviewFolder("tvrl-disk-full-") {}
};

bool preconditions(const Folder& f) {
  if (!tavrel::testing::installed(
          {"/usr/bin/soffice", "/usr/bin/chromium", "/usr/bin/ffmpeg", "/usr/bin/ffprobe"})) {
    return false;
  }
  if (!f.made.empty()) {
    ADD_FAILURE() << f.made;
    return false;
  }
  return true;
}

// Creates the deck's project in `projects` and imports it with two sentences of English script
// per slide, then opens it.
std::optional<ImportedProject> open_with_script(ShellClient& client, const Folder& f, const fs::path& projects) {
  auto made = tavrel::testing::create_and_import(client, f.dir / "Review.pptx", projects);
  if (!made) return std::nullopt;
  auto [closed, nothing] = client.invoke("project_close", {{"project_id", made->id}});
  EXPECT_TRUE(closed) << nothing.dump();
  std::string story;
  for (std::uint32_t n : {1u, 2u}) {
    story += "---\nslide: " + std::to_string(n) + "\ntitle: Slide " + std::to_string(n) +
             "\nvoice_style: warm\nlang: en\n---\n";
    for (int i = 0; i < 2; ++i) story += "Revenue grew steadily in every region while costs fell. ";
    story += "\n\n";
  }
  EXPECT_TRUE(tvrl_base::write_file_atomic(made->root / "ir" / "story.md", story));
  auto [opened, view] = client.invoke("project_open", {{"project_path", made->root.string()}}, 60s);
  EXPECT_TRUE(opened) << view.dump();
  if (!opened) return std::nullopt;
  return made;
}

std::set<std::string> names_in(const fs::path& dir) {
  std::set<std::string> out;
  std::error_code ec;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    out.insert(it->path().filename().string());
  }
  return out;
}

Json export_args(const ImportedProject& p, const fs::path& output, const std::string& template_id) {
  return {{"project_id", p.id}, {"output_path", output.string()}, {"template", template_id}};
}

// An export's answer and the last render step its progress events named.
struct Watched {
  std::pair<bool, Json> answer;
  std::string last_step;
};

// Runs an export on `client` while a second client follows its progress; `at_capture` runs
// once the capture has written a frame.
Watched export_watched(AppProcess& app, ShellClient& client, const ImportedProject& p, const fs::path& output,
                       const std::string& template_id, const std::function<void()>& at_capture) {
  ShellClient watcher = app.client();
  auto exporting = std::async(std::launch::async, [&] {
    return client.invoke("export_render", export_args(p, output, template_id), 600s);
  });
  Watched out;
  bool fired = false;
  const auto deadline = Clock::now() + 600s;
  bool finished = false;
  while (Clock::now() < deadline) {
    // Once answered, the events already sent are read to the last.
    finished = finished || exporting.wait_for(0s) == std::future_status::ready;
    auto e = watcher.next_event("export:progress", finished ? 200ms : 1s);
    if (!e) {
      if (finished) break;
      continue;
    }
    if ((*e)["project_id"] != p.id || (*e)["stage"] != "rendering" || !e->contains("step")) continue;
    out.last_step = (*e)["step"].get<std::string>();
    if (!fired && out.last_step == "capturing" && (*e)["done"].get<std::uint64_t>() > 0) {
      fired = true;
      at_capture();
    }
  }
  out.answer = exporting.get();
  return out;
}

// The whole video decodes without a word from the decoder.
void expect_decodes(const fs::path& video) {
  tvrl_base::Command cmd;
  cmd.program = "/usr/bin/ffmpeg";
  cmd.args = {"-v", "error", "-xerror", "-i", video.string(), "-map", "0", "-f", "null", "-"};
  auto run = tvrl_base::run(cmd);
  ASSERT_TRUE(run.ok()) << run.error().message;
  EXPECT_TRUE(run->status.success()) << run->err;
  EXPECT_EQ(run->err, "");
}

// The video after the recovery: complete, and byte for byte the video of an export of the same
// project from an empty cache (the project closed meanwhile, so nothing of it is running).
void expect_same_as_clean_export(ShellClient& client, const ImportedProject& p, const fs::path& video,
                                 const std::string& template_id, const Json& answer, const fs::path& clean) {
  const auto streams = tavrel::testing::probe_video(video);
  EXPECT_EQ(streams.codecs, (std::vector<std::string>{"h264", "aac"}));
  EXPECT_EQ(streams.frames, answer["frames"].get<std::uint64_t>());
  expect_decodes(video);

  auto [closed, nothing] = client.invoke("project_close", {{"project_id", p.id}});
  ASSERT_TRUE(closed) << nothing.dump();
  std::error_code ec;
  fs::remove_all(p.root / "cache" / "render_frames", ec);
  ASSERT_FALSE(ec) << ec.message();
  auto [opened, view] = client.invoke("project_open", {{"project_path", p.root.string()}}, 60s);
  ASSERT_TRUE(opened) << view.dump();
  auto [exported, result] = client.invoke("export_render", export_args(p, clean, template_id), 600s);
  ASSERT_TRUE(exported) << result.dump();
  EXPECT_GT(result["captured"].get<std::uint64_t>(), 0u) << "the clean export captured nothing";
  EXPECT_TRUE(read_text(video) == read_text(clean)) << "the recovered video differs from a clean export";
}

std::string error_text(const Json& answer) {
  if (!answer.is_object()) return answer.dump();
  return answer.value("code", "") + " " + answer.value("message_key", "") + " " + answer.value("detail", "");
}

class DiskFull : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(preconditions(f)); }
  Folder f;
};

TEST_F(DiskFull, AFullOutputOrProjectFolderFailsTheExportAndTheNextOneRecovers) {
  struct Case {
    const char* name;
    bool project_full;  // else the output folder fills
    const char* code;
    const char* step;  // the render step the failure ends
  };
  const Case cases[] = {
      {"output folder", false, "E502", "joining"},
      {"project folder", true, "E503", "capturing"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path here = f.dir / (c.project_full ? "project-full" : "output-full");
    const fs::path projects = here / "projects";
    const fs::path videos = here / "videos";
    fs::create_directories(projects);
    fs::create_directories(videos);
    // The project needs room for its import and one capture's frames; the output for two videos.
    SmallDisk disk(c.project_full ? projects : videos, c.project_full ? 768ull << 20 : 64ull << 20);
    if (!disk.mounted()) {
      GTEST_SKIP() << "no file system can be mounted here (" << disk.why()
                   << "); the stand-in ffmpeg cases still run";
    }
    const fs::path output = videos / "video.mp4";

    AppProcess app(TVRL_TAVREL_EXE, f.env());
    ASSERT_TRUE(app.ok()) << app.stderr_text();
    ShellClient client = app.client();
    auto p = open_with_script(client, f, projects);
    ASSERT_TRUE(p);
    auto [first, made] = client.invoke("export_render", export_args(*p, output, "data_focus_v1"), 600s);
    ASSERT_TRUE(first) << made.dump();
    const std::string earlier = read_text(output);
    ASSERT_FALSE(earlier.empty());

    // Another template: a new capture, new pieces and a new join. The disk fills once the
    // capture has begun.
    bool filled = false;
    Watched failed = export_watched(app, client, *p, output, "education_warm_v1", [&] { filled = disk.fill(); });
    ASSERT_TRUE(filled) << "the small disk did not fill";
    ASSERT_FALSE(failed.answer.first) << "the export succeeded on a full disk";
    EXPECT_EQ(failed.answer.second["code"], c.code) << error_text(failed.answer.second);
    EXPECT_EQ(failed.answer.second["message_key"], "error.render.failed");
    EXPECT_NE(failed.answer.second.value("detail", "").find(kNoSpace), std::string::npos)
        << error_text(failed.answer.second);
    EXPECT_EQ(failed.last_step, c.step);
    EXPECT_TRUE(read_text(output) == earlier) << "the earlier video changed";
    std::set<std::string> left = names_in(videos);
    left.erase("filler");
    EXPECT_EQ(left, std::set<std::string>{"video.mp4"}) << "a partial video stayed beside the output";

    disk.free();
    auto [again, result] = client.invoke("export_render", export_args(*p, output, "education_warm_v1"), 600s);
    ASSERT_TRUE(again) << result.dump();
    EXPECT_EQ(names_in(videos), std::set<std::string>{"video.mp4"});
    expect_same_as_clean_export(client, *p, output, "education_warm_v1", result, here / "clean.mp4");
    auto [closed, nothing] = client.invoke("project_close", {{"project_id", p->id}});
    EXPECT_TRUE(closed) << nothing.dump();
  }
}

// An ffmpeg (written at `path`) that runs /usr/bin/ffmpeg, except that while the file `full`
// exists the run whose arguments hold `marker` fails the way ffmpeg does when its output's disk
// is full: it reads what it is sent, leaves a few bytes of its output and says so.
bool write_full_disk_ffmpeg(const fs::path& path, const fs::path& full, const std::string& marker) {
  const std::string script = R"(#!/bin/sh
if [ -e ')" + full.string() + R"(' ]; then
  for a in "$@"; do out="$a"; done
  for a in "$@"; do
    if [ "$a" = ')" + marker + R"(' ]; then
      cat > /dev/null
      printf 'partial' > "$out"
      echo "[out#0/mp4 @ 0x5581a0] Error writing trailer: No space left on device" >&2
      echo "[out#0/mp4 @ 0x5581a0] Error closing file: No space left on device" >&2
      exit 228
    fi
  done
fi
exec /usr/bin/ffmpeg "$@"
)";
  if (!tvrl_base::write_file_atomic(path, script)) return false;
  std::error_code ec;
  fs::permissions(path, fs::perms::owner_all, ec);
  return !ec;
}

TEST_F(DiskFull, AnEncoderOutOfSpaceFailsTheExportAndTheNextOneRecovers) {
  struct Case {
    const char* name;
    const char* marker;  // an argument only that ffmpeg run has
    const char* step;
  };
  const Case cases[] = {
      {"the join", "concat", "joining"},
      // The pieces are encoded while the capture runs.
      {"a piece encode", "rawvideo", "capturing"},
  };
  const fs::path ffmpeg = f.dir / "ffmpeg";
  const fs::path full = f.dir / "full";
  fs::create_directories(f.videos);
  const fs::path output = f.videos / "video.mp4";
  const char* templates[] = {"education_warm_v1", "corporate_clean_v1"};

  ASSERT_TRUE(write_full_disk_ffmpeg(ffmpeg, full, "none"));
  auto env = f.env();
  env.emplace_back("TVRL_FFMPEG", ffmpeg.string());
  AppProcess app(TVRL_TAVREL_EXE, env);
  ASSERT_TRUE(app.ok()) << app.stderr_text();
  ShellClient client = app.client();
  auto p = open_with_script(client, f, f.dir / "projects");
  ASSERT_TRUE(p);
  auto [first, made] = client.invoke("export_render", export_args(*p, output, "data_focus_v1"), 600s);
  ASSERT_TRUE(first) << made.dump();

  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.name);
    const std::string earlier = read_text(output);
    ASSERT_FALSE(earlier.empty());
    ASSERT_TRUE(write_full_disk_ffmpeg(ffmpeg, full, c.marker));
    ASSERT_TRUE(tvrl_base::write_file_atomic(full, ""));
    // Another template each time: a new capture, new pieces and a new join.
    Watched failed = export_watched(app, client, *p, output, templates[i], [] {});
    ASSERT_FALSE(failed.answer.first) << "the export succeeded with a full disk";
    EXPECT_EQ(failed.answer.second["code"], "E502") << error_text(failed.answer.second);
    EXPECT_EQ(failed.answer.second["message_key"], "error.render.failed");
    EXPECT_NE(failed.answer.second.value("detail", "").find(kNoSpace), std::string::npos)
        << error_text(failed.answer.second);
    EXPECT_EQ(failed.last_step, c.step);
    EXPECT_TRUE(read_text(output) == earlier) << "the earlier video changed";
    EXPECT_EQ(names_in(f.videos), std::set<std::string>{"video.mp4"}) << "a partial video stayed beside the output";

    fs::remove(full);
    auto [again, result] = client.invoke("export_render", export_args(*p, output, templates[i]), 600s);
    ASSERT_TRUE(again) << result.dump();
    EXPECT_EQ(names_in(f.videos), std::set<std::string>{"video.mp4"});
    expect_same_as_clean_export(client, *p, output, templates[i], result, f.dir / ("clean-" + std::to_string(i) + ".mp4"));
  }
}

}  // namespace
}  // namespace tavrel
