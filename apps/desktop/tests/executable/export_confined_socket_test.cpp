// An export keeps to its own project, through the executable's socket with
// the real office converter, PDFium, Chromium and ffmpeg: a received record
// naming files elsewhere deletes none of them, a copy of the project opened by
// a second instance leaves the running export its video, stray files and a
// moved project's leftovers in the cache stop no export, and a project folder
// moved or swapped during an export ends it without writing into the other
// project or at the old path.
#include <gtest/gtest.h>
#include <sys/prctl.h>
#include <chrono>
#include <filesystem>
#include <future>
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

// Waits for an "export:progress" of the project while rendering with at
// least `fraction` of the frames done (and at least one).
bool rendered(ShellClient& watcher, const std::string& id, double fraction) {
  const auto deadline = Clock::now() + 300s;
  while (Clock::now() < deadline) {
    auto e = watcher.next_event("export:progress", 1s);
    if (!e || (*e)["project_id"] != id || (*e)["stage"] != "rendering") continue;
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

  // A save in progress in the person's documents, one outside their home,
  // and the look-alikes beside them; the record names the first two.
  const fs::path report = f.home / "Documents" / ".report.docx.tmp-Ab12Cd";
  const fs::path outside = f.dir / "shared" / ".notes.txt.tmp-Zz99Yy";
  const std::vector<fs::path> planted = {report, outside, f.home / "Documents" / ".report.docx.tmp-Ab12C",
                                         f.dir / "shared" / "notes.txt.tmp-Zz99Yy"};
  for (const fs::path& file : planted) {
    fs::create_directories(file.parent_path());
    ASSERT_TRUE(tvrl_base::write_file_atomic(file, "the person's " + file.filename().string()));
  }
  const fs::path work = p->root / "cache" / "render_frames";
  fs::create_directories(work);
  const std::string record = read_text(work / "renderer.leftovers");
  ASSERT_TRUE(tvrl_base::write_file_atomic(work / "renderer.leftovers",
                                           record + report.string() + "\n" + outside.string() + "\n"));

  auto [opened, view] = open_at(client, p->root);
  ASSERT_TRUE(opened) << view.dump();
  auto [exported, result] = export_to(client, p->id, f.videos / "alpha.mp4");
  ASSERT_TRUE(exported) << result.dump();
  for (const fs::path& file : planted) {
    EXPECT_EQ(read_text(file), "the person's " + file.filename().string()) << file;
  }
}

TEST_F(ExportConfined, ACopyOpenedBySecondInstanceLeavesTheRunningExportItsVideo) {
  AppProcess app(TVRL_TAVREL_EXE, f.env());
  ASSERT_TRUE(app.ok()) << app.stderr_text();
  ShellClient client = app.client();
  auto p = open_with_script(client, f, "Alpha", "Revenue grew steadily in every region while costs fell.", 8);
  ASSERT_TRUE(p);
  const fs::path output = f.videos / "video.mp4";
  ShellClient watcher = app.client();
  auto exporting = std::async(std::launch::async, [&] { return export_to(client, p->id, output); });
  ASSERT_TRUE(rendered(watcher, p->id, 0.0)) << app.stderr_text();
  const auto partial = [&] {
    for (const std::string& name : names_in(f.videos)) {
      if (name.rfind(".video.mp4.tmp-", 0) == 0) return true;
    }
    return false;
  };
  ASSERT_TRUE(partial()) << "the encode had not begun";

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
  const struct {
    const char* what;
    double at;  // the share of frames rendered first
    bool swap;  // B copied to A's path, else A only moved away
  } rounds[] = {{"swapped at the first frames", 0.0, true},
                {"swapped midway", 0.5, true},
                {"moved at the first frames", 0.0, false},
                {"moved midway", 0.5, false}};
  for (const auto& round : rounds) {
    SCOPED_TRACE(round.what);
    ShellClient watcher = app.client();
    auto exporting = std::async(std::launch::async, [&] { return export_to(client, a->id, f.videos / "alpha.mp4"); });
    ASSERT_TRUE(rendered(watcher, a->id, round.at)) << app.stderr_text();
    fs::rename(a->root, away);
    const bool copied = !round.swap || copy_tree(b->root, a->root);
    ASSERT_TRUE(copied);
    auto [ok, outcome] = exporting.get();
    EXPECT_FALSE(ok);
    EXPECT_EQ(outcome.value("code", ""), "E402") << outcome.dump();
    EXPECT_NE(outcome.value("detail", "").find("project folder is gone"), std::string::npos) << outcome.dump();
    if (round.swap) {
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
