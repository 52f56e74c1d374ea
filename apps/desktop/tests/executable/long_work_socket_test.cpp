// Long work of one project against the executable's socket, with the real
// office converter, PDFium, Chromium and ffmpeg and the speech fixture
// models: an edit sent while an export voices the deck is answered at once
// and kept; closing the project during its export or its import answers at
// once and ends that work, leaving no helper running and the earlier video
// as it was, and, closed as its capture starts, nothing of it follows the
// close; reads of another project and of the application stay quick
// while one project saves every 100 ms on a busy disk.
#include <gtest/gtest.h>
#include <sys/prctl.h>
#include <unistd.h>
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <future>
#include <iostream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "tvrl_base/fs.hpp"
#include "tvrl_base/json.hpp"
#include "tvrl_base/process.hpp"
#include "tvrl_base/unicode.hpp"
#include "tvrl_binder/story.hpp"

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
using Ms = std::chrono::duration<double, std::milli>;

// Reads answered within this much at the 99th percentile. AddressSanitizer slows every command
// some threefold, so there the bound only tells a read that waits on a save's disk writes (up to
// the slowest save's fsyncs) from one that does not.
#if defined(__SANITIZE_ADDRESS__)
constexpr double kReadP99Ms = 300.0;
#else
constexpr double kReadP99Ms = 100.0;
#endif

// An edit answered within this much while an export voices. AddressSanitizer slows the edit's
// own work (the script's parse, the storyboard, the save) some threefold, and more on busy cores;
// a wait on the voicing's lock or model still takes far longer.
#if defined(__SANITIZE_ADDRESS__)
constexpr auto kEditAnswer = std::chrono::seconds(4);
#else
constexpr auto kEditAnswer = std::chrono::seconds(1);
#endif

// The long deck's slides, and the sentences of narration each one reads.
constexpr std::uint32_t kSlides = 20;
constexpr int kSentences = 35;
const char* const kSentence =
    "Revenue grew steadily in every region while costs fell, and the teams kept every promise they made. ";

double ms(Clock::duration d) { return Ms(d).count(); }
// Whole milliseconds, for messages.
long whole_ms(Clock::duration d) { return static_cast<long>(ms(d)); }

// The long deck (a title, a body and two blocks per slide), a two-slide
// deck, the speech models, and a folder for the videos.
struct Folder {
  tvrl_base::TempDir tmp = std::move(tvrl_base::TempDir::create("tvrl-long-work-").value());
  tavrel::synthesize::testing::SpeechEnv speech;
  fs::path dir = tmp.path();
  fs::path videos = dir / "videos";
  std::string made;

  Folder() {
    fs::create_directories(dir / "home");
    fs::create_directories(videos);
    std::vector<render_decks::Slide> slides;
    std::vector<render_decks::Block> blocks;
    for (std::uint32_t n = 1; n <= kSlides; ++n) {
      slides.push_back(
          {"Topic " + std::to_string(n),
           "Point " + std::to_string(n) + " of the review: revenue, costs and next year's plan"});
      blocks.push_back({n - 1, 0.1, 0.7, 0.35, 0.2, n % 2 == 0 ? "#2a6f97" : "#c8553d"});
      blocks.push_back({n - 1, 0.55, 0.7, 0.35, 0.2, n % 3 == 0 ? "#588157" : "#f2a65a"});
    }
    made = render_decks::make_pptx(dir,
                                   {{"Long", render_decks::fodp(25.4, 14.2875, slides, blocks)},
                                    {"Brief", render_decks::fodp(25.4, 14.2875,
                                                                 {{"Hiring plan", "Two teams double in size"},
                                                                  {"Budget", "Travel stays flat"}})}});
  }

  std::vector<std::pair<std::string, std::string>> env() const { return tavrel::testing::office_env(dir); }
};

