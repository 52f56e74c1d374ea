// The application killed with SIGKILL in the middle of its work: during the
// office import, while drafting against the stand-in language-model server,
// and during the capture of an export. No helper it started may outlive it,
// reopening the project clears what interrupted writes left behind, and an
// import cut short runs again to a complete video.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/prctl.h>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tvrl_base/fs.hpp"
#include "tvrl_base/json.hpp"

#include "render_decks.hpp"
#include "support/app_process.hpp"
#include "support/e2e.hpp"
#include "support/llama_standin.hpp"
#include "support/socket_project.hpp"
#include "support/voice_fixture.hpp"

namespace tavrel {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using tavrel::testing::AppProcess;
using tavrel::testing::descendants;
using tavrel::testing::Proc;
using tavrel::testing::ImportedProject;
using tavrel::testing::ShellClient;
using tvrl_base::json::Json;
using Clock = std::chrono::steady_clock;

// A three-slide deck, the speech models, and the stand-in server's files.
struct Folder {
  tvrl_base::TempDir tmp = std::move(tvrl_base::TempDir::create("tvrl-app-kill-").value());
  tavrel::synthesize::testing::SpeechEnv speech;
  // Members are set up in the order they are declared, so `tmp` has to stay above this one.
  fs::path dir = tmp.path();
  // Empty if the deck was made, else the error text, which preconditions() reports.
  std::string made;

  Folder() {
    fs::create_directories(dir / "home");
    fs::create_directories(dir / "tmp");
    // The page measures 25.4 by 14.2875, a ratio of 16:9. Each of the three slides has a title and
    // one line of text.
    made = render_decks::make_pptx(
        dir, {{"Review", render_decks::fodp(25.4, 14.2875,
                                            {{"Quarterly results", "Revenue grew in every region"},
                                             {"Costs and margins", "Costs fell while margins rose"},
                                             {"Outlook", "We expect steady growth next year"}})}});
    tavrel::translate::testing::write_text(dir / "gemma-4-E4B-it-Q4_0.gguf", "model");
    tavrel::translate::testing::write_text(dir / "mmproj.gguf", "projector");
  }

