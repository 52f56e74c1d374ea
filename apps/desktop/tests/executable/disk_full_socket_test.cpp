// An export whose disk fills while it runs, through the executable's socket with the real
// office converter, PDFium, Chromium and ffmpeg. A full disk is one failure whichever writer
// meets it first: "E503" with the key of the folder whose disk is full (the project folder, the
// output's folder or the data folder), that folder named, and the writer's own words as
// detail. Each writer is made to meet it first: the others are held (a stand-in ffmpeg that
// holds a kind of encode, a browser that starts only once let), the disk is filled at a step
// the progress names, and the held writer is then let go. The earlier video stays as it was
// and, once there is space again, the next export succeeds and makes the same video as one from
// an empty cache; a folder without room for an export's first files refuses it before any
// work, and room for the join but not for moving its index to the front fails the join too
// (ffmpeg then exits 0). The full disks are small file systems this test mounts in a mount
// namespace of its own (skipped where mounting is not allowed); a stand-in ffmpeg that fails the
// way ffmpeg does on a full disk covers the join and the piece encoder everywhere, and killed
// ones the join and a piece encoder.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <unistd.h>
#include <algorithm>
#include <cerrno>
#include <chrono>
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
#include "tvrl_base/hash.hpp"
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
using tavrel::testing::progress_of;
using tavrel::testing::read_text;
using tavrel::testing::ShellClient;
using tvrl_base::json::Json;
using Clock = std::chrono::steady_clock;

constexpr const char* kNoSpace = "No space left on device";

// Before any test starts a child.
[[maybe_unused]] ::testing::Environment* const kPrivateMounts =
    ::testing::AddGlobalTestEnvironment(new tvrl_renderd::testing::PrivateMounts);

// A tmpfs of a few bytes at a folder, filled to the last byte by one file on demand.
class SmallDisk {
 public:
  SmallDisk(fs::path at, std::uint64_t bytes)
      : at_(std::move(at)), mount_(at_, MS_NOSUID | MS_NODEV, "size=" + std::to_string(bytes) + ",mode=0755") {}

  bool mounted() const { return mount_.mounted(); }
  const std::string& why() const { return mount_.why(); }
  fs::path filler() const { return at_ / "filler"; }

  // Writes the filler until the file system is full: true when the last write was refused
  // with ENOSPC.
  bool fill() const { return tvrl_renderd::testing::fill_disk(filler()); }
  void free() const {
    std::error_code ec;
    fs::remove(filler(), ec);
  }
  // Once full: frees that many bytes (whole pages) of the filler.
  bool leave_free(std::uint64_t bytes) const {
    std::error_code ec;
    const std::uint64_t size = fs::file_size(filler(), ec);
    if (ec || size < bytes) return false;
    fs::resize_file(filler(), size - bytes, ec);
    return !ec;
  }

 private:
  fs::path at_;
  tvrl_renderd::testing::TmpfsMount mount_;
};

// Holds an export's writers in a folder of gates: an ffmpeg run of a kind ("piece", "soundtrack",
// "join") or the browser's start ("chrome") waits while the file hold-<kind> exists, until the
// file go-<kind> does; then it runs as /usr/bin/ffmpeg or the system's browser.
class Gates {
 public:
  explicit Gates(fs::path dir) : dir_(std::move(dir)) { fs::create_directories(dir_); }

  fs::path ffmpeg() const { return dir_ / "ffmpeg"; }
  // Named as the browser it starts: the launcher's arguments depend on the name.
  fs::path chrome() const { return dir_ / browser().filename(); }

  bool write_helpers() const {
    const std::string wait = R"(
gates=')" + dir_.string() + R"('
if [ -n "$kind" ] && [ -e "$gates/hold-$kind" ]; then
  while [ ! -e "$gates/go-$kind" ]; do sleep 0.05; done
fi
)";
    const std::string ffmpeg_script = R"(#!/bin/sh
kind=
for a in "$@"; do
  case "$a" in rawvideo) kind=piece ;; '[aout]') kind=soundtrack ;; concat) kind=join ;; esac
