// An export keeps to its own project, through the executable's socket with
// the real office converter, PDFium, Chromium and ffmpeg: a received record
// naming files elsewhere deletes none of them, a copy of the project opened by
// a second instance leaves the running export its video, stray files and a
// moved project's leftovers in the cache stop no export, and a project folder
// moved or swapped during an export ends it without writing into the other
// project or at the old path.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/prctl.h>
#include <unistd.h>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <future>
#include <iostream>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "tvrl_base/fs.hpp"
#include "tvrl_base/json.hpp"
#include "tvrl_base/process.hpp"

#include "render_decks.hpp"
#include "support/app_process.hpp"
#include "support/e2e.hpp"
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

// Two two-slide decks, the speech models, and a folder for the videos.
struct Folder {
  tvrl_base::TempDir tmp = std::move(tvrl_base::TempDir::create("tvrl-export-confined-").value());
  tavrel::synthesize::testing::SpeechEnv speech;
  fs::path dir = tmp.path();
  fs::path home = dir / "home";
  fs::path videos = dir / "videos";
  std::string made;

  Folder() {
    fs::create_directories(home);
    fs::create_directories(videos);
    made = render_decks::make_pptx(
        dir, {{"Alpha", render_decks::fodp(25.4, 14.2875,
                                           {{"Quarterly results", "Revenue grew in every region"},
                                            {"Outlook", "We expect steady growth next year"}})},
              {"Beta", render_decks::fodp(25.4, 14.2875,
                                          {{"Hiring plan", "Two teams double in size"},
                                           {"Budget", "Travel stays flat"}})}});
  }

  std::vector<std::pair<std::string, std::string>> env() const { return tavrel::testing::office_env(dir); }
};

bool preconditions(const Folder& f) {
  if (!tavrel::testing::installed(
          {"/usr/bin/soffice", "/usr/bin/chromium", "/usr/bin/ffmpeg", "/usr/bin/ffprobe", "/bin/cp"})) {
    return false;
  }
  if (!f.made.empty()) {
    ADD_FAILURE() << f.made;
    return false;
  }
  return true;
}

// Creates and imports the deck with `sentences` sentences of `words` per
// slide, reopened so the workspace reads the script.
std::optional<ImportedProject> open_with_script(ShellClient& client, const Folder& f, const std::string& deck,
                                                const std::string& words, int sentences) {
  auto made = tavrel::testing::create_and_import(client, f.dir / (deck + ".pptx"), f.dir / "out");
  if (!made) return std::nullopt;
  auto [closed, nothing] = client.invoke("project_close", {{"project_id", made->id}});
  EXPECT_TRUE(closed) << nothing.dump();
  std::string story;
  for (std::uint32_t n : {1u, 2u}) {
    story += "---\nslide: " + std::to_string(n) + "\ntitle: Slide " + std::to_string(n) +
             "\nvoice_style: warm\nlang: en\n---\n";
    for (int i = 0; i < sentences; ++i) story += words + " ";
    story += "\n\n";
  }
  EXPECT_TRUE(tvrl_base::write_file_atomic(made->root / "ir" / "story.md", story));
  auto [opened, view] = client.invoke("project_open", {{"project_path", made->root.string()}}, 60s);
  EXPECT_TRUE(opened) << view.dump();
  if (!opened) return std::nullopt;
  return made;
}

std::pair<bool, Json> export_to(ShellClient& client, const std::string& id, const fs::path& output) {
  return client.invoke("export_render", {{"project_id", id}, {"output_path", output.string()}}, 600s);
}

std::pair<bool, Json> open_at(ShellClient& client, const fs::path& root) {
  return client.invoke("project_open", {{"project_path", root.string()}}, 60s);
}

std::set<std::string> names_in(const fs::path& dir) {
  std::set<std::string> out;
  std::error_code ec;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    out.insert(it->path().filename().string());
  }
  return out;
}