  // With the stand-in server, which stays unhealthy so a drafting run keeps waiting on it,
  // and a temporary folder of the application's own.
  std::vector<std::pair<std::string, std::string>> env() const {
    auto out = tavrel::testing::office_env(dir);
    out.emplace_back("TMPDIR", (dir / "tmp").string());
    out.emplace_back("TVRL_LLAMA_SERVER", tavrel::translate::testing::standin_llama_server().string());
    out.emplace_back("TVRL_LLM_MODEL", (dir / "gemma-4-E4B-it-Q4_0.gguf").string());
    out.emplace_back("TVRL_MMPROJ", (dir / "mmproj.gguf").string());
    out.emplace_back("TVRL_STANDIN_LOG", (dir / "standin.jsonl").string());
    // 600000 ms is 600 s, longer than the 300 s lifetime set below, so the server does not turn
    // healthy within it.
    out.emplace_back("TVRL_STANDIN_UNHEALTHY_MS", "600000");
    out.emplace_back("TVRL_STANDIN_LIFETIME_S", "300");
    return out;
  }
};

// Waits until a process below the application has a name starting with the prefix.
bool helper_running(const AppProcess& app, const std::string& prefix, std::chrono::seconds limit) {
  // Looks at the whole process tree every 20 ms, so helpers started by other helpers are found
  // too. False means the limit passed without a match.
  const auto deadline = Clock::now() + limit;
  while (Clock::now() < deadline) {
    for (const Proc& p : descendants(app.pid())) {
      if (p.name.rfind(prefix, 0) == 0) return true;
    }
    std::this_thread::sleep_for(20ms);
  }
  return false;
}

// SIGKILL to the application; then the processes it left alive 5 s later
// (each is an orphan of ours, this process being their subreaper).
std::string kill_and_list_survivors(AppProcess& app) {
  // Taken before the kill, because afterwards the survivors are known by process id alone and this
  // list supplies their names.
  std::vector<Proc> before = descendants(app.pid());
  ::kill(app.pid(), SIGKILL);
  (void)app.terminate(10s);  // reaps it
  // Helpers get 5 s to notice that the application is gone; the loop ends early once none is left.
  const auto deadline = Clock::now() + 5s;
  std::vector<pid_t> left = tavrel::testing::live_children();
  while (!left.empty() && Clock::now() < deadline) {
    std::this_thread::sleep_for(20ms);
    left = tavrel::testing::live_children();
  }
  std::string names;
  for (pid_t pid : left) {
    // Stays "?" for a process that was not yet running when the list was taken.
    std::string name = "?";
    for (const Proc& p : before) {
      if (p.pid == pid) name = p.name;
    }
    // Each survivor is named for the failure message and then killed, so it cannot be counted
    // against a later test. An empty result means that nothing outlived the application.
    names += (names.empty() ? "" : ", ") + name + " (" + std::to_string(pid) + ")";
    ::kill(pid, SIGKILL);
  }
  return names;
}

// Matches a leading dot, any name, ".tmp-" and six more characters. In ".project.json.tmp-Ab12Cd"
// the mark is at 13, and 13 + 5 + 6 is the full length of 24.
bool is_temp_name(const std::string& name) {
  const std::size_t mark = name.rfind(".tmp-");
  return !name.empty() && name[0] == '.' && mark != std::string::npos && name.size() == mark + 5 + 6;
}

std::vector<std::string> temp_files(const fs::path& root) {
  std::vector<std::string> out;
  // With an error code the walk does not throw: it ends at the first error and returns what was
  // found so far.
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(root, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    if (is_temp_name(it->path().filename().string()))
      out.push_back(it->path().lexically_relative(root).string());
  }
  return out;
}

// Opens the project in a fresh application and answers the temporary files left in it.
std::vector<std::string> temps_after_reopen(const Folder& f, const fs::path& root) {
  AppProcess again(TVRL_TAVREL_EXE, f.env());
  // EXPECT and not ASSERT, since ASSERT cannot be used in a function that returns a value.
  EXPECT_TRUE(again.ok()) << again.stderr_text();
  ShellClient client = again.client();
  auto [opened, view] = client.invoke("project_open", {{"project_path", root.string()}}, 60s);
  EXPECT_TRUE(opened) << view.dump();
  // Listed as soon as the open has been answered, so the clean-up has to be finished by then.
  return temp_files(root);
}

// The browser profile folders of the process in the folder.
std::vector<std::string> profiles_of(const fs::path& folder, pid_t pid) {
  std::vector<std::string> out;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(folder, ec)) {
    const std::string name = e.path().filename().string();
    // The dash after the process id matters: without it, id 12 would also match the folders of
    // 123.
    if (name.rfind("tvrl-render-" + std::to_string(pid) + "-", 0) == 0) out.push_back(name);
  }
  return out;
}

// False if a needed program is absent or the deck could not be made; in the second case the reason
// is added as a failure.
bool preconditions(const Folder& f) {
  if (!tavrel::testing::installed({"/usr/bin/soffice", "/usr/bin/chromium", "/usr/bin/ffmpeg"})) return false;
  if (!f.made.empty()) {
    ADD_FAILURE() << f.made;
    return false;
  }
  return true;
}

// googletest builds a new fixture for each test, so every test has its own folder and deck. A
// fatal failure in SetUp keeps the test body from running.
class AppKill : public ::testing::Test {
 protected:
  void SetUp() override {
    // Orphans of the application become ours, so none can hide.
    ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
    ASSERT_TRUE(preconditions(f));
  }
  Folder f;
};

TEST_F(AppKill, DuringTheImportTheOfficeConverterGoesToo) {
  AppProcess app(TVRL_TAVREL_EXE, f.env());
  ASSERT_TRUE(app.ok()) << app.stderr_text();
  ShellClient client = app.client();
  auto [created, view] = client.invoke(
      "project_create",
      {{"pptx_path", (f.dir / "Review.pptx").string()}, {"output_dir", (f.dir / "out").string()}}, 60s);
  ASSERT_TRUE(created) << view.dump();
  const fs::path root = view["project_path"].get<std::string>();
  // The call blocks until it is answered, and the application is killed before that, so it needs a
  // thread of its own. The id is copied into the lambda.
  std::thread importing([&, id = view["project_id"].get<std::string>()] {
    client.invoke("project_import", {{"project_id", id}}, 300s);
  });
  const bool converting = helper_running(app, "soffice.bin", 120s);
  // Not an ASSERT: returning early would destroy a thread that has not been joined, which ends the
  // whole test program.
  EXPECT_TRUE(converting) << "the office converter never ran";
  // The kill has to come before the join, because losing the application is what ends the pending
  // call.
  const std::string survivors = kill_and_list_survivors(app);
  importing.join();
  EXPECT_EQ(survivors, "") << "outlived the application";
  EXPECT_EQ(temps_after_reopen(f, root), std::vector<std::string>{});
}

