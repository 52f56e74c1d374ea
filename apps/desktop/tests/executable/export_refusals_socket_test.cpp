// An export that could not finish, or would write into its own project, is
// refused at once and changes nothing, through the executable's socket with
// the real office converter, PDFium, Chromium and ffmpeg: an output inside
// the project folder however spelled (a second mount of the project folder
// too), an output that is a folder, an output folder on a read-only file
// system, and a per-user data folder that is read-only, a file or a link that
// leads nowhere. And the encoders' files an export whose project was moved
// away could not remove go at the moved project's next open. The mounts are
// made in a mount namespace of the test's own (skipped where not allowed).
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <future>
#include <iostream>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "tvrl_base/fs.hpp"
#include "tvrl_base/json.hpp"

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

// A refusal is answered within this much: it comes before any voicing or capture.
constexpr auto kAtOnce = 1s;

// Before any test starts a child.
[[maybe_unused]] ::testing::Environment* const kPrivateMounts =
    ::testing::AddGlobalTestEnvironment(new tvrl_renderd::testing::PrivateMounts);

struct Folder : tavrel::testing::ReviewFolder {
  Folder() : ReviewFolder("tvrl-export-refusals-") {}
  fs::path data = home / "data" / "Tavrel";
};

// A file system mounted for the test, gone with it.
struct Mount {
  fs::path at;
  bool ok = false;
  ~Mount() {
    if (ok) ::umount2(at.c_str(), MNT_DETACH);
  }
};

// `at` made read-only where it stands, its files kept; ok false when this machine does not allow it.
void read_only(Mount& m, const fs::path& at) {
  m.at = at;
  m.ok = tvrl_renderd::testing::mount_refusal().empty() &&
         ::mount(at.c_str(), at.c_str(), nullptr, MS_BIND, nullptr) == 0;
  if (m.ok && ::mount(nullptr, at.c_str(), nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr) != 0) {
    ::umount2(at.c_str(), MNT_DETACH);
    m.ok = false;
  }
}

// The project closed, its script rewritten with `words` on each slide, and opened again.
bool rewrite(ShellClient& client, const ImportedProject& p, const std::string& words) {
  auto [closed, nothing] = client.invoke("project_close", {{"project_id", p.id}});
  EXPECT_TRUE(closed) << nothing.dump();
  std::string story;
  for (std::uint32_t n : {1u, 2u}) {
    story += "---\nslide: " + std::to_string(n) + "\ntitle: Slide " + std::to_string(n) +
             "\nvoice_style: warm\nlang: en\n---\n" + words + "\n\n";
  }
  EXPECT_TRUE(tvrl_base::write_file_atomic(p.root / "ir" / "story.md", story));
  auto [opened, view] = client.invoke("project_open", {{"project_path", p.root.string()}}, 60s);
  EXPECT_TRUE(opened) << view.dump();
  return closed && opened;
}

std::optional<ImportedProject> open_with_script(ShellClient& client, const Folder& f) {
  auto made = tavrel::testing::create_and_import(client, f.dir / "Review.pptx", f.dir / "out");
  if (!made || !rewrite(client, *made, "Revenue grew steadily in every region.")) return std::nullopt;
  return made;
}

std::pair<bool, Json> export_to(ShellClient& client, const std::string& id, const fs::path& output) {
  return client.invoke("export_render", {{"project_id", id}, {"output_path", output.string()}}, 600s);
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

// Waits until the cache stands still after a finished export: its frames go
// in the background after the answer, a folder of them at a time, and the
// record naming that folder (renderer.leftovers) goes last, once the folder is.
bool settled(const fs::path& work) {
  const auto deadline = Clock::now() + 60s;
  while (Clock::now() < deadline) {
    bool dropping = false;
    std::error_code ec;
    for (fs::directory_iterator it(work, ec), end; !ec && it != end; it.increment(ec)) {
      const std::string name = it->path().filename().string();
      dropping = dropping || name.rfind(".renderer.drop-", 0) == 0 || name.rfind("frame_", 0) == 0 ||
                 name == "renderer.leftovers";
    }
    if (!dropping) return true;
    std::this_thread::sleep_for(50ms);
  }
  return false;
}

struct Refusal {
  bool ok = true;
  Json answer;
  Clock::duration took{};
};

Refusal refused(ShellClient& client, const std::string& id, const fs::path& output) {
  const auto sent = Clock::now();
  auto [ok, answer] = export_to(client, id, output);
  return Refusal{ok, answer, Clock::now() - sent};
}

long long whole_ms(Clock::duration d) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
}