// Waits for an "export:progress" of the project at the stage with at least
// `fraction` of its steps done (and at least one).
bool reached(ShellClient& watcher, const std::string& id, const std::string& stage, double fraction) {
  const auto deadline = Clock::now() + 300s;
  while (Clock::now() < deadline) {
    auto e = watcher.next_event("export:progress", 1s);
    if (!e || (*e)["project_id"] != id || (*e)["stage"] != stage) continue;
    const auto done = (*e)["done"].get<std::uint64_t>();
    const auto total = (*e)["total"].get<std::uint64_t>();
    if (done > 0 && static_cast<double>(done) >= fraction * static_cast<double>(total)) return true;
  }
  return false;
}

// The frame hash the project's last finished export recorded.
std::string recorded_frames(const fs::path& root) {
  const Json record = Json::parse(read_text(root / "cache" / "render_frames" / "renderer.export.json"), nullptr, false);
  if (!record.is_object() || !record.contains("video") || !record["video"].is_object()) return "";
  return record["video"].value("frame_hash", "");
}

bool copy_tree(const fs::path& from, const fs::path& to) {
  tvrl_base::Command cmd;
  cmd.program = "/bin/cp";
  cmd.args = {"-a", from.string(), to.string()};
  auto run = tvrl_base::run(cmd, tvrl_base::RunOptions{120s});
  // A frame file renamed while cp reads the folder is no failure of the copy.
  return run.ok() && fs::is_directory(to);
}

class ExportConfined : public ::testing::Test {
 protected:
  void SetUp() override {
    // Orphans of the application become ours, so none can hide.
    ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
    ASSERT_TRUE(preconditions(f));
  }
  Folder f;
};

