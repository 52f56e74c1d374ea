// The voice and export commands through the executable's socket, on a project
// created and imported with the real office converter and PDFium, voiced by
// the speech fixture models and rendered with Chromium and ffmpeg.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/prctl.h>
#include <algorithm>
#include <chrono>
#include <filesystem>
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
#include "support/render_steps.hpp"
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
using tvrl_base::json::compact;
using tvrl_base::json::Json;

// Builds one slide's part of story.md: a header between two --- lines that names the slide, then
// the narration. The blank line at the end separates it from the next slide's header.
std::string section(std::uint32_t slide, const std::string& body) {
  return "---\nslide: " + std::to_string(slide) + "\ntitle: Slide " + std::to_string(slide) +
         "\nvoice_style: warm\nlang: en\n---\n" + body + "\n\n";
}

// Returns the keys in the order the object holds them, so comparing with a list checks the order
// of the fields as well as their presence.
std::vector<std::string> keys(const Json& object) {
  std::vector<std::string> out;
  for (const auto& [k, v] : object.items()) out.push_back(k);
  return out;
}

// A three-slide deck whose slide 2 is hidden, and the speech models.
struct Folder {
  // Members are initialised in the order they are declared, and dir takes its path from tmp, so
  // tmp has to stay above it. It also removes the folder when the test ends.
  tvrl_base::TempDir tmp = std::move(tvrl_base::TempDir::create("tvrl-voice-export-socket-").value());
  tavrel::synthesize::testing::SpeechEnv speech;
  fs::path dir = tmp.path();
  std::string made;

  // The deck is made here but judged in preconditions(): made stays empty on success and holds the
  // error text otherwise, because a constructor cannot end a test the way an ASSERT does.
  Folder() {
    fs::create_directories(dir / "home");
    made = render_decks::make_pptx(
        dir, {{"Review", render_decks::fodp(25.4, 14.2875,
                                            {{"Quarterly results", "Revenue grew in every region"},
                                             {"Hidden notes", "Not presented", true},
                                             {"Outlook", "We expect steady growth next year"}})}});
  }

  std::vector<std::pair<std::string, std::string>> env() const { return tavrel::testing::office_env(dir); }
};

// Creates and imports the deck, then gives it an English script (reopened so
// the workspace reads it).
std::optional<ImportedProject> open_with_script(ShellClient& client, const Folder& f,
                                                const std::string& body) {
  // The import, the close, the writing of story.md and the reopening have to come in this order,
  // as the script is written straight to disk behind the application's back. A failed import or
  // reopening gives nullopt, which callers must assert on.
  auto made = tavrel::testing::create_and_import(client, f.dir / "Review.pptx", f.dir / "out");
  if (!made) return std::nullopt;
  const ImportedProject& p = *made;
  auto [closed, nothing] = client.invoke("project_close", {{"project_id", p.id}});
  EXPECT_TRUE(closed) << nothing.dump();
  // Each slide's text ends with its own number, such as "This is slide 2.", so no two slides share
  // a narration.
  std::string story;
  for (std::uint32_t n : {1u, 2u, 3u})
    story += section(n, body + " This is slide " + std::to_string(n) + ".");
  EXPECT_TRUE(tvrl_base::write_file_atomic(p.root / "ir" / "story.md", story));
  auto [opened, again] = client.invoke("project_open", {{"project_path", p.root.string()}}, 60s);
  EXPECT_TRUE(opened) << again.dump();
  if (!opened) return std::nullopt;
  // Reopening must keep the project id, because the caller goes on using the id from the import.
  EXPECT_EQ(again["project_id"], p.id);
  return made;
}

// Meant for ASSERT_TRUE at the start of a test. The tools are checked before the deck, so a
// missing converter is met first and not as a failed conversion.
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

// Gives the exact text of an error, so a comparison also catches an additional field or a changed
// order.
std::string error_json(const std::string& code, const std::string& key, const std::string& detail) {
  return compact(Json{{"code", code}, {"message_key", key}, {"detail", detail}});
}