// The long deck created and imported into `out`, its story replaced by
// kSentences sentences per slide while closed, and opened again: nothing is
// voiced yet.
std::optional<ImportedProject> long_project(ShellClient& client, const Folder& f, const fs::path& out) {
  auto made = tavrel::testing::create_and_import(client, f.dir / "Long.pptx", out);
  if (!made) return std::nullopt;
  auto [closed, nothing] = client.invoke("project_close", {{"project_id", made->id}});
  EXPECT_TRUE(closed) << nothing.dump();
  std::string story;
  for (std::uint32_t n = 1; n <= kSlides; ++n) {
    story += "---\nslide: " + std::to_string(n) + "\ntitle: Slide " + std::to_string(n) +
             "\nvoice_style: warm\nlang: en\n---\n";
    for (int i = 0; i < kSentences; ++i) story += kSentence;
    story += "\n\n";
  }
  EXPECT_TRUE(tvrl_base::write_file_atomic(made->root / "ir" / "story.md", story));
  auto [opened, view] = client.invoke("project_open", {{"project_path", made->root.string()}}, 60s);
  EXPECT_TRUE(opened) << view.dump();
  if (!opened) return std::nullopt;
  return made;
}

std::pair<bool, Json> export_to(ShellClient& client, const std::string& id, const fs::path& output) {
  return client.invoke("export_render", {{"project_id", id}, {"output_path", output.string()}}, 900s);
}

// Waits for an "export:progress" of the project at the stage with at least
// one step done (for "rendering": a frame).
bool reached(ShellClient& watcher, const std::string& id, const std::string& stage) {
  const auto deadline = Clock::now() + 600s;
  while (Clock::now() < deadline) {
    auto e = watcher.next_event("export:progress", 1s);
    if (!e || (*e)["project_id"] != id || (*e)["stage"] != stage) continue;
    if ((*e)["done"].get<std::uint64_t>() > 0) return true;
  }
  return false;
}

// The office converter, the browser and ffmpeg anywhere below this process
// (the application's and, this process being their subreaper, its orphans),
// as "name (pid)" joined; empty when none runs.
std::string helpers_running() {
  std::string out;
  for (const auto& p : tavrel::testing::descendants(::getpid())) {
    for (const char* prefix : {"soffice", "oosplash", "chrom", "ffmpeg"}) {
      if (p.name.rfind(prefix, 0) != 0) continue;
      out += (out.empty() ? "" : ", ") + p.name + " (" + std::to_string(p.pid) + ")";
      break;
    }
  }
  return out;
}

// Waits until a process below the application has a name starting with the prefix.
bool helper_started(const AppProcess& app, const std::string& prefix, std::chrono::seconds limit) {
  const auto deadline = Clock::now() + limit;
  while (Clock::now() < deadline) {
    for (const auto& p : tavrel::testing::descendants(app.pid())) {
      if (p.name.rfind(prefix, 0) == 0) return true;
    }
    std::this_thread::sleep_for(20ms);
  }
  return false;
}

// The helpers still running once none has run for `settle`, or at the limit.
std::string helpers_after(std::chrono::milliseconds settle, std::chrono::seconds limit) {
  const auto start = Clock::now();
  std::string left = helpers_running();
  while (Clock::now() < start + limit) {
    if (left.empty() && Clock::now() >= start + settle) return left;
    std::this_thread::sleep_for(50ms);
    left = helpers_running();
  }
  return left;
}

const Json& slide_of(const Json& snapshot, std::uint32_t slide) {
  for (const Json& s : snapshot["slides"]) {
    if (s["slide"] == slide) return s;
  }
  static const Json none = Json::object();
  return none;
}

std::string trimmed(const Json& body) {
  return body.is_string() ? std::string(tvrl_base::trim_utf8(body.get<std::string>())) : "<none>";
}

std::string body_of(const std::string& story, std::uint32_t slide) {
  for (const auto& s : tvrl_binder::story::parse(story).sections) {
    if (s.front.slide == slide) return std::string(tvrl_base::trim_utf8(s.body));
  }
  return "<no section>";
}