class ExportRefusals : public ::testing::Test {
 protected:
  void SetUp() override {
    // Orphans of the application become ours, so none can hide.
    ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
    ASSERT_TRUE(tavrel::testing::installed({"/usr/bin/soffice", "/usr/bin/chromium", "/usr/bin/ffmpeg"}));
    ASSERT_EQ(f.made, "");
  }
  Folder f;
};

TEST_F(ExportRefusals, AnOutputInsideItsOwnProjectIsRefusedAtOnceAndChangesNothing) {
  AppProcess app(TVRL_TAVREL_EXE, f.env());
  ASSERT_TRUE(app.ok()) << app.stderr_text();
  ShellClient client = app.client();
  ShellClient watcher = app.client();
  auto p = open_with_script(client, f);
  ASSERT_TRUE(p);
  auto [exported, result] = export_to(client, p->id, f.videos / "talk.mp4");
  ASSERT_TRUE(exported) << result.dump();
  const fs::path work = p->root / "cache" / "render_frames";
  ASSERT_TRUE(settled(work));
  std::string piece;
  for (const auto& e : fs::directory_iterator(work)) {
    const std::string name = e.path().filename().string();
    if (name.rfind("piece_", 0) == 0) piece = name;
  }
  ASSERT_NE(piece, "") << "the export kept no piece";
  fs::create_directory_symlink(p->root / "cache", f.dir / "into-cache");

  (void)progress_of(watcher, p->id);
  const auto before = tree_of(p->root);
  const struct {
    const char* what;
    fs::path output;
  } cases[] = {
      {"the project file", p->root / "project.json"},
      {"the export record", work / "renderer.export.json"},
      {"a piece", work / piece},
      {"a new name", p->root / "talk.mp4"},
      {"a new name in a new folder", p->root / "videos" / "talk.mp4"},
      {"the folder itself", p->root},
      {"through ..", f.videos / ".." / p->root.lexically_relative(f.dir) / "project.json"},
      {"through a link", f.dir / "into-cache" / "render_frames" / "renderer.export.json"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const Refusal r = refused(client, p->id, c.output);
    ASSERT_FALSE(r.ok) << r.answer.dump();
    EXPECT_LT(r.took, kAtOnce) << "refused after " << whole_ms(r.took) << " ms";
    EXPECT_EQ(r.answer.value("code", ""), "E402") << r.answer.dump();
    EXPECT_EQ(r.answer.value("message_key", ""), "error.export.output_in_project");
    ASSERT_TRUE(r.answer.contains("params")) << r.answer.dump();
    EXPECT_EQ(fs::path(r.answer["params"].value("folder", "")), p->root);
    EXPECT_NE(r.answer.value("detail", "").find(p->root.string()), std::string::npos) << r.answer.dump();
    EXPECT_EQ(progress_of(watcher, p->id), std::vector<Json>{}) << "the refused export began";
  }
  EXPECT_TRUE(tree_of(p->root) == before) << "the project changed";
  EXPECT_FALSE(fs::exists(p->root / "videos"));
}

// A folder at the output, and the project's own file reached through a
// second mount of the project folder (another path to the same folder), are
// refused before anything is voiced; the project is untouched and opens again.
TEST_F(ExportRefusals, AFolderOutputAndTheProjectThroughASecondMountAreRefusedAtOnce) {
  AppProcess app(TVRL_TAVREL_EXE, f.env());
  ASSERT_TRUE(app.ok()) << app.stderr_text();
  ShellClient client = app.client();
  ShellClient watcher = app.client();
  // A new script: an export that began would voice it first.
  auto p = open_with_script(client, f);
  ASSERT_TRUE(p);
  (void)progress_of(watcher, p->id);
  const std::string meta = read_text(p->root / "project.json");
  ASSERT_FALSE(meta.empty());
  const auto before = tree_of(p->root);

  const fs::path folder = f.videos / "talk.mp4";
  fs::create_directories(folder);
  ASSERT_TRUE(tvrl_base::write_file_atomic(folder / "notes.txt", "kept"));
  const fs::path second = f.dir / "second";
  fs::create_directories(second);
  Mount mount;
  mount.at = second;
  const std::string& refusal = tvrl_renderd::testing::mount_refusal();
  mount.ok = refusal.empty() && ::mount(p->root.c_str(), second.c_str(), nullptr, MS_BIND, nullptr) == 0;
  if (!mount.ok) {
    std::cout << "skipped (a second mount): " << (refusal.empty() ? std::strerror(errno) : refusal) << "\n";
  }

  const struct {
    const char* what;
    fs::path output;
    bool mounted;  // needs the second mount
    const char* code;
    const char* key;
    fs::path named;  // the folder the message names
    const char* detail;
  } cases[] = {
      {"a folder", folder, false, "E503", "error.render.failed", folder, "Is a directory"},
      {"the project file through a second mount", second / "project.json", true, "E402",
       "error.export.output_in_project", p->root, "reached by another path"},
      {"a new folder through a second mount", second / "videos" / "talk.mp4", true, "E402",
       "error.export.output_in_project", p->root, "reached by another path"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    if (c.mounted && !mount.ok) continue;
    const Refusal r = refused(client, p->id, c.output);
    ASSERT_FALSE(r.ok) << r.answer.dump();
    EXPECT_LT(r.took, kAtOnce) << "refused after " << whole_ms(r.took) << " ms";
    EXPECT_EQ(r.answer.value("code", ""), c.code) << r.answer.dump();
    EXPECT_EQ(r.answer.value("message_key", ""), c.key) << r.answer.dump();
    ASSERT_TRUE(r.answer.contains("params")) << r.answer.dump();
    EXPECT_EQ(fs::path(r.answer["params"].value("folder", "")), c.named);
    EXPECT_NE(r.answer.value("detail", "").find(c.detail), std::string::npos) << r.answer.dump();
    EXPECT_EQ(progress_of(watcher, p->id), std::vector<Json>{}) << "the refused export began";
  }
  EXPECT_TRUE(tree_of(p->root) == before) << "nothing was voiced, yet the project changed";
  EXPECT_EQ(read_text(p->root / "project.json"), meta);
  EXPECT_EQ(read_text(folder / "notes.txt"), "kept");
  EXPECT_FALSE(fs::exists(p->root / "videos"));
  auto [closed, nothing] = client.invoke("project_close", {{"project_id", p->id}});
  ASSERT_TRUE(closed) << nothing.dump();
  auto [opened, view] = client.invoke("project_open", {{"project_path", p->root.string()}}, 60s);
  EXPECT_TRUE(opened) << view.dump();
}

TEST_F(ExportRefusals, AnExportThatCouldNotWriteItsVideoOrItsRecordEndsBeforeItBegins) {
  AppProcess app(TVRL_TAVREL_EXE, f.env());
  ASSERT_TRUE(app.ok()) << app.stderr_text();
  ShellClient client = app.client();
  ShellClient watcher = app.client();
  auto p = open_with_script(client, f);
  ASSERT_TRUE(p);
  const fs::path output = f.videos / "talk.mp4";
  auto [exported, result] = export_to(client, p->id, output);
  ASSERT_TRUE(exported) << result.dump();
  ASSERT_TRUE(settled(p->root / "cache" / "render_frames"));
  const std::string earlier = read_text(output);
  ASSERT_FALSE(earlier.empty());
  ASSERT_TRUE(fs::is_directory(f.data / "renders"));
  // A new script: an export that began would voice it first.
  ASSERT_TRUE(rewrite(client, *p, "Costs fell in every region while margins rose."));
  (void)progress_of(watcher, p->id);
  const auto project = tree_of(p->root);

  // A folder of videos made read-only, its earlier video in it.
  const fs::path shelf = f.dir / "shelf";
  fs::create_directories(shelf);
  ASSERT_TRUE(tvrl_base::write_file_atomic(shelf / "talk.mp4", earlier));
  const fs::path aside = f.dir / "data-aside";

  const struct {
    const char* what;
    const char* key;
    fs::path output;
    fs::path folder;  // the folder the message names
    const char* detail;
  } cases[] = {
      {"a read-only output folder", "error.export.output_folder_unwritable", shelf / "talk.mp4", shelf,
       "Read-only file system"},
      {"a read-only data folder", "error.export.data_folder_unwritable", output, f.data / "renders",
       "Read-only file system"},
      {"a file for the data folder", "error.export.data_folder_unwritable", output, f.data, ""},
      {"a link to nowhere for the data folder", "error.export.data_folder_link", output, f.data,
       "which does not exist"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Mount mount;
    const std::string what = c.what;
    if (what == "a read-only output folder") read_only(mount, shelf);
    if (what == "a read-only data folder") read_only(mount, f.data);
    if ((what == "a read-only output folder" || what == "a read-only data folder") && !mount.ok) {
      std::cout << "skipped (" << what << "): no read-only mount can be made here\n";
      continue;
    }
    if (what == "a file for the data folder") {
      fs::rename(f.data, aside);
      ASSERT_TRUE(tvrl_base::write_file_atomic(f.data, "a file in the data folder's place"));
    }
    if (what == "a link to nowhere for the data folder") {
      fs::rename(f.data, aside);
      fs::create_directory_symlink(f.dir / "nowhere", f.data);
    }

    const Refusal r = refused(client, p->id, c.output);
    ASSERT_FALSE(r.ok) << r.answer.dump();
    EXPECT_LT(r.took, kAtOnce) << "refused after " << whole_ms(r.took) << " ms";
    EXPECT_EQ(r.answer.value("code", ""), "E503") << r.answer.dump();
    EXPECT_EQ(r.answer.value("message_key", ""), c.key) << r.answer.dump();
    ASSERT_TRUE(r.answer.contains("params")) << r.answer.dump();
    EXPECT_EQ(fs::path(r.answer["params"].value("folder", "")), c.folder);
    EXPECT_NE(r.answer.value("detail", "").find(c.detail), std::string::npos) << r.answer.dump();
    EXPECT_EQ(progress_of(watcher, p->id), std::vector<Json>{}) << "the refused export began";
    EXPECT_EQ(read_text(c.output), earlier) << "the earlier video changed";
    EXPECT_FALSE(fs::exists(f.dir / "nowhere"));

    if (fs::exists(aside)) {
      fs::remove(f.data);
      fs::rename(aside, f.data);
    }
  }
  EXPECT_TRUE(tree_of(p->root) == project) << "nothing was voiced or captured, yet the project changed";
  // Once the folders take files again the export goes on.
  auto [again, answer] = export_to(client, p->id, output);
  EXPECT_TRUE(again) << answer.dump();
}

// The temporary files of piece and soundtrack encoders in a work folder.
std::vector<std::string> encoder_temps(const fs::path& work) {
  std::vector<std::string> out;
  std::error_code ec;
  for (fs::directory_iterator it(work, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if ((name.rfind(".piece_", 0) == 0 || name.rfind(".renderer.soundtrack.tmp-", 0) == 0) &&
        name.find(".tmp-") != std::string::npos) {
      out.push_back(name);
    }
  }
  return out;
}

TEST_F(ExportRefusals, WhatTheEncodersOfAProjectMovedAwayLeftGoesAtItsNextOpen) {
  // The soundtrack's encode is held once its file is whole: the file is in
  // the work folder when the project moves, and the export cannot end first.
  const fs::path ffmpeg = f.dir / "held-ffmpeg";
  const fs::path held = f.dir / "soundtrack.held";
  const fs::path gate = f.dir / "soundtrack.gate";
  ASSERT_TRUE(tavrel::testing::write_soundtrack_held_ffmpeg(ffmpeg, held, gate));
  auto env = f.env();
  env.emplace_back("TVRL_FFMPEG", ffmpeg.string());
  AppProcess app(TVRL_TAVREL_EXE, env);
  ASSERT_TRUE(app.ok()) << app.stderr_text();
  ShellClient client = app.client();
  ShellClient watcher = app.client();
  auto p = tavrel::testing::create_and_import(client, f.dir / "Review.pptx", f.dir / "out");
  ASSERT_TRUE(p);
  std::string words;
  for (int i = 0; i < 12; ++i) words += "Revenue grew steadily in every region while costs fell. ";
  ASSERT_TRUE(rewrite(client, *p, words));

  auto exporting =
      std::async(std::launch::async, [&] { return export_to(client, p->id, f.videos / "talk.mp4"); });
  // The gate opens on every way out, so a failure never leaves the export waiting.
  struct OpenGate {
    fs::path gate;
    ~OpenGate() { (void)tvrl_base::write_file_atomic(gate, ""); }
  } open_gate{gate};
  bool capturing = false;
  const auto deadline = Clock::now() + 300s;
  while (!capturing && Clock::now() < deadline) {
    auto e = watcher.next_event("export:progress", 1s);
    capturing = e && (*e)["project_id"] == p->id && e->value("step", "") == "capturing" && (*e)["done"] > 0;
  }
  ASSERT_TRUE(capturing) << app.stderr_text();
  while (!fs::exists(held) && Clock::now() < deadline) std::this_thread::sleep_for(20ms);
  ASSERT_TRUE(fs::exists(held)) << "the soundtrack was not encoded" << app.stderr_text();
  const fs::path away = p->root.string() + ".away";
  fs::rename(p->root, away);
  ASSERT_TRUE(tvrl_base::write_file_atomic(gate, ""));
  auto [exported, answer] = exporting.get();
  ASSERT_FALSE(exported) << answer.dump();
  const fs::path work = away / "cache" / "render_frames";
  const std::vector<std::string> left = encoder_temps(work);
  ASSERT_TRUE(std::any_of(left.begin(), left.end(),
                          [](const std::string& name) { return name.rfind(".renderer.soundtrack.tmp-", 0) == 0; }))
      << "the export left no soundtrack file: " << left.size() << " encoder files";

  auto [opened, view] = client.invoke("project_open", {{"project_path", away.string()}}, 60s);
  ASSERT_TRUE(opened) << view.dump();
  EXPECT_EQ(encoder_temps(work), std::vector<std::string>{}) << "left before the open: " << left.size();
}

}  // namespace
}  // namespace tavrel