TEST(VoiceExportSocket, ExportSkipsHiddenSlidesAndRendersTheVideo) {
  Folder f;
  ASSERT_TRUE(preconditions(f));
  AppProcess app(TVRL_TAVREL_EXE, f.env());
  ASSERT_TRUE(app.ok()) << app.stderr_text();
  ShellClient client = app.client();
  auto p = open_with_script(client, f, "Revenue grew steadily.");
  ASSERT_TRUE(p);
  // Kept from before the export to show two things afterwards: the project's state has not moved,
  // and the template chosen for this one export has not become the project's default.
  const std::string project_json = read_text(p->root / "project.json");

  const fs::path video = f.dir / "videos" / "review.mp4";
  auto [ok, answer] = client.invoke(
      "export_render",
      {{"project_id", p->id}, {"output_path", video.string()}, {"template", "corporate_clean_v1"}}, 600s);
  ASSERT_TRUE(ok) << answer.dump() << app.stderr_text();
  EXPECT_EQ(keys(answer),
            (std::vector<std::string>{"output", "frames", "captured", "reused", "workers", "credits", "project"}));
  // Never generated: its phase stays, so that its generation is taken up when it opens.
  EXPECT_EQ(answer["project"]["project_id"], p->id);
  EXPECT_EQ(answer["project"]["state"], Json::parse(project_json)["state"]);
  EXPECT_EQ(answer["credits"], Json::array());
  EXPECT_EQ(answer["output"], video.string());
  EXPECT_EQ(tavrel::testing::probe_video(video).codecs, (std::vector<std::string>{"h264", "aac"}));

  // The export has already answered, so its events only need collecting: the loop ends at the
  // first 500 ms in which none arrives.
  std::vector<Json> events;
  while (auto e = client.next_event("export:progress", 500ms)) events.push_back(*e);
  ASSERT_GE(events.size(), 5u);
  for (const Json& e : events) {
    // Events come in two shapes. With a step they also carry the times and the overall share;
    // without one they have just the four basic fields.
    if (e.contains("step")) {
      EXPECT_EQ(keys(e), (std::vector<std::string>{"project_id", "done", "total", "stage", "step",
                                                   "elapsed_ms", "remaining_ms", "overall"}));
    } else {
      EXPECT_EQ(keys(e), (std::vector<std::string>{"project_id", "done", "total", "stage"}));
    }
    EXPECT_EQ(e["project_id"], p->id);
  }
  auto brief = [](const Json& e) {
    return e["stage"].get<std::string>() + " " + std::to_string(e["done"].get<std::uint64_t>()) + "/" +
           std::to_string(e["total"].get<std::uint64_t>());
  };
  // Two slides are counted although the deck has three, because the hidden one is left out before
  // voicing starts.
  EXPECT_EQ(brief(events[0]), "synthesizing 1/2");
  EXPECT_EQ(brief(events[1]), "synthesizing 2/2");
  EXPECT_EQ(events[0]["step"], "voicing");
  // The change to rendering is announced before a frame count is known, hence 0/0.
  EXPECT_EQ(brief(events[2]), "rendering 0/0");
  // Each step of the render in order, its count moving up to its total.
  tavrel::testing::expect_render_steps(events, 3, answer["frames"].get<std::uint64_t>());

  // The last event counts slides again, not frames.
  EXPECT_EQ(brief(events.back()), "done 2/2");

  const Json job = Json::parse(read_text(p->root / "cache" / "render_job.json"));
  ASSERT_EQ(job["slides"].size(), 2u);
  // The job keeps the deck's own slide numbers: after slide 1 comes slide 3, and the gap is not
  // closed.
  EXPECT_EQ(job["slides"][0]["slide"], 1);
  EXPECT_EQ(job["slides"][1]["slide"], 3);
  EXPECT_EQ(job["template"], "corporate_clean_v1");
  EXPECT_FALSE(fs::exists(p->root / "cache" / "audio" / "en" / "slide_002.wav"));
  EXPECT_EQ(Json::parse(read_text(p->root / "project.json"))["settings"]["template_default"],
            Json::parse(project_json)["settings"]["template_default"]);

  // An unknown project is an error for export_render but not for export_cancel, which succeeds and
  // answers false because there was nothing to cancel.
  for (const std::string id : {"nope", "demo"}) {
    SCOPED_TRACE(id);
    auto [refused, error] =
        client.invoke("export_render", {{"project_id", id}, {"output_path", video.string()}});
    EXPECT_FALSE(refused);
    EXPECT_EQ(compact(error), error_json("E402", "error.project.not_found", "project_id=" + id));
    auto [cancelled, answered] = client.invoke("export_cancel", {{"project_id", id}});
    EXPECT_TRUE(cancelled);
    EXPECT_EQ(answered, Json(false));
  }
}