done)" + wait + "exec /usr/bin/ffmpeg \"$@\"\n";
    const std::string chrome_script =
        "#!/bin/sh\nkind=chrome" + wait + "exec " + browser().string() + " \"$@\"\n";
    return script(ffmpeg(), ffmpeg_script) && script(chrome(), chrome_script);
  }
  // Only these kinds are held from now on, none of them let go.
  void hold(const std::vector<std::string>& kinds) const {
    for (const char* kind : kKinds) {
      std::error_code ec;
      fs::remove(dir_ / ("go-" + std::string(kind)), ec);
      fs::remove(dir_ / ("hold-" + std::string(kind)), ec);
    }
    for (const std::string& kind : kinds) {
      EXPECT_TRUE(tvrl_base::write_file_atomic(dir_ / ("hold-" + kind), ""));
    }
  }
  void release(const std::string& kind) const {
    EXPECT_TRUE(tvrl_base::write_file_atomic(dir_ / ("go-" + kind), ""));
  }
  // Nothing is held, and whatever still waits goes on.
  void clear() const {
    hold({});
    for (const char* kind : kKinds) release(kind);
  }

 private:
  static constexpr const char* kKinds[] = {"piece", "soundtrack", "join", "chrome"};
  static fs::path browser() {
    const fs::path shell = "/usr/lib/chromium/chromium-headless-shell";
    return fs::exists(shell) ? shell : fs::path("/usr/bin/chromium");
  }
  static bool script(const fs::path& path, const std::string& text) {
    if (!tvrl_base::write_file_atomic(path, text)) return false;
    std::error_code ec;
    fs::permissions(path, fs::perms::owner_all, ec);
    return !ec;
  }
  fs::path dir_;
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