// The office converter's scratch folders directly in `source`.
std::vector<std::string> scratch_folders(const fs::path& source) {
  // Looks at direct children of the folder only, and gives an empty list if the folder cannot be
  // read.
  std::vector<std::string> out;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(source, ec)) {
    const std::string name = e.path().filename().string();
    if (name.rfind(".soffice-", 0) == 0) out.push_back(name);
  }
  return out;
}

// An import cut short during the conversion leaves "importing" and the
// converter's scratch folder. The next run opens the project back in
// "created" without that folder; import, generation (the slides' own text,
// no language model) and export then make a video of every slide.
TEST_F(AppKill, AnImportCutShortRunsAgainToACompleteVideo) {
  ASSERT_TRUE(tavrel::testing::installed({"/usr/bin/ffprobe"}));
  const auto env = tavrel::testing::office_env(f.dir);
  // Declared outside the block because the second run needs both after the first application is
  // gone.
  std::string id;
  fs::path root;
  {
    AppProcess app(TVRL_TAVREL_EXE, env);
    ASSERT_TRUE(app.ok()) << app.stderr_text();
    ShellClient client = app.client();
    auto [created, view] = client.invoke(
        "project_create",
        {{"pptx_path", (f.dir / "Review.pptx").string()}, {"output_dir", (f.dir / "out").string()}}, 60s);
    ASSERT_TRUE(created) << view.dump();
    id = view["project_id"].get<std::string>();
    root = view["project_path"].get<std::string>();
    std::thread importing([&] { client.invoke("project_import", {{"project_id", id}}, 300s); });
    const bool converting = helper_running(app, "soffice.bin", 120s);
    EXPECT_TRUE(converting) << "the office converter never ran";
    EXPECT_EQ(kill_and_list_survivors(app), "") << "outlived the application";
    importing.join();
  }
  // Proves that the kill fell in the middle of the import; otherwise the recovery below would have
  // nothing to recover from.
  ASSERT_EQ(Json::parse(tavrel::testing::read_text(root / "project.json"))["state"], "importing");
  ASSERT_EQ(scratch_folders(root / "source").size(), 1u);

  AppProcess app(TVRL_TAVREL_EXE, env);
  ASSERT_TRUE(app.ok()) << app.stderr_text();
  ShellClient client = app.client();
  auto [opened, view] = client.invoke("project_open", {{"project_path", root.string()}}, 60s);
  ASSERT_TRUE(opened) << view.dump();
  // Opening alone brings the state back and removes the scratch folder, before any new import is
  // asked for.
  EXPECT_EQ(view["state"], "created");
  EXPECT_EQ(scratch_folders(root / "source"), std::vector<std::string>{});

  auto [imported, summary] = client.invoke("project_import", {{"project_id", id}}, 300s);
  ASSERT_TRUE(imported) << summary.dump() << app.stderr_text();
  auto [listed, thumbnails] = client.invoke("project_thumbnails", {{"project_id", id}}, 60s);
  ASSERT_TRUE(listed) << thumbnails.dump();
  EXPECT_EQ(thumbnails.size(), 3u);
  auto [generated, made] = client.invoke("project_generate", {{"project_id", id}}, 600s);
  ASSERT_TRUE(generated) << made.dump() << app.stderr_text();
  EXPECT_EQ(made["slides"], 3);
  EXPECT_EQ(made["voiced"], 3);
  EXPECT_EQ(Json::parse(tavrel::testing::read_text(root / "project.json"))["state"], "timeline_ready");

  const fs::path video = f.dir / "Review.mp4";
  auto [exported, result] =
      client.invoke("export_render", {{"project_id", id}, {"output_path", video.string()}}, 600s);
  ASSERT_TRUE(exported) << result.dump() << app.stderr_text();
  // Adds up the length of every slide's timeline, to be compared with the frames of the finished
  // video.
  std::uint64_t frames = 0;
  std::size_t timelines = 0;
  for (const auto& e : fs::recursive_directory_iterator(root / "cache" / "timeline")) {
    if (e.path().extension() != ".json") continue;
    ++timelines;
    frames += Json::parse(tavrel::testing::read_text(e.path()))["duration_frames"].get<std::uint64_t>();
  }
  EXPECT_EQ(timelines, 3u);
  const auto streams = tavrel::testing::probe_video(video);
  EXPECT_EQ(streams.codecs, (std::vector<std::string>{"h264", "aac"}));
  // Equal totals mean that no frame was lost or added where the slides are joined.
  EXPECT_EQ(streams.frames, frames);
}