// The value at rank q (0..1) of the sorted samples.
double quantile(const std::vector<double>& sorted, double q) {
  if (sorted.empty()) return 0;
  const auto at = static_cast<std::size_t>(q * static_cast<double>(sorted.size() - 1) + 0.5);
  return sorted[std::min(at, sorted.size() - 1)];
}

class LongWork : public ::testing::Test {
 protected:
  void SetUp() override {
    // Orphans of the application become ours, so none can hide.
    ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
    ASSERT_TRUE(
        tavrel::testing::installed({"/usr/bin/soffice", "/usr/bin/chromium", "/usr/bin/ffmpeg", "/bin/dd"}));
    ASSERT_EQ(f.made, "");
  }
  Folder f;
};

TEST_F(LongWork, AnEditDuringTheExportsVoicingIsAnsweredAtOnceAndKept) {
  AppProcess app(TVRL_TAVREL_EXE, f.env());
  ASSERT_TRUE(app.ok()) << app.stderr_text();
  ShellClient runner = app.client();
  ShellClient watcher = app.client();
  ShellClient editor = app.client();
  auto p = long_project(editor, f, f.dir / "out");
  ASSERT_TRUE(p);
  auto [got, before] = editor.invoke("ir_get", {{"project_id", p->id}, {"slide", 2}});
  ASSERT_TRUE(got) << before.dump();

  auto exporting =
      std::async(std::launch::async, [&] { return export_to(runner, p->id, f.videos / "talk.mp4"); });
  ASSERT_TRUE(reached(watcher, p->id, "synthesizing")) << app.stderr_text();
  // The slide after the first one voiced: the one being voiced now.
  const std::string text = "A new narration for the second slide, typed while the deck is voiced.";
  const auto sent = Clock::now();
  auto [edited, answer] = editor.invoke("ir_update_story",
                                        {{"project_id", p->id},
                                         {"slide", 2},
                                         {"text", text},
                                         {"base_hash", slide_of(before, 2)["section_hash"]}},
                                        600s);
  const auto took = Clock::now() - sent;
  ASSERT_TRUE(edited) << answer.dump();
  EXPECT_LT(took, kEditAnswer) << "the edit was answered after " << whole_ms(took) << " ms";

  editor.invoke("export_cancel", {{"project_id", p->id}});
  auto [exported, result] = exporting.get();
  if (!exported) {
    EXPECT_EQ(result.value("code", ""), "E505") << result.dump();
  }

  EXPECT_EQ(body_of(read_text(p->root / "ir" / "story.md"), 2), text);
  auto [read, after] = editor.invoke("ir_get", {{"project_id", p->id}, {"slide", 2}});
  ASSERT_TRUE(read) << after.dump();
  EXPECT_EQ(trimmed(slide_of(after, 2)["body"]), text);
  EXPECT_EQ(trimmed(slide_of(after, 2)["body"]), body_of(read_text(p->root / "ir" / "story.md"), 2));
}