TEST_F(ExportConfined, RecordEntriesOutsideTheProjectDeleteNothing) {
  AppProcess app(TVRL_TAVREL_EXE, f.env());
  ASSERT_TRUE(app.ok()) << app.stderr_text();
  ShellClient client = app.client();
  auto p = open_with_script(client, f, "Alpha", "Revenue grew steadily in every region.", 1);
  ASSERT_TRUE(p);
  auto [closed, nothing] = client.invoke("project_close", {{"project_id", p->id}});
  ASSERT_TRUE(closed) << nothing.dump();

  // Files of the temporary shape in the person's folders, each named in the
  // project's record: a save in progress, an empty one, a video another
  // program writes (held open without a flock), and look-alikes beside them;
  // lines spelled through "/../" and through a linked folder.
  const std::string mp4 = (std::string("\0\0\0\x18", 4) + "ftypisom") + std::string(900, 'v');
  const fs::path other = f.dir / "other";
  const struct {
    fs::path file;
    std::string bytes;
    bool named;
  } planted[] = {
      {f.home / "Documents" / ".report.docx.tmp-Ab12Cd", "the person's report", true},
      {f.home / "Documents" / ".notes.txt.tmp-Em0000", "", true},
      {other / ".holiday.mp4.tmp-Vd1Vd1", mp4, true},
      {other / ".clip.mp4.tmp-Open01", mp4, true},
      {other / ".empty.mp4.tmp-Dots01", "", false},
      {other / ".linked.mp4.tmp-Link01", mp4, false},
      {f.home / "Documents" / ".report.docx.tmp-Ab12C", "a look-alike", false},
      {f.dir / "shared" / "notes.txt.tmp-Zz99Yy", "a look-alike", false},
  };
  std::string lines;
  for (const auto& file : planted) {
    fs::create_directories(file.file.parent_path());
    ASSERT_TRUE(tvrl_base::write_file_atomic(file.file, file.bytes));
    if (file.named) lines += file.file.string() + "\n";
  }
  lines += (f.home / "Documents" / ".." / ".." / "other" / ".empty.mp4.tmp-Dots01").string() + "\n";
  fs::create_directory_symlink(other, f.dir / "via");
  lines += (f.dir / "via" / ".linked.mp4.tmp-Link01").string() + "\n";
  const int open_file = ::open((other / ".clip.mp4.tmp-Open01").c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
  ASSERT_GE(open_file, 0);
  const fs::path work = p->root / "cache" / "render_frames";
  fs::create_directories(work);
  const std::string record = read_text(work / "renderer.leftovers");
  ASSERT_TRUE(tvrl_base::write_file_atomic(work / "renderer.leftovers", record + lines));

  // The open removes what it removes before it answers; the export's render looks again.
  auto [opened, view] = open_at(client, p->root);
  ASSERT_TRUE(opened) << view.dump();
  auto [exported, result] = export_to(client, p->id, f.videos / "alpha.mp4");
  ::close(open_file);
  ASSERT_TRUE(exported) << result.dump();
  for (const auto& file : planted) {
    EXPECT_TRUE(fs::exists(file.file)) << file.file;
    EXPECT_EQ(read_text(file.file), file.bytes) << file.file;
  }
  // Only the renderer's own drop folders, by name, may stay recorded there.
  EXPECT_EQ(read_text(work / "renderer.leftovers").find('/'), std::string::npos)
      << "the outside lines were kept";
}

// Every file below dir by its relative path, with its bytes; a link by its target.
std::map<std::string, std::string> tree_of(const fs::path& dir) {
  std::map<std::string, std::string> out;
  std::error_code ec;
  for (fs::recursive_directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string rel = fs::relative(it->path(), dir).string();
    std::error_code kind;
    if (it->is_symlink(kind)) {
      out[rel] = "-> " + fs::read_symlink(it->path(), kind).string();
    } else if (it->is_regular_file(kind)) {
      out[rel] = read_text(it->path());
    } else {
      out[rel] = "folder";
    }
  }
  return out;
}

TEST_F(ExportConfined, LinksWhereTheProjectsFoldersShouldBeAreNeverFollowed) {
  AppProcess app(TVRL_TAVREL_EXE, f.env());
  ASSERT_TRUE(app.ok()) << app.stderr_text();
  ShellClient client = app.client();
  auto p = tavrel::testing::create_and_import(client, f.dir / "Alpha.pptx", f.dir / "out");
  ASSERT_TRUE(p);
  auto [closed, nothing] = client.invoke("project_close", {{"project_id", p->id}});
  ASSERT_TRUE(closed) << nothing.dump();
  // A reveal, so the export makes a base image in cache/slides_base.
  ASSERT_TRUE(tvrl_base::write_file_atomic(
      p->root / "ir" / "story.md",
      "---\nslide: 1\ntitle: Results\nvoice_style: warm\nlang: en\n---\n"
      "Revenue grew steadily. [reveal: Revenue grew in every region] In every region.\n\n"
      "---\nslide: 2\ntitle: Outlook\nvoice_style: warm\nlang: en\n---\nWe expect steady growth.\n\n"));

  // The person's folders: frames as "ffmpeg -i x.mp4 frame_%06d.jpg" names them, and notes.
  const fs::path person = f.dir / "person";
  for (const char* folder : {"frames", "pictures", "audio", "timeline"}) {
    fs::create_directories(person / folder);
    ASSERT_TRUE(
        tvrl_base::write_file_atomic(person / folder / "notes.txt", std::string("notes in ") + folder));
  }
  for (int i = 1; i <= 10; ++i) {
    char name[32];
    std::snprintf(name, sizeof name, "frame_%06d.jpg", i);
    ASSERT_TRUE(
        tvrl_base::write_file_atomic(person / "frames" / name, "the person's frame " + std::to_string(i)));
  }
  const auto before = tree_of(person);
  const fs::path cache = p->root / "cache";
  const auto link = [&](const fs::path& place, const fs::path& target) {
    std::error_code ec;
    fs::remove_all(place, ec);
    fs::create_directories(place.parent_path());
    fs::create_symlink(target, place);
  };
  link(cache / "render_frames", person / "frames");
  link(cache / "slides_base", person / "pictures");
  link(cache / "audio" / "en", person / "audio");
  link(cache / "timeline" / "en", person / "timeline");

  auto [opened, view] = open_at(client, p->root);
  ASSERT_TRUE(opened) << view.dump();
  EXPECT_EQ(tree_of(person), before) << "the open";
  auto [exported, result] = export_to(client, p->id, f.videos / "alpha.mp4");
  ASSERT_TRUE(exported) << result.dump();
  EXPECT_EQ(tree_of(person), before) << "the export";
  for (const char* folder : {"render_frames", "slides_base", "audio/en", "timeline/en"}) {
    EXPECT_TRUE(fs::is_directory(fs::symlink_status(cache / folder))) << folder << " is no real folder";
  }
  bool based = false;
  for (const auto& [name, kind] : tree_of(cache / "slides_base"))
    based = based || name.rfind("slide_001-", 0) == 0;
  EXPECT_TRUE(based) << "the reveal made no base image";

  // Again with the links back, and a frame file linked to one of the person's.
  link(cache / "slides_base", person / "pictures");
  link(cache / "audio" / "en", person / "audio");
  link(cache / "timeline" / "en", person / "timeline");
  link(cache / "render_frames" / "frame_000000.jpg", person / "frames" / "frame_000001.jpg");
  auto [again, again_result] = export_to(client, p->id, f.videos / "again.mp4");
  ASSERT_TRUE(again) << again_result.dump();
  EXPECT_EQ(tree_of(person), before) << "the re-export";
  EXPECT_EQ(tavrel::testing::probe_video(f.videos / "again.mp4").codecs,
            (std::vector<std::string>{"h264", "aac"}));
}

TEST_F(ExportConfined, ACopyOpenedBySecondInstanceLeavesTheRunningExportItsVideo) {
  // The MP4 beside the output exists from the join of the pieces on: an
  // ffmpeg that holds the join until the gate file exists keeps it there.
  const fs::path gate = f.dir / "join.gate";
  const fs::path held = f.dir / "held-ffmpeg";
  ASSERT_TRUE(tavrel::testing::write_join_held_ffmpeg(held, gate));
  auto env = f.env();
  env.emplace_back("TVRL_FFMPEG", held.string());
  AppProcess app(TVRL_TAVREL_EXE, env);
  ASSERT_TRUE(app.ok()) << app.stderr_text();
  ShellClient client = app.client();
  auto p = open_with_script(client, f, "Alpha", "Revenue grew steadily in every region while costs fell.", 8);
  ASSERT_TRUE(p);
  const fs::path output = f.videos / "video.mp4";
  auto exporting = std::async(std::launch::async, [&] { return export_to(client, p->id, output); });
  // The gate opens on every way out, so a failure never leaves the export waiting.
  struct OpenGate {
    fs::path gate;
    ~OpenGate() { (void)tvrl_base::write_file_atomic(gate, ""); }
  } open_gate{gate};
  const auto partial = [&] {
    for (const std::string& name : names_in(f.videos)) {
      if (name.rfind(".video.mp4.tmp-", 0) == 0) return true;
    }
    return false;
  };
  const auto deadline = Clock::now() + 300s;
  while (!partial() && Clock::now() < deadline) std::this_thread::sleep_for(20ms);
  ASSERT_TRUE(partial()) << "the join had not begun" << app.stderr_text();

  const fs::path copy = p->root.parent_path() / "Copy.tavpro";
  ASSERT_TRUE(copy_tree(p->root, copy));
  // The copied lock names the first instance, which holds the original only.
  fs::remove(copy / "lock");
  {
    AppProcess other(TVRL_TAVREL_EXE, f.env());
    ASSERT_TRUE(other.ok()) << other.stderr_text();
    ShellClient second = other.client();
    auto [opened, view] = open_at(second, copy);
    EXPECT_TRUE(opened) << view.dump();
    EXPECT_TRUE(partial()) << "the copy's open removed the running export's video";
  }
  ASSERT_TRUE(tvrl_base::write_file_atomic(gate, ""));
  auto [exported, result] = exporting.get();
  ASSERT_TRUE(exported) << result.dump();
  EXPECT_EQ(tavrel::testing::probe_video(output).codecs, (std::vector<std::string>{"h264", "aac"}));
}

TEST_F(ExportConfined, StrayFilesAndAMovedProjectsDropFolderStopNoExport) {
  AppProcess app(TVRL_TAVREL_EXE, f.env());
  ASSERT_TRUE(app.ok()) << app.stderr_text();
  ShellClient client = app.client();
  auto p = open_with_script(client, f, "Alpha", "Revenue grew steadily in every region.", 1);
  ASSERT_TRUE(p);
  auto [closed, nothing] = client.invoke("project_close", {{"project_id", p->id}});
  ASSERT_TRUE(closed) << nothing.dump();

  // A file manager's and a sync tool's files, and frames set aside by a
  // process killed while it deleted them, recorded where the project was.
  const fs::path work = p->root / "cache" / "render_frames";
  const std::string drop = ".renderer.drop-Ab12Cd";
  fs::create_directories(work / drop);
  ASSERT_TRUE(tvrl_base::write_file_atomic(work / drop / "frame_000000.jpg", "old frame"));
  ASSERT_TRUE(tvrl_base::write_file_atomic(work / ".directory", "[Desktop Entry]\nIcon=folder\n"));
  ASSERT_TRUE(tvrl_base::write_file_atomic(work / "frame_000001 (conflict).jpg", "a conflict copy"));
  ASSERT_TRUE(tvrl_base::write_file_atomic(work / "renderer.leftovers", (work / drop).string() + "\n"));

  const fs::path moved = f.dir / "moved" / "Alpha.tavpro";
  fs::create_directories(moved.parent_path());
  fs::rename(p->root, moved);
  const fs::path moved_work = moved / "cache" / "render_frames";
  auto [opened, view] = open_at(client, moved);
  ASSERT_TRUE(opened) << view.dump();
  auto [exported, result] = export_to(client, p->id, f.videos / "moved.mp4");
  ASSERT_TRUE(exported) << result.dump();
  EXPECT_EQ(tavrel::testing::probe_video(f.videos / "moved.mp4").codecs,
            (std::vector<std::string>{"h264", "aac"}));
  EXPECT_EQ(read_text(moved_work / ".directory"), "[Desktop Entry]\nIcon=folder\n");
  EXPECT_EQ(read_text(moved_work / "frame_000001 (conflict).jpg"), "a conflict copy");
  // The dropped frames go in the background.
  const auto deadline = Clock::now() + 60s;
  while (fs::exists(moved_work / drop) && Clock::now() < deadline) std::this_thread::sleep_for(20ms);
  EXPECT_FALSE(fs::exists(moved_work / drop));

  // A copy of the moved project exports too.
  auto [closed_again, none] = client.invoke("project_close", {{"project_id", p->id}});
  ASSERT_TRUE(closed_again) << none.dump();
  const fs::path copy = f.dir / "copied" / "Alpha.tavpro";
  fs::create_directories(copy.parent_path());
  ASSERT_TRUE(copy_tree(moved, copy));
  auto [copy_opened, copy_view] = open_at(client, copy);
  ASSERT_TRUE(copy_opened) << copy_view.dump();
  auto [copy_exported, copy_result] =
      client.invoke("export_render",
                    {{"project_id", p->id},
                     {"output_path", (f.videos / "copied.mp4").string()},
                     {"template", "education_warm_v1"}},
                    600s);
  ASSERT_TRUE(copy_exported) << copy_result.dump();
}

TEST_F(ExportConfined, AFolderSwappedOrMovedDuringAnExportEndsItAndTheOtherProjectStaysItsOwn) {
  AppProcess app(TVRL_TAVREL_EXE, f.env());
  ASSERT_TRUE(app.ok()) << app.stderr_text();
  ShellClient client = app.client();
  auto b = open_with_script(client, f, "Beta", "Two teams double in size while travel stays flat.", 2);
  ASSERT_TRUE(b);
  auto [b_alone, b_result] = export_to(client, b->id, f.videos / "beta_alone.mp4");
  ASSERT_TRUE(b_alone) << b_result.dump();
  const std::string b_frames = recorded_frames(b->root);
  ASSERT_FALSE(b_frames.empty());
  auto [b_closed, nothing] = client.invoke("project_close", {{"project_id", b->id}});
  ASSERT_TRUE(b_closed) << nothing.dump();

  auto a = open_with_script(client, f, "Alpha", "Revenue grew steadily in every region while costs fell.", 8);
  ASSERT_TRUE(a);
  const fs::path away = a->root.parent_path() / "Alpha.away";
  // B's own files, to tell what an export wrote into B's copy.
  const auto voiced_of = [](const fs::path& root) {
    std::map<std::string, std::string> out;
    for (const char* folder : {"cache/audio", "cache/timeline"}) {
      for (const auto& [name, bytes] : tree_of(root / folder)) out[std::string(folder) + "/" + name] = bytes;
    }
    return out;
  };
  const auto b_voiced = voiced_of(b->root);
  const struct {
    const char* what;
    const char* stage;
    double at;        // the share of the stage's steps done first
    bool swap;        // B copied to A's path, else A only moved away
    bool may_finish;  // the export may have committed before the move
  } rounds[] = {{"moved while voicing", "synthesizing", 0.0, false, false},
                {"swapped while voicing", "synthesizing", 0.0, true, false},
                {"swapped at the first frames", "rendering", 0.0, true, false},
                {"swapped midway", "rendering", 0.5, true, false},
                {"moved at the first frames", "rendering", 0.0, false, false},
                {"moved midway", "rendering", 0.5, false, false},
                {"moved at the last frame", "rendering", 1.0, false, true},
                {"swapped at the last frame", "rendering", 1.0, true, true}};
  for (const auto& round : rounds) {
    SCOPED_TRACE(round.what);
    ShellClient watcher = app.client();
    auto exporting = std::async(std::launch::async, [&] { return export_to(client, a->id, f.videos / "alpha.mp4"); });
    ASSERT_TRUE(reached(watcher, a->id, round.stage, round.at)) << app.stderr_text();
    fs::rename(a->root, away);
    const bool copied = !round.swap || copy_tree(b->root, a->root);
    ASSERT_TRUE(copied);
    auto [ok, outcome] = exporting.get();
    if (ok && round.may_finish) {
      // The video was committed before the move: a finished export.
      std::cout << round.what << ": the export had finished\n";
    } else {
      EXPECT_FALSE(ok);
      EXPECT_EQ(outcome.value("code", ""), "E402") << outcome.dump();
      EXPECT_NE(outcome.value("detail", "").find("project folder is gone"), std::string::npos)
          << outcome.dump();
    }
    if (round.swap) {
      EXPECT_EQ(voiced_of(a->root), b_voiced) << "the export wrote into the other project";
      for (const std::string& name : names_in(a->root / "cache" / "render_frames")) {
        EXPECT_EQ(name.find("frame_"), std::string::npos) << name << " was written into the other project";
      }
      // B's copy exports what B exported alone.
      auto [opened, view] = open_at(client, a->root);
      ASSERT_TRUE(opened) << view.dump();
      auto [exported, copy_result] = export_to(client, b->id, f.videos / "beta_copy.mp4");
      ASSERT_TRUE(exported) << copy_result.dump();
      EXPECT_EQ(recorded_frames(a->root), b_frames);
      auto [copy_closed, none] = client.invoke("project_close", {{"project_id", b->id}});
      ASSERT_TRUE(copy_closed) << none.dump();
      fs::remove_all(a->root);
    } else {
      EXPECT_FALSE(fs::exists(a->root)) << "the export made the old path again";
    }
    fs::rename(away, a->root);
    auto [reopened, view] = open_at(client, a->root);
    ASSERT_TRUE(reopened) << view.dump();
  }
  // B itself exports as it did alone.
  auto [b_opened, b_view] = open_at(client, b->root);
  ASSERT_TRUE(b_opened) << b_view.dump();
  auto [b_again, b_again_result] = export_to(client, b->id, f.videos / "beta_again.mp4");
  ASSERT_TRUE(b_again) << b_again_result.dump();
  EXPECT_EQ(recorded_frames(b->root), b_frames);
}

}  // namespace
}  // namespace tavrel