TEST(VoiceExportSocket, VoiceCommands) {
  Folder f;
  ASSERT_TRUE(preconditions(f));
  AppProcess app(TVRL_TAVREL_EXE, f.env());
  ASSERT_TRUE(app.ok()) << app.stderr_text();
  ShellClient client = app.client();
  auto p = open_with_script(client, f, "Revenue grew steadily.");
  ASSERT_TRUE(p);

  const std::string before = read_text(p->root / "project.json");
  // A language must be given as its lower-case code. Neither spelling is corrected, and
  // project.json must stay byte for byte the same, while " en " with spaces around it is accepted
  // below.
  for (const char* lang : {"EN", "english"}) {
    auto [ok, error] =
        client.invoke("voice_set", {{"project_id", p->id}, {"lang", lang}, {"voice_id", "kokoro:af_bella"}});
    EXPECT_FALSE(ok);
    EXPECT_EQ(compact(error), error_json("E402", "error.lang.missing", lang));
  }
  EXPECT_EQ(read_text(p->root / "project.json"), before);
  auto [set, yes] =
      client.invoke("voice_set", {{"project_id", p->id}, {"lang", " en "}, {"voice_id", "kokoro:af_heart"}});
  ASSERT_TRUE(set) << yes.dump();
  EXPECT_EQ(yes, Json(true));

  auto [listed, catalog] = client.invoke("voice_catalog", {{"project_id", p->id}, {"lang", "en"}}, 60s);
  ASSERT_TRUE(listed) << catalog.dump();
  EXPECT_EQ(keys(catalog), (std::vector<std::string>{"options", "current", "auto", "overrides"}));
  bool heart = false;
  for (const Json& o : catalog["options"])
    heart = heart || compact(o) == R"({"id":"kokoro:af_heart","label":"af_heart","credit":null})";
  EXPECT_TRUE(heart) << catalog.dump();
  auto [listed_ja, catalog_ja] = client.invoke("voice_catalog", {{"project_id", p->id}, {"lang", "ja"}}, 60s);
  ASSERT_TRUE(listed_ja) << catalog_ja.dump();
  // Without this check the loop below would pass on an empty list. In that loop, rfind with
  // position 0 tests whether the credit starts with the prefix.
  ASSERT_FALSE(catalog_ja["options"].empty());
  for (const Json& o : catalog_ja["options"])
    EXPECT_EQ(o["credit"].get<std::string>().rfind("VOICEVOX:", 0), 0u);

  // Answers with the slides whose audio is missing or out of date. Hidden slide 2 is among them,
  // unlike in an export, and a list asked for as 3, 1, 3 comes back sorted and without the repeat
  // as [1,3].
  auto state = [&](const Json& args) {
    auto [ok, stale] = client.invoke("project_audio_state", args, 60s);
    EXPECT_TRUE(ok) << stale.dump();
    return compact(stale);
  };
  EXPECT_EQ(state({{"project_id", p->id}}), "[1,2,3]");
  EXPECT_EQ(state({{"project_id", p->id}, {"slides", {3, 1, 3}}}), "[1,3]");

  auto [voiced, preview] = client.invoke("project_synthesize", {{"project_id", p->id}, {"slide", 1}}, 120s);
  ASSERT_TRUE(voiced) << preview.dump();
  EXPECT_EQ(keys(preview),
            (std::vector<std::string>{"slide", "lang", "audio_url", "timeline", "synth_ms", "voice"}));
  EXPECT_EQ(preview["voice"], "af_heart");
  const fs::path wav = p->root / "cache" / "audio" / "en" / "slide_001.wav";
  // Synthesizing slide 1 again must reuse the stored file. The unchanged write time shows that,
  // while the contents could be the same after a second voicing too.
  const auto mtime = fs::last_write_time(wav);
  EXPECT_EQ(state({{"project_id", p->id}}), "[2,3]");
  auto [again, reused] = client.invoke("project_synthesize", {{"project_id", p->id}, {"slide", 1}}, 120s);
  ASSERT_TRUE(again) << reused.dump();
  EXPECT_EQ(fs::last_write_time(wav), mtime);
  // Removing the file by hand makes slide 1 count as unvoiced again, so the state is checked
  // against the disk and not only remembered.
  fs::remove(wav);
  EXPECT_EQ(state({{"project_id", p->id}}), "[1,2,3]");

  auto [demo, error] = client.invoke("project_synthesize", {{"project_id", "demo"}, {"slide", 1}});
  EXPECT_FALSE(demo);
  EXPECT_EQ(compact(error), error_json("E402", "error.project.not_found", "project_id=demo"));
  EXPECT_EQ(state({{"project_id", "demo"}}), "[]");
}