TEST_F(AppKill, WhileDraftingTheLanguageModelServerGoesToo) {
  AppProcess app(TVRL_TAVREL_EXE, f.env());
  ASSERT_TRUE(app.ok()) << app.stderr_text();
  ShellClient client = app.client();
  // The import has to be complete before the drafting starts, so the kill below hits the drafting
  // alone.
  auto p = tavrel::testing::create_and_import(client, f.dir / "Review.pptx", f.dir / "out");
  ASSERT_TRUE(p);
  std::thread drafting([&] { client.invoke("project_generate", {{"project_id", p->id}}, 600s); });
  // Once the server process is seen, the run is waiting for it to become healthy, so the kill
  // comes while both are alive.
  const bool serving = helper_running(app, "tvrl_standin", 120s);
  EXPECT_TRUE(serving) << "the language-model server never started" << app.stderr_text();
  const std::string survivors = kill_and_list_survivors(app);
  drafting.join();
  EXPECT_EQ(survivors, "") << "outlived the application";
  EXPECT_EQ(temps_after_reopen(f, p->root), std::vector<std::string>{});
}

TEST_F(AppKill, DuringTheCaptureTheBrowsersAndTheEncoderGoToo) {
  AppProcess app(TVRL_TAVREL_EXE, f.env());
  ASSERT_TRUE(app.ok()) << app.stderr_text();
  ShellClient client = app.client();
  auto p = tavrel::testing::create_and_import(client, f.dir / "Review.pptx", f.dir / "out");
  ASSERT_TRUE(p);
  // Builds a story file with one section per slide, each with its own header and four sentences of
  // narration. The longer the speech, the more frames there are to capture.
  std::string story;
  for (std::uint32_t n : {1u, 2u, 3u}) {
    story += "---\nslide: " + std::to_string(n) + "\ntitle: Slide " + std::to_string(n) +
             "\nvoice_style: warm\nlang: en\n---\n";
    for (int i = 0; i < 4; ++i)
      story += "Revenue grew steadily in every region while costs fell and margins rose. ";
    story += "\n\n";
  }
  // The file is replaced while the project is closed, and the open that follows reads the new
  // text.
  auto [closed, nothing] = client.invoke("project_close", {{"project_id", p->id}});
  ASSERT_TRUE(closed) << nothing.dump();
  ASSERT_TRUE(tvrl_base::write_file_atomic(p->root / "ir" / "story.md", story));
  auto [opened, view] = client.invoke("project_open", {{"project_path", p->root.string()}}, 60s);
  ASSERT_TRUE(opened) << view.dump();

  // A second connection, since the first one is busy waiting for the export to be answered.
  ShellClient watcher = app.client();
  std::thread exporting([&] {
    client.invoke("export_render", {{"project_id", p->id}, {"output_path", (f.dir / "video.mp4").string()}},
                  600s);
  });
  bool capturing = false;
  const auto deadline = Clock::now() + 300s;
  while (!capturing && Clock::now() < deadline) {
    auto e = watcher.next_event("export:progress", 1s);
    // A rendering event with a count above zero shows that frames are being captured and not just
    // prepared. If no event comes within a second, `e` is empty and the loop goes on until the
    // deadline.
    capturing = e && (*e)["stage"] == "rendering" && (*e)["done"].get<std::uint64_t>() > 0;
  }
  EXPECT_TRUE(capturing) << app.stderr_text();
  EXPECT_TRUE(helper_running(app, "chrom", 1s));
  // Kept for the last check, which looks for this process's folders after it has ended.
  const pid_t killed = app.pid();
  // Shows that there is a profile to clean up; without it the last check could pass with nothing
  // done.
  EXPECT_FALSE(profiles_of(f.dir / "tmp", killed).empty()) << "no browser profile in TMPDIR";
  // What a save killed between its write and its rename leaves.
  tavrel::translate::testing::write_text(p->root / ".project.json.tmp-Ab12Cd", "");
  const std::string survivors = kill_and_list_survivors(app);
  exporting.join();
  EXPECT_EQ(survivors, "") << "outlived the application";
  // The planted file has to be gone as well, along with anything the killed export left half
  // written.
  EXPECT_EQ(temps_after_reopen(f, p->root), std::vector<std::string>{});
  // The next start removed the browser profiles of the killed run.
  EXPECT_EQ(profiles_of(f.dir / "tmp", killed), std::vector<std::string>{});
}

}  // namespace
}  // namespace tavrel
