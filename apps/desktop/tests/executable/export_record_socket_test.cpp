// What an export reuses, through the executable's socket with the real office
// converter, PDFium, Chromium and ffmpeg: the person's own unchanged project
// copies the person's own last video (its render only writes), while a received project's
// record that names a video (outside the project or inside it, of the
// recorded size and hash) makes the export join its video from the slides,
// that file never opened; and the whole export's progress over a full export
// and an edit's export.
#include <gtest/gtest.h>
#include <sys/inotify.h>
#include <sys/prctl.h>
#include <unistd.h>
#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "tvrl_base/fs.hpp"
#include "tvrl_base/json.hpp"
#include "tvrl_base/process.hpp"

#include "render_decks.hpp"
#include "support/app_process.hpp"
#include "support/e2e.hpp"
#include "support/render_steps.hpp"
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

struct Folder : tavrel::testing::ReviewFolder {
  Folder() : ReviewFolder("tvrl-export-record-") {}
};

bool rewrite(ShellClient& client, const ImportedProject& p, const std::string& first,
             const std::string& second) {
  auto [closed, nothing] = client.invoke("project_close", {{"project_id", p.id}});
  EXPECT_TRUE(closed) << nothing.dump();
  std::string story;
  const std::string words[] = {first, second};
  for (std::uint32_t n : {1u, 2u}) {
    story += "---\nslide: " + std::to_string(n) + "\ntitle: Slide " + std::to_string(n) +
             "\nvoice_style: warm\nlang: en\n---\n" + words[n - 1] + "\n\n";
  }
  EXPECT_TRUE(tvrl_base::write_file_atomic(p.root / "ir" / "story.md", story));
  auto [opened, view] = client.invoke("project_open", {{"project_path", p.root.string()}}, 60s);
  EXPECT_TRUE(opened) << view.dump();
  return closed && opened;
}

struct Exported {
  bool ok = false;
  Json answer;
  std::vector<Json> events;
};

Exported export_to(ShellClient& client, ShellClient& watcher, const std::string& id, const fs::path& output) {
  while (watcher.next_event("export:progress", 0ms)) {
  }
  Exported out;
  std::tie(out.ok, out.answer) =
      client.invoke("export_render", {{"project_id", id}, {"output_path", output.string()}}, 600s);
  EXPECT_TRUE(watcher.invoke("app_info").first);
  while (auto e = watcher.next_event("export:progress", 0ms)) {
    if ((*e)["project_id"] == id) out.events.push_back(*e);
  }
  return out;
}

bool has_step(const std::vector<Json>& events, const std::string& step) {
  for (const Json& e : events) {
    if (e.value("step", "") == step) return true;
  }
  return false;
}

// Opens and accesses of a file, watched by inotify from now on.
class AccessWatch {
 public:
  explicit AccessWatch(const fs::path& file) : fd_(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC)) {
    if (fd_ >= 0)
      ok_ = ::inotify_add_watch(fd_, file.c_str(), IN_OPEN | IN_ACCESS | IN_MODIFY | IN_ATTRIB) >= 0;
  }
  ~AccessWatch() {
    if (fd_ >= 0) ::close(fd_);
  }
  bool ok() const { return ok_; }
  // Events seen so far.
  std::size_t seen() {
    char buffer[4096];
    for (;;) {
      const ssize_t n = ::read(fd_, buffer, sizeof buffer);
      if (n <= 0) return count_;
      for (ssize_t at = 0; at < n;) {
        const auto* e = reinterpret_cast<const inotify_event*>(buffer + at);
        if ((e->mask & IN_IGNORED) == 0) ++count_;
        at += static_cast<ssize_t>(sizeof(inotify_event) + e->len);
      }
    }
  }

 private:
  int fd_ = -1;
  bool ok_ = false;
  std::size_t count_ = 0;
};