TEST_F(LongWork, ClosingDuringAnExportEndsItAndLeavesTheEarlierVideo) {
  AppProcess app(TVRL_TAVREL_EXE, f.env());
  ASSERT_TRUE(app.ok()) << app.stderr_text();
  ShellClient runner = app.client();
  ShellClient watcher = app.client();
  ShellClient closer = app.client();
  auto p = long_project(closer, f, f.dir / "out");
  ASSERT_TRUE(p);
  const fs::path output = f.videos / "talk.mp4";
  const std::string earlier = "the video of an earlier export";
  ASSERT_TRUE(tvrl_base::write_file_atomic(output, earlier));

  const struct {
    const char* what;
    const char* stage;
  } rounds[] = {{"closed while voicing", "synthesizing"}, {"closed while rendering", "rendering"}};
  bool first = true;
  for (const auto& round : rounds) {
    SCOPED_TRACE(round.what);
    if (!first) {
      auto [opened, view] = closer.invoke("project_open", {{"project_path", p->root.string()}}, 60s);
      ASSERT_TRUE(opened) << view.dump();
    }
    first = false;
    while (watcher.next_event("export:progress", 0ms)) {
    }
    auto exporting = std::async(std::launch::async, [&] { return export_to(runner, p->id, output); });
    ASSERT_TRUE(reached(watcher, p->id, round.stage)) << app.stderr_text();

    const auto sent = Clock::now();
    auto [closed, nothing] = closer.invoke("project_close", {{"project_id", p->id}}, 600s);
    const auto took = Clock::now() - sent;
    EXPECT_TRUE(closed) << nothing.dump();
    EXPECT_LT(took, 2s) << "the close was answered after " << whole_ms(took) << " ms";
    if (exporting.wait_for(2s) != std::future_status::ready) {
      ADD_FAILURE() << "the export still ran 2 s after the close was answered";
      closer.invoke("export_cancel", {{"project_id", p->id}});
    }
    auto [exported, result] = exporting.get();
    EXPECT_FALSE(exported) << result.dump();
    const std::string code = result.is_object() ? result.value("code", "") : "";
    if (!exported) {
      EXPECT_TRUE(code == "E505" || code == "E402") << result.dump();
    }

    // Every event sent before the export's answer has reached the watcher
    // once its own answer comes; any after it is late.
    ASSERT_TRUE(watcher.invoke("app_info").first);
    while (watcher.next_event("export:progress", 0ms)) {
    }
    std::optional<Json> late;
    const auto deadline = Clock::now() + 5s;
    const auto settled = Clock::now() + 1s;
    std::string helpers = helpers_running();
    while (Clock::now() < deadline && !(helpers.empty() && Clock::now() >= settled)) {
      auto e = watcher.next_event("export:progress", 50ms);
      if (e && (*e)["project_id"] == p->id && !late) late = e;
      helpers = helpers_running();
    }
    EXPECT_FALSE(late) << "progress after the export's answer: " << late->dump();
    EXPECT_EQ(helpers, "") << "still running 5 s after the export's answer";
    EXPECT_EQ(read_text(output), earlier);
  }
}