TEST(VoiceExportSocket, SigtermDuringTheRenderLeavesNoHelperBehind) {
  // Orphans of the application become ours, so none can hide.
  ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
  Folder f;
  ASSERT_TRUE(preconditions(f));
  AppProcess app(TVRL_TAVREL_EXE, f.env());
  ASSERT_TRUE(app.ok()) << app.stderr_text();
  ShellClient client = app.client();
  std::string body;
  // Six repetitions make the narration of each slide longer, and so the render, which leaves time
  // for the signal to arrive while it runs.
  for (int i = 0; i < 6; ++i)
    body += "Revenue grew steadily in every region while costs fell and margins rose. ";
  auto p = open_with_script(client, f, body);
  ASSERT_TRUE(p);

  // The first client is taken up by the export until it ends, so progress is watched through a
  // second connection.
  ShellClient watcher = app.client();
  std::thread exporting([&] {
    client.invoke("export_render", {{"project_id", p->id}, {"output_path", (f.dir / "video.mp4").string()}},
                  600s);
  });
  bool rendering = false;
  const auto deadline = std::chrono::steady_clock::now() + 300s;
  while (!rendering && std::chrono::steady_clock::now() < deadline) {
    auto e = watcher.next_event("export:progress", 1s);
    // The first rendering event is 0/0 and proves no work yet. Only a count above zero shows that
    // the render is under way when the signal is sent.
    rendering = e && (*e)["stage"] == "rendering" && (*e)["done"].get<std::uint64_t>() > 0;
  }
  ASSERT_TRUE(rendering) << app.stderr_text();
  // The signal has to come before the join: the exporting thread waits in invoke() until the
  // export answers or the connection drops.
  auto status = app.terminate(15s);
  exporting.join();
  ASSERT_TRUE(status.has_value()) << "the application did not end in time";
  EXPECT_TRUE(status->success()) << status->describe() << app.stderr_text();

  std::vector<pid_t> left = tavrel::testing::live_children();
  // Helpers may need a moment to end after the application, so they get up to 600 times 50 ms, or
  // 30 s, before they count as left behind.
  for (int i = 0; i < 600 && !left.empty(); ++i) {
    std::this_thread::sleep_for(50ms);
    left = tavrel::testing::live_children();
  }
  EXPECT_TRUE(left.empty()) << left.size() << " helper processes outlived the application";
  // Whatever is left is killed here, so that a failed run does not leave processes on the machine.
  for (pid_t pid : left) ::kill(pid, SIGKILL);
}

}  // namespace
}  // namespace tavrel