bool copy_tree(const fs::path& from, const fs::path& to) {
  tvrl_base::Command cmd;
  cmd.program = "/bin/cp";
  cmd.args = {"-a", from.string(), to.string()};
  auto run = tvrl_base::run(cmd, tvrl_base::RunOptions{120s});
  return run.ok() && fs::is_directory(to);
}

// The time left as it holds at any pace: none while the slides are voiced (the render's pace is
// not known then); told from the join on at the latest, and once told at every later step event,
// never 0 until the last one, the video written.
void expect_time_told(const std::vector<Json>& events) {
  const Json* last = nullptr;
  for (const Json& e : events) {
    if (e.contains("step")) last = &e;
  }
  ASSERT_NE(last, nullptr);
  bool told = false;
  for (const Json& e : events) {
    if (!e.contains("step")) continue;
    SCOPED_TRACE(e.dump());
    const bool has = e["remaining_ms"].is_number_unsigned();
    if (&e == last) {
      EXPECT_EQ(e["overall"], 1.0);
      EXPECT_EQ(e["remaining_ms"], 0);
      continue;
    }
    if (e["step"] == "voicing") {
      EXPECT_FALSE(has) << "a time told before the render has a pace";
      continue;
    }
    if (told || e["step"] == "joining" || e["step"] == "writing") {
      EXPECT_TRUE(has) << "no time told where the render has a pace";
    }
    if (!has) continue;
    told = true;
    EXPECT_GT(e["remaining_ms"].get<std::uint64_t>(), 0u) << "nothing left while work remains";
  }
  EXPECT_TRUE(told);
}

// The steps of the render, in order, each named once.
std::vector<std::string> steps_of(const std::vector<Json>& events) {
  std::vector<std::string> out;
  for (const Json& e : events) {
    if (!e.contains("step") || e["step"] == "voicing") continue;
    if (out.empty() || out.back() != e["step"]) out.push_back(e["step"].get<std::string>());
  }
  return out;
}

class ExportRecord : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
    ASSERT_TRUE(
        tavrel::testing::installed({"/usr/bin/soffice", "/usr/bin/chromium", "/usr/bin/ffmpeg", "/bin/cp"}));
    ASSERT_EQ(f.made, "");
  }
  Folder f;
};