// Closing at the capture's first event, while its browser starts (a browser
// that takes 3 s to start, as on a busy machine): the export ends within 2 s
// of the close, and no event of the project comes after the close's answer
// (the closer's own connection watches, so what came before that answer is
// told apart from what came after it).
TEST_F(LongWork, ClosingAsTheCaptureStartsEndsTheExportAndNothingFollowsTheClose) {
  const fs::path slow = f.dir / "chromium-slow";
  ASSERT_TRUE(tvrl_base::write_file_atomic(slow, "#!/bin/sh\nsleep 3\nexec /usr/bin/chromium \"$@\"\n"));
  fs::permissions(slow, fs::perms::owner_all);
  auto env = f.env();
  env.emplace_back("TVRL_CHROME", slow.string());
  AppProcess app(TVRL_TAVREL_EXE, env);
  ASSERT_TRUE(app.ok()) << app.stderr_text();
  ShellClient runner = app.client();
  ShellClient closer = app.client();
  auto p = tavrel::testing::create_and_import(closer, f.dir / "Brief.pptx", f.dir / "brief");
  ASSERT_TRUE(p);
  const fs::path output = f.videos / "brief.mp4";
  constexpr int kRounds = 20;
  for (int round = 0; round < kRounds; ++round) {
    SCOPED_TRACE("round " + std::to_string(round + 1));
    if (round > 0) {
      // Every round captures from its first frame.
      std::error_code ec;
      fs::remove_all(p->root / "cache" / "render_frames", ec);
      auto [opened, view] = closer.invoke("project_open", {{"project_path", p->root.string()}}, 60s);
      ASSERT_TRUE(opened) << view.dump();
    }
    (void)closer.take_held();
    while (closer.next_event("export:progress", 0ms)) {
    }
    auto exporting = std::async(std::launch::async, [&] {
      auto answer = export_to(runner, p->id, output);
      return std::make_pair(answer, Clock::now());
    });
    bool capturing = false;
    const auto deadline = Clock::now() + 600s;
    while (!capturing && Clock::now() < deadline) {
      auto e = closer.next_event("export:progress", 1s);
      capturing = e && (*e)["project_id"] == p->id && e->value("step", "") == "capturing";
      if (exporting.wait_for(0ms) == std::future_status::ready) break;
    }
    ASSERT_TRUE(capturing) << "no capture began" << app.stderr_text();

    const auto sent = Clock::now();
    auto [closed, nothing] = closer.invoke("project_close", {{"project_id", p->id}}, 600s);
    const auto answered = Clock::now();
    EXPECT_TRUE(closed) << nothing.dump();
    EXPECT_LT(answered - sent, 2s) << "the close was answered after " << whole_ms(answered - sent) << " ms";
    // What came before the close's answer; from here on any event of the project is late.
    (void)closer.take_held();
    ASSERT_EQ(exporting.wait_until(sent + 30s), std::future_status::ready);
    const auto [result, ended] = exporting.get();
    EXPECT_LT(ended - sent, 2s) << "the export ended " << whole_ms(ended - sent) << " ms after the close";
    std::cout << "round " << round + 1 << ": the close answered after " << whole_ms(answered - sent)
              << " ms, the export " << whole_ms(ended - sent) << " ms\n";
    EXPECT_FALSE(result.first) << result.second.dump();
    const std::string code = result.second.is_object() ? result.second.value("code", "") : "";
    EXPECT_TRUE(code == "E505" || code == "E402") << result.second.dump();

    std::optional<Json> late;
    const auto settled = Clock::now() + 500ms;
    const auto limit = Clock::now() + 5s;
    std::string helpers = helpers_running();
    while (Clock::now() < limit && !(helpers.empty() && Clock::now() >= settled)) {
      auto message = closer.read_message(50ms);
      if (message && message->is_object() && message->contains("event") && !late) {
        const Json& payload = (*message)["payload"];
        if (payload.is_object() && payload.value("project_id", "") == p->id) late = message;
      }
      helpers = helpers_running();
    }
    EXPECT_FALSE(late) << "an event after the close's answer: " << late->dump();
    EXPECT_EQ(helpers, "") << "still running 5 s after the export's answer";
    if (::testing::Test::HasFailure()) break;
  }
}

TEST_F(LongWork, ClosingDuringAnImportEndsTheConversionAndTheImportRunsAgain) {
  AppProcess app(TVRL_TAVREL_EXE, f.env());
  ASSERT_TRUE(app.ok()) << app.stderr_text();
  ShellClient importer = app.client();
  ShellClient closer = app.client();
  auto [created, view] = closer.invoke(
      "project_create",
      {{"pptx_path", (f.dir / "Long.pptx").string()}, {"output_dir", (f.dir / "out").string()}}, 60s);
  ASSERT_TRUE(created) << view.dump();
  const std::string id = view["project_id"];
  const fs::path root = view["project_path"].get<std::string>();

  auto importing = std::async(std::launch::async, [&] {
    return importer.invoke("project_import", {{"project_id", id}}, 600s);
  });
  ASSERT_TRUE(helper_started(app, "soffice.bin", 120s)) << "the conversion did not start";
  const auto sent = Clock::now();
  auto [closed, nothing] = closer.invoke("project_close", {{"project_id", id}}, 600s);
  const auto took = Clock::now() - sent;
  EXPECT_TRUE(closed) << nothing.dump();
  EXPECT_LT(took, 2s) << "the close was answered after " << whole_ms(took) << " ms";
  auto [imported, summary] = importing.get();
  EXPECT_FALSE(imported) << "the import was answered as done after the close: " << summary.dump();
  EXPECT_EQ(helpers_after(0ms, 5s), "") << "still running 5 s after the import's answer";

  auto [opened, reopened] = closer.invoke("project_open", {{"project_path", root.string()}}, 60s);
  ASSERT_TRUE(opened) << reopened.dump();
  auto [again, again_summary] =
      importer.invoke("project_import", {{"project_id", reopened["project_id"]}}, 600s);
  ASSERT_TRUE(again) << again_summary.dump();
  auto [listed, thumbnails] = closer.invoke("project_thumbnails", {{"project_id", reopened["project_id"]}});
  ASSERT_TRUE(listed) << thumbnails.dump();
  EXPECT_EQ(thumbnails.size(), kSlides);
}

