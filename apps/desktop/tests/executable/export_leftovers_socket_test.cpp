// What an export leaves on disk when the application is killed or quits
// around it, through the executable's socket with the real office converter,
// PDFium, Chromium and ffmpeg: a killed export's partial video goes at the
// next open, the dropped frames are gone once the application has ended or
// been reopened, and a cancel answered true never lets the video replace
// the old file.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/prctl.h>
#include <chrono>
#include <filesystem>
#include <future>
#include <iostream>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "tvrl_base/fs.hpp"
#include "tvrl_base/json.hpp"

#include "render_decks.hpp"
#include "support/app_process.hpp"
#include "support/e2e.hpp"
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

struct Folder : tavrel::testing::ReviewFolder {
  Folder() : ReviewFolder("tvrl-export-leftovers-") {}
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

// Creates and imports the deck with `sentences` sentences of English script
// per slide (reopened so the workspace reads it).
std::optional<ImportedProject> open_with_script(ShellClient& client, const Folder& f, int sentences) {
  auto made = tavrel::testing::create_and_import(client, f.dir / "Review.pptx", f.dir / "out");
  if (!made) return std::nullopt;
  auto [closed, nothing] = client.invoke("project_close", {{"project_id", made->id}});
  EXPECT_TRUE(closed) << nothing.dump();
  std::string story;
  for (std::uint32_t n : {1u, 2u}) {
    story += "---\nslide: " + std::to_string(n) + "\ntitle: Slide " + std::to_string(n) +
             "\nvoice_style: warm\nlang: en\n---\n";
    for (int i = 0; i < sentences; ++i) story += "Revenue grew steadily in every region while costs fell. ";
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

// The temporary video files beside the output, other than `mine`.
std::vector<std::string> partial_videos(const fs::path& folder, const std::string& mine) {
  std::vector<std::string> out;
  for (const std::string& name : names_in(folder)) {
    if (name.rfind(".video.mp4.tmp-", 0) == 0 && name != mine) out.push_back(name);
  }
  return out;
}

// SIGKILL to the application, then every helper it left is killed too (this
// process is their subreaper); answers how many there were.
std::size_t kill_app(AppProcess& app) {
  ::kill(app.pid(), SIGKILL);
  (void)app.terminate(10s);
  std::vector<pid_t> left = tavrel::testing::live_children();
  const auto deadline = Clock::now() + 5s;
  while (!left.empty() && Clock::now() < deadline) {
    std::this_thread::sleep_for(20ms);
    left = tavrel::testing::live_children();
  }
  for (pid_t pid : left) ::kill(pid, SIGKILL);
  return left.size();
}

std::pair<bool, Json> export_to(ShellClient& client, const ImportedProject& p, const fs::path& output) {
  return client.invoke("export_render", {{"project_id", p.id}, {"output_path", output.string()}}, 600s);
}

// The frame folder as a finished export leaves it once its frames are deleted,
// besides its pieces ("piece_" + identity + ".mp4").
const std::set<std::string> kFinishedWork = {"renderer.fingerprint", "renderer.export.json",
                                             "renderer.concat"};

bool piece_name(const std::string& name) {
  return name.size() == 6 + 64 + 4 && name.rfind("piece_", 0) == 0 && name.substr(70) == ".mp4";
}

class ExportLeftovers : public ::testing::Test {
 protected:
  void SetUp() override {
    // Orphans of the application become ours, so none can hide.
    ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
    ASSERT_TRUE(preconditions(f));
  }
  Folder f;
};

TEST_F(ExportLeftovers, AKilledExportsPartialVideoGoesAtTheNextOpenAndNothingElseDoes) {
  const fs::path output = f.videos / "video.mp4";
  const std::string mine = ".video.mp4.tmp-Mine01";  // looks like ours, is the person's
  ASSERT_TRUE(tvrl_base::write_file_atomic(output, "the old video"));
  ASSERT_TRUE(tvrl_base::write_file_atomic(f.videos / mine, "kept"));
  ImportedProject p;
  {
    // The MP4 beside the output exists from the join of the pieces on; the
    // join is held there (its gate never opens) until the kill.
    const fs::path held = f.dir / "held-ffmpeg";
    ASSERT_TRUE(tavrel::testing::write_join_held_ffmpeg(held, f.dir / "join.gate"));
    auto env = f.env();
    env.emplace_back("TVRL_FFMPEG", held.string());
    AppProcess app(TVRL_TAVREL_EXE, env);
    ASSERT_TRUE(app.ok()) << app.stderr_text();
    ShellClient client = app.client();
    auto made = open_with_script(client, f, 8);
    ASSERT_TRUE(made);
    p = *made;
    auto exporting = std::async(std::launch::async, [&] { return export_to(client, p, output); });
    const auto deadline = Clock::now() + 300s;
    while (partial_videos(f.videos, mine).empty() && Clock::now() < deadline) std::this_thread::sleep_for(20ms);
    EXPECT_EQ(partial_videos(f.videos, mine).size(), 1u) << "the join had not begun" << app.stderr_text();
    kill_app(app);
    (void)exporting.get();
  }
  EXPECT_EQ(read_text(output), "the old video");
  ASSERT_EQ(partial_videos(f.videos, mine).size(), 1u);

  {
    // Another account (a home and data folder of its own) opening the
    // project finds no record of its own: the partial video stays.
    auto env = f.env();
    for (auto& [name, value] : env) {
      if (name == "HOME") value = (f.dir / "other").string();
      if (name == "XDG_DATA_HOME") value = (f.dir / "other" / "data").string();
    }
    AppProcess other(TVRL_TAVREL_EXE, env);
    ASSERT_TRUE(other.ok()) << other.stderr_text();
    ShellClient client = other.client();
    auto [opened, view] = client.invoke("project_open", {{"project_path", p.root.string()}}, 60s);
    ASSERT_TRUE(opened) << view.dump();
    EXPECT_EQ(partial_videos(f.videos, mine).size(), 1u) << "another account's open removed the video";
    auto [closed, nothing] = client.invoke("project_close", {{"project_id", p.id}});
    ASSERT_TRUE(closed) << nothing.dump();
  }

  AppProcess again(TVRL_TAVREL_EXE, f.env());
  ASSERT_TRUE(again.ok()) << again.stderr_text();
  ShellClient client = again.client();
  auto [opened, view] = client.invoke("project_open", {{"project_path", p.root.string()}}, 60s);
  ASSERT_TRUE(opened) << view.dump();
  EXPECT_EQ(names_in(f.videos), (std::set<std::string>{"video.mp4", mine}));
  EXPECT_EQ(read_text(f.videos / mine), "kept");

  auto [exported, result] = export_to(client, p, output);
  ASSERT_TRUE(exported) << result.dump();
  EXPECT_EQ(names_in(f.videos), (std::set<std::string>{"video.mp4", mine}));
  EXPECT_EQ(tavrel::testing::probe_video(output).codecs, (std::vector<std::string>{"h264", "aac"}));
}

TEST_F(ExportLeftovers, AfterAQuitOrAKillTheDroppedFramesAreGone) {
  ImportedProject p;
  const auto frames_left = [&](const ImportedProject& project) {
    const fs::path cache = project.root / "cache";
    std::set<std::string> out;
    for (const std::string& name : names_in(cache / "render_frames")) {
      if (kFinishedWork.count(name) == 0 && !piece_name(name)) out.insert("render_frames/" + name);
    }
    for (const std::string& name : names_in(cache)) {
      if (name.rfind(".render_frames", 0) == 0) out.insert(name);
    }
    return out;
  };
  {
    // A quit right after the export: project_close, then SIGTERM.
    AppProcess app(TVRL_TAVREL_EXE, f.env());
    ASSERT_TRUE(app.ok()) << app.stderr_text();
    ShellClient client = app.client();
    auto made = open_with_script(client, f, 8);
    ASSERT_TRUE(made);
    p = *made;
    auto [exported, result] = export_to(client, p, f.videos / "first.mp4");
    ASSERT_TRUE(exported) << result.dump();
    auto [closed, nothing] = client.invoke("project_close", {{"project_id", p.id}});
    ASSERT_TRUE(closed) << nothing.dump();
    auto status = app.terminate(30s);
    ASSERT_TRUE(status.has_value()) << "the application did not end in time";
    EXPECT_TRUE(status->success()) << status->describe() << app.stderr_text();
  }
  EXPECT_EQ(frames_left(p), std::set<std::string>{});

  {
    // A kill right after an export that captured anew (another template).
    AppProcess app(TVRL_TAVREL_EXE, f.env());
    ASSERT_TRUE(app.ok()) << app.stderr_text();
    ShellClient client = app.client();
    auto [opened, view] = client.invoke("project_open", {{"project_path", p.root.string()}}, 60s);
    ASSERT_TRUE(opened) << view.dump();
    auto [exported, result] = client.invoke("export_render",
                                            {{"project_id", p.id},
                                             {"output_path", (f.videos / "second.mp4").string()},
                                             {"template", "education_warm_v1"}},
                                            600s);
    ASSERT_TRUE(exported) << result.dump();
    ASSERT_GT(result["captured"].get<std::uint64_t>(), 0u);
    kill_app(app);
  }
  AppProcess again(TVRL_TAVREL_EXE, f.env());
  ASSERT_TRUE(again.ok()) << again.stderr_text();
  ShellClient client = again.client();
  auto [opened, view] = client.invoke("project_open", {{"project_path", p.root.string()}}, 60s);
  ASSERT_TRUE(opened) << view.dump();
  // The deletion resumed at the open runs in the background.
  const auto deadline = Clock::now() + 60s;
  while (!frames_left(p).empty() && Clock::now() < deadline) std::this_thread::sleep_for(20ms);
  EXPECT_EQ(frames_left(p), std::set<std::string>{});
}

TEST_F(ExportLeftovers, ACancelAnsweredTrueKeepsTheOldVideoOverTwentyRounds) {
  AppProcess app(TVRL_TAVREL_EXE, f.env());
  ASSERT_TRUE(app.ok()) << app.stderr_text();
  ShellClient client = app.client();
  auto made = open_with_script(client, f, 2);
  ASSERT_TRUE(made);
  const ImportedProject p = *made;
  const fs::path first = f.videos / "first.mp4";
  auto [exported, result] = export_to(client, p, first);
  ASSERT_TRUE(exported) << result.dump();
  const std::string video = read_text(first);
  ASSERT_FALSE(video.empty());

  // An unchanged project copies the recorded video (the last one written):
  // time one such export, then cancel ever closer to its end, later after a
  // cancelled round and earlier after a finished one, so the rounds gather
  // where the answer turns from true to false. Each round writes a file of
  // its own, so the recorded video stays intact.
  const auto start = Clock::now();
  auto [copied, copy_result] = export_to(client, p, f.videos / "copy.mp4");
  ASSERT_TRUE(copied) << copy_result.dump();
  auto delay = std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - start) / 2;
  ASSERT_EQ(read_text(f.videos / "copy.mp4"), video);

  ShellClient canceller = app.client();
  int cancelled = 0;
  int finished = 0;
  for (int round = 0; round < 20; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    const fs::path output = f.videos / ("round_" + std::to_string(round) + ".mp4");
    ASSERT_TRUE(tvrl_base::write_file_atomic(output, "the old video"));
    auto exporting = std::async(std::launch::async, [&] { return export_to(client, p, output); });
    std::this_thread::sleep_for(delay);  // the moment of the cancel, not a wait for a condition
    auto [sent, answer] = canceller.invoke("export_cancel", {{"project_id", p.id}});
    ASSERT_TRUE(sent) << answer.dump();
    auto [ok, outcome] = exporting.get();
    if (answer == true) {
      ++cancelled;
      EXPECT_FALSE(ok) << "the export went on after its cancel was answered true";
      EXPECT_EQ(outcome.value("code", ""), "E505") << outcome.dump();
      EXPECT_TRUE(read_text(output) == "the old video") << "the old video was replaced";
      delay = delay * 5 / 4 + 1ms;
    } else {
      ++finished;
      EXPECT_TRUE(ok) << outcome.dump();
      EXPECT_TRUE(read_text(output) == video) << "the finished export wrote another video";
      delay = delay * 4 / 5;
    }
    for (const std::string& name : names_in(f.videos)) EXPECT_NE(name[0], '.') << name;
  }
  std::cout << cancelled << " rounds cancelled, " << finished << " finished\n";
  EXPECT_GT(finished, 0) << "no cancel came late enough to meet the end of an export";
}

}  // namespace
}  // namespace tavrel