// Runs an export on `client` while a second client follows its progress; `at_step` runs once,
// at the first progress event of the step `step` (none: never).
Watched export_watched(AppProcess& app, ShellClient& client, const ImportedProject& p, const fs::path& output,
                       const std::string& template_id, const char* step,
                       const std::function<void()>& at_step) {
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
    if (!fired && step != nullptr && out.last_step == step) {
      fired = true;
      at_step();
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

// The file's size and its index's (the moov box), from its top-level boxes.
std::pair<std::uint64_t, std::uint64_t> sizes_of(const fs::path& video) {
  const std::string bytes = read_text(video);
  std::uint64_t index = 0;
  std::size_t at = 0;
  while (at + 8 <= bytes.size()) {
    std::uint64_t size = 0;
    for (std::size_t i = 0; i < 4; ++i) size = size << 8 | static_cast<unsigned char>(bytes[at + i]);
    if (size < 8) break;
    if (bytes.compare(at + 4, 4, "moov") == 0) index = size;
    at += size;
  }
  return {bytes.size(), index};
}

// Once there is room again the next export writes the video alone beside the output, the one
// an export from an empty cache makes.
void expect_recovery(ShellClient& client, const ImportedProject& p, const fs::path& output,
                     const std::string& template_id, const fs::path& clean) {
  auto [again, result] = client.invoke("export_render", export_args(p, output, template_id), 600s);
  ASSERT_TRUE(again) << result.dump();
  EXPECT_EQ(names_in(output.parent_path()), std::set<std::string>{output.filename().string()});
  expect_same_as_clean_export(client, p, output, template_id, result, clean);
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

// Where a small disk is mounted for an export.
enum class Disk { Project, Output, Data };

// One writer of an export made to meet a full disk first: the others held, the disk filled at
// the first progress event of a step, then the held writer let go.
struct Writer {
  const char* name;
  std::vector<std::string> held;  // Gates kinds
  const char* fill_at;            // the step
  const char* released;           // the Gates kind let go once the disk is full
  std::vector<std::string> said;  // in the error's detail, beside the system's text
  const char* step;               // the last step the progress named
};

struct DiskCase {
  const char* name;
  Disk disk;
  std::uint64_t bytes;     // the small disk's size
  std::uint64_t short_of;  // left free for the export refused before any work
  const char* key;
  std::vector<Writer> writers;
};

// The error of a full disk, whichever writer met it: E503, the folder's key, the folder, and
// the writer's words with the system's.
void expect_disk_full(const Json& answer, const char* key, const fs::path& folder,
                      const std::vector<std::string>& said) {
  EXPECT_EQ(answer.value("code", ""), "E503") << error_text(answer);
  EXPECT_EQ(answer.value("message_key", ""), key) << error_text(answer);
  ASSERT_TRUE(answer.contains("params")) << answer.dump();
  EXPECT_EQ(fs::path(answer["params"].value("folder", "")), folder);
  const std::string detail = answer.value("detail", "");
  EXPECT_NE(detail.find(kNoSpace), std::string::npos) << detail;
  for (const std::string& words : said) {
    EXPECT_NE(detail.find(words), std::string::npos) << words << " not in " << detail;
  }
}

TEST_F(DiskFull, AFullDiskIsOneFailureWhicheverWriterMeetsItAndTheNextExportRecovers) {
  const DiskCase cases[] = {
      // The project needs room for its import and one capture's frames.
      {"project folder",
       Disk::Project,
       768ull << 20,
       1ull << 20,
       "error.export.project_disk_full",
       {
           // No encoder writes while the browser is held: the first frame meets the full disk.
           {"a frame file",
            {"chrome", "piece", "soundtrack"},
            "capturing",
            "chrome",
            {"/frame_"},
            "capturing"},
           // Every frame is stored while the piece encoders wait.
           {"a piece encoder",
            {"piece", "soundtrack"},
            "encoding",
            "piece",
            {"/.piece_", "ffmpeg failed: "},
            "encoding"},
           // The pieces are made; the join waits for the soundtrack.
           {"the soundtrack encoder",
            {"soundtrack"},
            "joining",
            "soundtrack",
            {"/.renderer.soundtrack.tmp-", "ffmpeg failed: "},
            "joining"},
       }},
      // The output folder needs room for two videos.
      {"output folder",
       Disk::Output,
       64ull << 20,
       64ull << 10,
       "error.export.output_disk_full",
       {{"the join", {"join"}, "joining", "join", {"/.video.mp4.tmp-", "ffmpeg failed: "}, "joining"}}},
      // The data folder keeps the record of the video being joined before the join begins.
      {"data folder",
       Disk::Data,
       16ull << 20,
       4096,
       "error.export.data_disk_full",
       {{"the record of the video being joined",
         {"piece"},
         "encoding",
         "piece",
         {".leftovers"},
         "encoding"}}},
  };
  // Another template than the video at the output each time: a new capture, new pieces and a new join.
  const char* templates[] = {"education_warm_v1", "corporate_clean_v1"};
  for (const DiskCase& c : cases) {
    SCOPED_TRACE(c.name);
    std::string place = c.name;
    std::replace(place.begin(), place.end(), ' ', '-');
    const fs::path here = f.dir / place;
    const fs::path projects = here / "projects";
    const fs::path videos = here / "videos";
    const fs::path data = f.home / "data" / "Tavrel";
    fs::create_directories(projects);
    fs::create_directories(videos);
    const fs::path at = c.disk == Disk::Project ? projects : c.disk == Disk::Output ? videos : data;
    SmallDisk disk(at, c.bytes);
    if (!disk.mounted()) {
      GTEST_SKIP() << "no file system can be mounted here (" << disk.why()
                   << "); the stand-in ffmpeg cases still run";
    }
    const fs::path output = videos / "video.mp4";
    Gates gates(here / "gates");
    ASSERT_TRUE(gates.write_helpers());
    auto env = f.env();
    env.emplace_back("TVRL_FFMPEG", gates.ffmpeg().string());
    env.emplace_back("TVRL_CHROME", gates.chrome().string());

    AppProcess app(TVRL_TAVREL_EXE, env);
    ASSERT_TRUE(app.ok()) << app.stderr_text();
    ShellClient client = app.client();
    ShellClient watcher = app.client();
    auto p = open_with_script(client, f, projects);
    ASSERT_TRUE(p);
    const fs::path folder = c.disk == Disk::Project ? p->root : c.disk == Disk::Output ? videos : data;
    auto [first, made] = client.invoke("export_render", export_args(*p, output, "data_focus_v1"), 600s);
    ASSERT_TRUE(first) << made.dump();
    std::string earlier = read_text(output);
    ASSERT_FALSE(earlier.empty());

    {
      SCOPED_TRACE("less room than the first files need");
      ASSERT_TRUE(disk.fill()) << "the small disk did not fill";
      ASSERT_TRUE(disk.leave_free(c.short_of));
      (void)progress_of(watcher, p->id);
      auto [refused, answer] =
          client.invoke("export_render", export_args(*p, output, "education_warm_v1"), 600s);
      ASSERT_FALSE(refused) << "the export began without room for its first files";
      expect_disk_full(answer, c.key, folder, {"needed"});
      EXPECT_EQ(progress_of(watcher, p->id), std::vector<Json>{}) << "the refused export began";
      EXPECT_TRUE(read_text(output) == earlier) << "the earlier video changed";
      disk.free();
    }

    Json last;
    std::string last_template;
    for (std::size_t i = 0; i < c.writers.size(); ++i) {
      const Writer& w = c.writers[i];
      SCOPED_TRACE(w.name);
      const std::string template_id = templates[i % 2];
      gates.hold(w.held);
      bool filled = false;
      Watched failed = export_watched(app, client, *p, output, template_id, w.fill_at, [&] {
        filled = disk.fill();
        gates.release(w.released);
      });
      gates.clear();
      ASSERT_TRUE(filled) << "the small disk did not fill";
      ASSERT_FALSE(failed.answer.first) << "the export succeeded on a full disk";
      expect_disk_full(failed.answer.second, c.key, folder, w.said);
      EXPECT_EQ(failed.last_step, w.step);
      EXPECT_TRUE(read_text(output) == earlier) << "the earlier video changed";
      std::set<std::string> left = names_in(videos);
      left.erase("filler");
      EXPECT_EQ(left, std::set<std::string>{"video.mp4"}) << "a partial video stayed beside the output";

      // Once there is room again the same export writes its whole video, alone beside the output.
      disk.free();
      auto [again, result] = client.invoke("export_render", export_args(*p, output, template_id), 600s);
      ASSERT_TRUE(again) << result.dump();
      EXPECT_EQ(names_in(videos), std::set<std::string>{"video.mp4"});
      EXPECT_EQ(tavrel::testing::probe_video(output).frames, result["frames"].get<std::uint64_t>());
      earlier = read_text(output);
      last = result;
      last_template = template_id;
    }
    expect_same_as_clean_export(client, *p, output, last_template, last, here / "clean.mp4");
    auto [closed, nothing] = client.invoke("project_close", {{"project_id", p->id}});
    EXPECT_TRUE(closed) << nothing.dump();
  }
}

// ffmpeg writes the joined file's media data first and then moves its index in front of it,
// which needs room for the whole file: with room for the first part only, it says "Error
// writing trailer ... No space left on device", leaves a file without its index and exits 0.
TEST_F(DiskFull, RoomForTheJoinButNotForMovingItsIndexKeepsTheEarlierVideo) {
  const fs::path here = f.dir / "index-full";
  const fs::path projects = here / "projects";
  const fs::path videos = here / "videos";
  fs::create_directories(projects);
  fs::create_directories(videos);
  SmallDisk disk(videos, 64ull << 20);
  if (!disk.mounted()) {
    GTEST_SKIP() << "no file system can be mounted here (" << disk.why()
                 << "); the stand-in ffmpeg that leaves no index still runs";
  }
  const fs::path output = videos / "video.mp4";
  AppProcess app(TVRL_TAVREL_EXE, f.env());
  ASSERT_TRUE(app.ok()) << app.stderr_text();
  ShellClient client = app.client();
  auto p = open_with_script(client, f, projects);
  ASSERT_TRUE(p);
  auto [first, made] = client.invoke("export_render", export_args(*p, output, "data_focus_v1"), 600s);
  ASSERT_TRUE(first) << made.dump();
  const std::string earlier = tvrl_base::sha256_hex(read_text(output));

  // The video the next export joins, made beside the small disk: its size and its index's. It
  // goes again, so that the next export joins its pieces instead of copying it.
  const fs::path beside = here / "beside.mp4";
  auto [measured, result] =
      client.invoke("export_render", export_args(*p, beside, "education_warm_v1"), 600s);
  ASSERT_TRUE(measured) << result.dump();
  const auto [size, index] = sizes_of(beside);
  fs::remove(beside);
  // Room for all but the last page of the video: the media data fits, the index does not.
  ASSERT_GE(index, 4096u) << "the index fits in the page the room leaves out";
  const std::uint64_t room = ((size + 4095) / 4096 - 1) * 4096;
  ASSERT_TRUE(disk.fill()) << "the small disk did not fill";
  ASSERT_TRUE(disk.leave_free(room));

  auto [failed, error] = client.invoke("export_render", export_args(*p, output, "education_warm_v1"), 600s);
  ASSERT_FALSE(failed) << "the export succeeded without room for the video's index";
  // The join's own words: the export began, and its join met the full disk.
  expect_disk_full(error, "error.export.output_disk_full", videos, {"ffmpeg failed: "});
  EXPECT_EQ(tvrl_base::sha256_hex(read_text(output)), earlier) << "the earlier video changed";
  std::set<std::string> left = names_in(videos);
  left.erase("filler");
  EXPECT_EQ(left, std::set<std::string>{"video.mp4"}) << "a partial video stayed beside the output";

  disk.free();
  expect_recovery(client, *p, output, "education_warm_v1", here / "clean.mp4");
  auto [closed, nothing] = client.invoke("project_close", {{"project_id", p->id}});
  EXPECT_TRUE(closed) << nothing.dump();
}

// An ffmpeg (written at `path`) that runs /usr/bin/ffmpeg, except that while the file `full`
// exists the run whose arguments hold `marker` ends by `action`, shell commands with its output
// in $out.
bool write_stand_in_ffmpeg(const fs::path& path, const fs::path& full, const std::string& marker,
                           const std::string& action) {
  const std::string script = R"(#!/bin/sh
if [ -e ')" + full.string() + R"(' ]; then
  for a in "$@"; do out="$a"; done
  for a in "$@"; do
    if [ "$a" = ')" + marker +
                             R"(' ]; then
)" + action + R"(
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

// As ffmpeg fails when its output's disk is full: it reads what it is sent, leaves a few bytes
// of its output and says so.
const char* const kOutOfSpace = R"(      cat > /dev/null
      printf 'partial' > "$out"
      echo "[out#0/mp4 @ 0x5581a0] Error writing trailer: No space left on device" >&2
      echo "[out#0/mp4 @ 0x5581a0] Error closing file: No space left on device" >&2
      exit 228)";
// As ffmpeg ends when the rewrite that moves the index to the front finds the disk full: the
// whole join made, its index then gone (turned to padding), and status 0.
const char* const kNoIndex = R"(      /usr/bin/ffmpeg "$@" || exit $?
      size=$(od -An -tu1 -N4 "$out" | awk '{print $1*16777216+$2*65536+$3*256+$4}')
      printf free | dd of="$out" bs=1 seek=$((size+4)) conv=notrunc 2>/dev/null
      echo "Error writing trailer of $out: No space left on device" >&2
      echo "Error closing file $out: No space left on device" >&2
      exit 0)";
// Killed from outside.
const char* const kKilled = R"(      kill -9 $$)";
// The real ffmpeg killed from outside once it runs. It holds a writer of its own input, so it
// never reads to the end of it: it cannot finish before the kill.
const char* const kFfmpegKilled =
    R"sh(      ( while [ "$(readlink /proc/$$/exe)" != /usr/bin/ffmpeg ]; do sleep 0.01; done
        kill -9 $$ ) </dev/null >/dev/null 2>&1 &
      exec 3>/proc/self/fd/0
      exec /usr/bin/ffmpeg "$@")sh";

TEST_F(DiskFull, AnEncoderOutOfSpaceOrKilledFailsTheExportAndTheNextOneRecovers) {
  fs::create_directories(f.videos);
  const fs::path output = f.videos / "video.mp4";
  struct Case {
    const char* name;
    const char* marker;  // an argument only that ffmpeg run has
    const char* action;
    const char* step;
    const char* full;               // the key of the folder whose disk is full; none: ffmpeg failed
    std::vector<std::string> said;  // in the error's detail
  };
  const std::string videos = f.videos.lexically_normal().string();
  const Case cases[] = {
      {"the join", "concat", kOutOfSpace, "joining", "error.export.output_disk_full", {videos, kNoSpace}},
      // The pieces are encoded while the capture runs.
      {"a piece encode",
       "rawvideo",
       kOutOfSpace,
       "capturing",
       "error.export.project_disk_full",
       {".piece_", kNoSpace}},
      // Said, even with status 0.
      {"the join, leaving no index and exiting 0",
       "concat",
       kNoIndex,
       "joining",
       "error.export.output_disk_full",
       {videos, kNoSpace}},
      {"the join, killed",
       "concat",
       kKilled,
       "joining",
       nullptr,
       {"the encoder was stopped by signal 9 (SIGKILL)"}},
      // Told by how it ended, not by the pipe it no longer reads.
      {"a piece encode, killed",
       "rawvideo",
       kFfmpegKilled,
       "capturing",
       nullptr,
       {"the encoder was stopped by signal 9 (SIGKILL)"}},
  };
  const fs::path ffmpeg = f.dir / "ffmpeg";
  const fs::path full = f.dir / "full";
  // Another template than the video at the output each time: new pieces and a new join.
  const char* templates[] = {"education_warm_v1", "corporate_clean_v1"};

  ASSERT_TRUE(write_stand_in_ffmpeg(ffmpeg, full, "none", ":"));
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
    const std::string template_id = templates[i % 2];
    const std::string earlier = tvrl_base::sha256_hex(read_text(output));
    ASSERT_FALSE(read_text(output).empty());
    ASSERT_TRUE(write_stand_in_ffmpeg(ffmpeg, full, c.marker, c.action));
    ASSERT_TRUE(tvrl_base::write_file_atomic(full, ""));
    Watched failed = export_watched(app, client, *p, output, template_id, nullptr, [] {});
    ASSERT_FALSE(failed.answer.first) << "the export succeeded";
    if (c.full != nullptr) {
      const bool project = std::string(c.full) == "error.export.project_disk_full";
      expect_disk_full(failed.answer.second, c.full, project ? p->root : f.videos, {"ffmpeg failed: "});
    } else {
      EXPECT_EQ(failed.answer.second["code"], "E502") << error_text(failed.answer.second);
      EXPECT_EQ(failed.answer.second["message_key"], "error.render.failed");
    }
    for (const std::string& said : c.said) {
      EXPECT_NE(failed.answer.second.value("detail", "").find(said), std::string::npos)
          << said << " not in " << error_text(failed.answer.second);
    }
    EXPECT_EQ(failed.last_step, c.step);
    EXPECT_EQ(tvrl_base::sha256_hex(read_text(output)), earlier) << "the earlier video changed";
    EXPECT_EQ(names_in(f.videos), std::set<std::string>{"video.mp4"}) << "a partial video stayed beside the output";

    fs::remove(full);
    expect_recovery(client, *p, output, template_id, f.dir / ("clean-" + std::to_string(i) + ".mp4"));
  }
}

}  // namespace
}  // namespace tavrel