TEST_F(LongWork, ReadsStayQuickWhileAnotherProjectSavesOnABusyDisk) {
  AppProcess app(TVRL_TAVREL_EXE, f.env());
  ASSERT_TRUE(app.ok()) << app.stderr_text();
  ShellClient saver = app.client();
  auto busy = tavrel::testing::create_and_import(saver, f.dir / "Brief.pptx", f.dir / "busy");
  ASSERT_TRUE(busy);
  auto other = tavrel::testing::create_and_import(saver, f.dir / "Brief.pptx", f.dir / "other");
  ASSERT_TRUE(other);

  // The disk load: 256 MB written and flushed, again and again, in the
  // projects' file system; at most 30 times and ended with the readings.
  tvrl_base::Command load;
  load.program = "/bin/sh";
  load.args = {
      "-c",
      "i=0; while [ $i -lt 30 ]; do dd if=/dev/zero of=\"$1\" bs=1M count=256 conv=fsync status=none; "
      "i=$((i + 1)); done",
      "load", (f.dir / "load").string()};
  load.own_process_group = true;
  auto loading = tvrl_base::Child::spawn(load);
  ASSERT_TRUE(loading) << loading.error().message;

  constexpr auto kSpan = 10s;
  std::atomic<bool> stop{false};
  auto saving = std::async(std::launch::async, [&] {
    int saves = 0;
    auto next = Clock::now();
    while (!stop.load()) {
      const std::string text = "Save number " + std::to_string(saves + 1) + ".";
      if (!saver.invoke("ir_update_story", {{"project_id", busy->id}, {"slide", 1}, {"text", text}}, 60s)
               .first)
        return -1;
      if (!saver.invoke("project_save", {{"project_id", busy->id}}, 60s).first) return -1;
      ++saves;
      next += 100ms;
      std::this_thread::sleep_until(next);
    }
    return saves;
  });

  // Each read on a connection of its own every 20 ms: the answer times in ms.
  const auto sample = [&](const std::string& command, const Json& args) {
    ShellClient reader = app.client();
    std::vector<double> out;
    const auto end = Clock::now() + kSpan;
    auto tick = Clock::now();
    while (Clock::now() < end) {
      const auto t = Clock::now();
      const bool answered = reader.invoke(command, args, 30s).first;
      out.push_back(answered ? ms(Clock::now() - t) : -1);
      if (!answered) break;
      tick += 20ms;
      std::this_thread::sleep_until(tick);
    }
    return out;
  };
  auto info_run = std::async(std::launch::async, sample, "app_info", Json::object());
  auto read_run = std::async(std::launch::async, sample, "ir_get", Json{{"project_id", other->id}});
  std::vector<double> info = info_run.get();
  std::vector<double> reads = read_run.get();
  stop = true;
  const int saves = saving.get();
  loading->kill_group();
  (void)loading->wait();

  EXPECT_GE(saves, 3) << "the other project did not save (" << saves << ")";
  const struct {
    const char* what;
    std::vector<double>& samples;
  } series[] = {{"app_info", info}, {"ir_get of the other project", reads}};
  for (const auto& s : series) {
    ASSERT_FALSE(s.samples.empty());
    EXPECT_EQ(std::count(s.samples.begin(), s.samples.end(), -1.0), 0) << s.what << " was refused";
    std::sort(s.samples.begin(), s.samples.end());
    const double p99 = quantile(s.samples, 0.99);
    std::cout << s.what << ": " << s.samples.size() << " answers, p50 " << quantile(s.samples, 0.5)
              << " ms, p99 " << p99 << " ms, max " << s.samples.back() << " ms (" << saves << " saves)\n";
    EXPECT_LT(p99, kReadP99Ms) << s.what;
  }
}

}  // namespace
}  // namespace tavrel