TEST_F(ExportRecord, OnlyThePersonsOwnRecordNamesAVideoToCopy) {
  AppProcess app(TVRL_TAVREL_EXE, f.env());
  ASSERT_TRUE(app.ok()) << app.stderr_text();
  ShellClient client = app.client();
  ShellClient watcher = app.client();
  auto p = tavrel::testing::create_and_import(client, f.dir / "Review.pptx", f.dir / "out");
  ASSERT_TRUE(p);
  std::string words;
  for (int i = 0; i < 4; ++i) words += "Revenue grew steadily in every region while costs fell. ";
  ASSERT_TRUE(rewrite(client, *p, words, words));

  // The full export: its share never falls and ends at 1, and its time left is told once the
  // render has a pace (how near it stands to the time really left is the estimate's own test,
  // on recorded exports).
  const fs::path talk = f.videos / "talk.mp4";
  const Exported full = export_to(client, watcher, p->id, talk);
  ASSERT_TRUE(full.ok) << full.answer.dump();
  tavrel::testing::expect_overall(full.events);
  expect_time_told(full.events);
  const std::string video = read_text(talk);
  const std::uint64_t frames = full.answer["frames"].get<std::uint64_t>();

  // The person's own project, unchanged: a copy of the person's own last video, its render
  // nothing but the write.
  const Exported again = export_to(client, watcher, p->id, f.videos / "again.mp4");
  ASSERT_TRUE(again.ok) << again.answer.dump();
  EXPECT_EQ(again.answer["captured"], 0);
  EXPECT_EQ(steps_of(again.events), std::vector<std::string>{"writing"})
      << "the unchanged export made it again";
  EXPECT_TRUE(read_text(f.videos / "again.mp4") == video);
  tavrel::testing::expect_overall(again.events);
  expect_time_told(again.events);

  // The project as someone else receives it, its record naming a video of the recorded size and
  // hash: a file outside the project, then one shipped inside it.
  auto [closed, nothing] = client.invoke("project_close", {{"project_id", p->id}});
  ASSERT_TRUE(closed) << nothing.dump();
  const fs::path received = f.dir / "received" / p->root.filename();
  fs::create_directories(received.parent_path());
  ASSERT_TRUE(copy_tree(p->root, received));
  const fs::path outside = f.dir / "elsewhere" / "secret.mp4";
  fs::create_directories(outside.parent_path());
  ASSERT_TRUE(tvrl_base::write_file_atomic(outside, video));
  ASSERT_TRUE(tvrl_base::write_file_atomic(received / "shipped.mp4", video));

  AppProcess other(TVRL_TAVREL_EXE, f.env("home2"));
  ASSERT_TRUE(other.ok()) << other.stderr_text();
  ShellClient receiver = other.client();
  ShellClient receiver_watch = other.client();
  auto [opened, view] = receiver.invoke("project_open", {{"project_path", received.string()}}, 60s);
  ASSERT_TRUE(opened) << view.dump();
  const fs::path record_file = received / "cache" / "render_frames" / "renderer.export.json";
  const fs::path own_records = f.dir / "home2" / "data" / "Tavrel" / "renders";
  for (const fs::path& named : {outside, received / "shipped.mp4"}) {
    SCOPED_TRACE(named.string());
    Json record = Json::parse(read_text(record_file));
    ASSERT_TRUE(record["video"].is_object()) << record.dump();
    record["video"]["output"] = named.string();
    record["video"]["output_size"] = video.size();
    ASSERT_TRUE(tvrl_base::write_file_atomic(record_file, tvrl_base::json::compact(record) + "\n"));
    // A person who never exported this project: no record of their own names a video.
    std::error_code ec;
    for (fs::directory_iterator it(own_records, ec), end; !ec && it != end; it.increment(ec)) {
      if (it->path().extension() == ".video") fs::remove(it->path());
    }
    const auto before = fs::last_write_time(named);
    AccessWatch watch(named);
    ASSERT_TRUE(watch.ok());

    const fs::path out = f.dir / "theirs" / "review.mp4";
    fs::create_directories(out.parent_path());
    fs::remove(out, ec);
    const Exported theirs = export_to(receiver, receiver_watch, p->id, out);
    ASSERT_TRUE(theirs.ok) << theirs.answer.dump();
    EXPECT_EQ(watch.seen(), 0u) << "the file the record names was opened";
    EXPECT_TRUE(has_step(theirs.events, "joining")) << "the video was not made from the slides";
    EXPECT_EQ(tavrel::testing::probe_video(out).frames, frames);
    EXPECT_EQ(fs::last_write_time(named), before);
    EXPECT_TRUE(read_text(named) == video);
    tavrel::testing::expect_overall(theirs.events);
  }

  // An edit's export: its share too never falls and ends at 1, and its time left is told once
  // the render has a pace.
  auto [reopened, again_view] = client.invoke("project_open", {{"project_path", p->root.string()}}, 60s);
  ASSERT_TRUE(reopened) << again_view.dump();
  ASSERT_TRUE(rewrite(client, *p, words, "Costs fell in every region while margins rose."));
  const Exported edit = export_to(client, watcher, p->id, talk);
  ASSERT_TRUE(edit.ok) << edit.answer.dump();
  EXPECT_GT(edit.answer["captured"].get<std::uint64_t>(), 0u);
  EXPECT_LT(edit.answer["captured"].get<std::uint64_t>(), frames);
  tavrel::testing::expect_overall(edit.events);
  expect_time_told(edit.events);
}

}  // namespace
}  // namespace tavrel
