// What a person wrote and what a deck holds, through the executable's socket:
// narration typed by a person stays through reopening, restarts and later
// runs; an interrupted run resumes with only the slides it had not drafted;
// slides with nothing to say are voiced silently and exported with real
// Chromium and ffmpeg; a project folder moved while open is never answered
// with the documents still held for it.
#include <gtest/gtest.h>
#include <signal.h>
#include <algorithm>
#include <chrono>
#include <filesystem>
#include <future>
#include <optional>
#include <string>
#include <vector>

#include "tvrl_base/fs.hpp"
#include "tvrl_base/json.hpp"
#include "tvrl_base/process.hpp"
#include "tvrl_base/unicode.hpp"
#include "tvrl_binder/story.hpp"

#include "render_decks.hpp"
#include "support/app_process.hpp"
#include "support/deck_builder.hpp"
#include "support/e2e.hpp"
#include "support/llama_standin.hpp"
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

std::string narration_tail(std::uint32_t slide) {
  return "by the model for slide number " + std::to_string(slide) + ".";
}

// A deck of three visible slides (the second without any text, as a picture
// slide), the speech models and, when asked, the stand-in model server.
struct Folder {
  // Members are initialised in the order they are declared: dir is taken from tmp and log from
  // dir, so these must not be reordered.
  tvrl_base::TempDir tmp = std::move(tvrl_base::TempDir::create("tvrl-narration-socket-").value());
  tavrel::synthesize::testing::SpeechEnv speech;
  fs::path dir = tmp.path();
  fs::path log = dir / "standin.jsonl";
  // What make_pptx returned: empty on success, otherwise the text that preconditions() reports.
  // Tests that build a deck of their own overwrite it and check it again.
  std::string made;

  // A constructor cannot use gtest's ASSERT macros usefully here, so a failed deck is kept in made
  // and the test body decides what to do with it.
  Folder() {
    fs::create_directories(dir / "home");
    made = render_decks::make_pptx(
        dir, {{"Review",
               render_decks::fodp(
                   25.4, 14.2875,
                   {{"Quarterly results", "Revenue grew"}, {"", ""}, {"Outlook", "Steady growth ahead"}})}});
    // One-word files are enough, because the answers come from the script below and not from a
    // model.
    tavrel::translate::testing::write_text(dir / "gemma-4-E4B-it-Q4_0.gguf", "model");
    tavrel::translate::testing::write_text(dir / "mmproj.gguf", "projector");
    // Each entry pairs a text to look for with the content to answer. The content is itself JSON,
    // serialised into a string, so it is encoded twice by the time the script is written.
    Json script = Json::array();
    for (std::uint32_t n : {1u, 2u, 3u}) {
      Json answer = {
          {"title", "Slide " + std::to_string(n)},
          {"narration", "Narration drafted by the model for slide number " + std::to_string(n) + "."}};
      // The match names both the slide and the total, which ties the script to a three-slide deck.
      // For slide 2 it is "narration for slide 2 of 3 ", where the final space keeps it from also
      // being the start of "of 30".
      script.push_back(
          {{"match", "narration for slide " + std::to_string(n) + " of 3 "}, {"content", compact(answer)}});
    }
    tavrel::translate::testing::write_text(dir / "script.json", compact(script));
  }

  // With model false the result stops at the office settings and names no server, model or script;
  // the tests that export a video run that way.
  std::vector<std::pair<std::string, std::string>> env(bool model) const {
    auto out = tavrel::testing::office_env(dir);
    if (!model) return out;
    out.emplace_back("TVRL_LLAMA_SERVER", tavrel::translate::testing::standin_llama_server().string());
    out.emplace_back("TVRL_LLM_MODEL", (dir / "gemma-4-E4B-it-Q4_0.gguf").string());
    out.emplace_back("TVRL_MMPROJ", (dir / "mmproj.gguf").string());
    out.emplace_back("TVRL_STANDIN_LOG", log.string());
    out.emplace_back("TVRL_STANDIN_SCRIPT", (dir / "script.json").string());
    out.emplace_back("TVRL_STANDIN_LIFETIME_S", "300");
    return out;
  }
};

// Returns false when a program is missing or the fixture's deck was not made. Only the deck's own
// error is added as a failure here, so callers wrap the call in ASSERT_TRUE to stop the test in
// both cases.
bool preconditions(const Folder& f, std::initializer_list<const char*> programs) {
  if (!tavrel::testing::installed(programs)) return false;
  if (!f.made.empty()) {
    ADD_FAILURE() << f.made;
    return false;
  }
  return true;
}

// Runs a whole generation and returns its summary. The checks are EXPECT because gtest's ASSERT
// cannot be used in a function that returns a value; on failure the error object is returned and
// the caller's comparison fails too.
Json generate(ShellClient& client, const std::string& id) {
  auto [ok, answer] = client.invoke("project_generate", {{"project_id", id}}, 600s);
  EXPECT_TRUE(ok) << answer.dump();
  // Discards the progress events this run left on the connection, until 200 ms pass without one,
  // so that they are not taken for events of a later run.
  while (client.next_event("project:progress", 200ms)) {
  }
  return answer;
}

// Returns an empty id when opening fails. Callers go on with the id returned here, not with the
// one they had before closing.
std::string open_project(ShellClient& client, const fs::path& root) {
  auto [ok, view] = client.invoke("project_open", {{"project_path", root.string()}}, 60s);
  EXPECT_TRUE(ok) << view.dump();
  return ok ? view["project_id"].get<std::string>() : "";
}

void close_project(ShellClient& client, const std::string& id) {
  auto [ok, answer] = client.invoke("project_close", {{"project_id", id}});
  EXPECT_TRUE(ok) << answer.dump();
}

// The slide's section hash in the project's snapshot.
std::string section_hash(ShellClient& client, const std::string& id, std::uint32_t slide) {
  auto [ok, snapshot] = client.invoke("ir_get", {{"project_id", id}});
  EXPECT_TRUE(ok) << snapshot.dump();
  for (const Json& s : snapshot["slides"]) {
    if (s["slide"] == slide) return s["section_hash"].get<std::string>();
  }
  // Reached when the snapshot has no such slide: the failure is recorded and the caller goes on
  // with an empty hash.
  ADD_FAILURE() << "no slide " << slide;
  return "";
}

// Replaces a slide's narration as an edit in the page would. The hash is fetched anew on every
// call, because an earlier edit of the same slide has changed the section and a remembered hash
// would describe the old text.
void type_narration(ShellClient& client, const std::string& id, std::uint32_t slide,
                    const std::string& text) {
  auto [ok, answer] = client.invoke(
      "ir_update_story",
      {{"project_id", id}, {"slide", slide}, {"text", text}, {"base_hash", section_hash(client, id, slide)}});
  EXPECT_TRUE(ok) << answer.dump();
}

// The body is trimmed, so blank lines around a section do not matter and an emptied section
// compares equal to "".
std::string body_of(const std::string& story, std::uint32_t slide) {
  for (const auto& s : tvrl_binder::story::parse(story).sections) {
    if (s.front.slide == slide) return std::string(tvrl_base::trim_utf8(s.body));
  }
  // A missing section gets a text of its own, so it cannot pass for an empty one.
  return "<no section>";
}

// Types three kinds of narration over the model's drafts, then generates again after a reopening
// and after a restart. The story file must stay the same to the byte, and the second process must
// not ask the model for anything.
TEST(NarrationSocket, APersonsNarrationSurvivesReopeningRestartsAndLaterRuns) {
  Folder f;
  ASSERT_TRUE(preconditions(f, {"/usr/bin/soffice"}));
  const std::string long_text(10000, 'a');
  fs::path root;
  std::string story;
  {
    // This block bounds the life of the first process; root and story are declared outside it
    // because the second process is checked against them.
    AppProcess app(TVRL_TAVREL_EXE, f.env(true));
    ASSERT_TRUE(app.ok()) << app.stderr_text();
    ShellClient client = app.client();
    auto p = tavrel::testing::create_and_import(client, f.dir / "Review.pptx", f.dir / "out");
    ASSERT_TRUE(p);
    root = p->root;
    EXPECT_EQ(compact(generate(client, p->id)), "{\"slides\":3,\"voiced\":3,\"warnings\":[]}");
    // Shows that the model's draft was really there to be replaced; without it the later checks
    // would prove nothing about a person's text winning over a draft.
    ASSERT_NE(body_of(read_text(root / "ir" / "story.md"), 1).find(narration_tail(1)), std::string::npos);

    // Replaced without a focus directive, emptied, and a very long narration.
    type_narration(client, p->id, 1, "We sold more this year.");
    type_narration(client, p->id, 2, "");
    type_narration(client, p->id, 3, long_text);
    // The whole file is kept, not just the bodies, so a change to any section's front matter in a
    // later run would show as well.
    story = read_text(root / "ir" / "story.md");
    EXPECT_EQ(body_of(story, 1), "We sold more this year.");
    EXPECT_EQ(body_of(story, 2), "");
    EXPECT_EQ(body_of(story, 3), long_text);

    close_project(client, p->id);
    const std::string id = open_project(client, root);
    EXPECT_EQ(compact(generate(client, id)), "{\"slides\":3,\"voiced\":3,\"warnings\":[]}");
    EXPECT_EQ(read_text(root / "ir" / "story.md"), story);
    close_project(client, id);
  }
  // The mark is in the project: a new process keeps the sections too.
  AppProcess app(TVRL_TAVREL_EXE, f.env(true));
  ASSERT_TRUE(app.ok()) << app.stderr_text();
  ShellClient client = app.client();
  const std::string id = open_project(client, root);
  // Both processes log to the same file, which already holds the first run's requests, so the
  // check compares the count before and after instead of expecting zero.
  const std::size_t drafted = tavrel::translate::testing::requests_to(f.log, "/completion").size();
  EXPECT_EQ(compact(generate(client, id)), "{\"slides\":3,\"voiced\":3,\"warnings\":[]}");
  EXPECT_EQ(read_text(root / "ir" / "story.md"), story);
  EXPECT_EQ(tavrel::translate::testing::requests_to(f.log, "/completion").size(), drafted);
}

// Stops the application in the middle of a run, works out from the story file which slides had
// been drafted, and expects the next run to ask the model for exactly the others.
TEST(NarrationSocket, AnInterruptedRunResumesWithOnlyTheSlidesItHadNotDrafted) {
  Folder f;
  ASSERT_TRUE(preconditions(f, {"/usr/bin/soffice"}));
  fs::path root;
  {
    AppProcess app(TVRL_TAVREL_EXE, f.env(true));
    ASSERT_TRUE(app.ok()) << app.stderr_text();
    ShellClient client = app.client();
    auto p = tavrel::testing::create_and_import(client, f.dir / "Review.pptx", f.dir / "out");
    ASSERT_TRUE(p);
    root = p->root;
    // The run on a second connection; every connection gets the events.
    auto runner = std::async(std::launch::async, [&app, id = p->id] {
      ShellClient other = app.client();
      return other.invoke("project_generate", {{"project_id", id}}, 600s).first;
    });
    // Stopped while the first slide is being voiced.
    bool voicing = false;
    // The 120 s limit starts again with every event, so it bounds the silence between events and
    // not the whole wait.
    while (auto e = client.next_event("project:progress", 120s)) {
      if ((*e)["slide"] == 1 && (*e)["stage"] == "voicing") {
        voicing = true;
        break;
      }
    }
    // Terminated before anything is asserted: the pending request can then end, and leaving the
    // test does not wait out its 600 s limit.
    app.terminate();
    // Checks just that the request came back; its outcome is not looked at, as the process was
    // stopped under it.
    EXPECT_EQ(runner.wait_for(60s), std::future_status::ready);
    ASSERT_TRUE(voicing);
  }
  const std::string interrupted = read_text(root / "ir" / "story.md");
  ASSERT_NE(body_of(interrupted, 1).find(narration_tail(1)), std::string::npos) << interrupted;
  // How far drafting got by the time of the stop can vary, so the list is read from the file. If
  // only slide 1 was drafted it is {2, 3}, and the resumed run must add exactly two completion
  // requests.
  std::vector<std::uint32_t> undrafted;
  for (std::uint32_t n : {1u, 2u, 3u}) {
    if (body_of(interrupted, n).find(narration_tail(n)) == std::string::npos) undrafted.push_back(n);
  }
  // Had all three been drafted before the stop, the resumed run would have nothing left to show.
  ASSERT_FALSE(undrafted.empty());
  EXPECT_NE(Json::parse(read_text(root / "project.json"))["state"], "timeline_ready");

  AppProcess app(TVRL_TAVREL_EXE, f.env(true));
  ASSERT_TRUE(app.ok()) << app.stderr_text();
  ShellClient client = app.client();
  const std::string id = open_project(client, root);
  const std::size_t before = tavrel::translate::testing::requests_to(f.log, "/completion").size();
  EXPECT_EQ(compact(generate(client, id)), "{\"slides\":3,\"voiced\":3,\"warnings\":[]}");
  EXPECT_EQ(tavrel::translate::testing::requests_to(f.log, "/completion").size(), before + undrafted.size());
  const std::string story = read_text(root / "ir" / "story.md");
  for (std::uint32_t n : {1u, 2u, 3u}) {
    SCOPED_TRACE(n);
    EXPECT_NE(body_of(story, n).find(narration_tail(n)), std::string::npos) << story;
    // A slide drafted before the stop must keep its exact text; the tail checked above would also
    // be found in a fresh draft.
    if (std::find(undrafted.begin(), undrafted.end(), n) == undrafted.end()) {
      EXPECT_EQ(body_of(story, n), body_of(interrupted, n));
    }
  }
  EXPECT_EQ(Json::parse(read_text(root / "project.json"))["state"], "timeline_ready");
}

// Seconds of a video's container as ffprobe reads it.
double probe_seconds(const fs::path& video) {
  tvrl_base::Command cmd;
  cmd.program = "/usr/bin/ffprobe";
  // The csv writer with p=0 leaves out the section name, so the output is a bare number that
  // std::stod can read.
  cmd.args = {"-v", "error", "-show_entries", "format=duration", "-of", "csv=p=0", video.string()};
  tvrl_base::RunOptions options;
  options.timeout = 60s;
  auto run = tvrl_base::run(cmd, options);
  EXPECT_TRUE(run.ok() && run->status.success());
  // A failed run or empty output gives 0.0, which then fails the caller's comparison with the
  // expected length.
  return run.ok() && !run->out.empty() ? std::stod(run->out) : 0.0;
}

// Follows two slides without spoken words through generation, single-slide voicing, preview and
// export, and checks that the lengths agree at each stage.
TEST(NarrationSocket, SlidesWithNothingToSayAreSilentInVoicingPreviewAndExport) {
  Folder f;
  ASSERT_TRUE(
      preconditions(f, {"/usr/bin/soffice", "/usr/bin/chromium", "/usr/bin/ffmpeg", "/usr/bin/ffprobe"}));
  // Two slides: the video stays within one capture worker's share of frames.
  f.made = render_decks::make_pptx(
      f.dir, {{"Quiet", render_decks::fodp(
                            25.4, 14.2875,
                            {{"Quarterly results", "Revenue grew"}, {"Outlook", "Steady growth ahead"}})}});
  // preconditions() looked at the fixture's first deck, so this second one needs its own check.
  ASSERT_EQ(f.made, "");
  AppProcess app(TVRL_TAVREL_EXE, f.env(false));
  ASSERT_TRUE(app.ok()) << app.stderr_text();
  ShellClient client = app.client();
  auto p = tavrel::testing::create_and_import(client, f.dir / "Quiet.pptx", f.dir / "out");
  ASSERT_TRUE(p);
  // A person empties slide 1 and leaves slide 2 with directives only.
  type_narration(client, p->id, 1, "Soon gone.");
  // The slide first held a person's text and is then emptied, so its empty body is a choice that
  // generation has to respect and not a slide still waiting for a draft.
  type_narration(client, p->id, 1, "");
  type_narration(client, p->id, 2, "[transition: dip 900ms]\n\n[pause: 1.2s]");

  EXPECT_EQ(compact(generate(client, p->id)), "{\"slides\":2,\"voiced\":2,\"warnings\":[]}");
  const std::string story = read_text(p->root / "ir" / "story.md");
  EXPECT_EQ(body_of(story, 1), "");
  EXPECT_EQ(body_of(story, 2), "[transition: dip 900ms]\n\n[pause: 1.2s]");
  // At least 3 s of silence each, so the slides can be read (the pause is shorter).
  EXPECT_EQ(fs::file_size(p->root / "cache" / "audio" / "en" / "slide_001.wav"), 44u + 2u * 24000u * 3u);
  // A 44-byte WAV header, then 2 bytes for each of 24000 samples a second over 3 s: 44 + 144000 =
  // 144044 bytes. The 1.2 s pause alone would give 57600 bytes of samples, so the minimum decides.
  EXPECT_EQ(fs::file_size(p->root / "cache" / "audio" / "en" / "slide_002.wav"), 44u + 2u * 24000u * 3u);

  // The preview's path: voicing the slide, then its preview with that audio.
  for (std::uint32_t n : {1u, 2u}) {
    SCOPED_TRACE(n);
    auto [voiced, audio] = client.invoke("project_synthesize", {{"project_id", p->id}, {"slide", n}}, 120s);
    ASSERT_TRUE(voiced) << audio.dump();
    EXPECT_EQ(audio["voice"], "");
    auto [shown, preview] = client.invoke("ir_preview", {{"project_id", p->id}, {"slide", n}}, 120s);
    ASSERT_TRUE(shown) << preview.dump();
    // The preview must be timed from the audio just voiced, not from an estimate, and must point
    // to that same file.
    EXPECT_EQ(preview["estimated"], false);
    EXPECT_EQ(preview["audio_url"], audio["audio_url"]);
  }

  const fs::path video = f.dir / "Quiet.mp4";
  auto [exported, result] =
      client.invoke("export_render", {{"project_id", p->id}, {"output_path", video.string()}}, 600s);
  ASSERT_TRUE(exported) << result.dump() << app.stderr_text();
  // The timelines say how long each slide lasts, and the exported video must have exactly their
  // sum in frames, with none lost or doubled where the slides join.
  std::uint64_t frames = 0;
  for (std::uint32_t n : {1u, 2u}) {
    // The two zeros are fixed text, so this path works for slide numbers of one digit.
    const Json timeline = Json::parse(
        read_text(p->root / "cache" / "timeline" / "en" / ("slide_00" + std::to_string(n) + ".json")));
    frames += timeline["duration_frames"].get<std::uint64_t>();
  }
  EXPECT_EQ(tavrel::testing::probe_video(video).frames, frames);
  // At 30 frames a second, timelines of 90 frames each would add up to 180 frames and 6.0 s. The
  // 0.1 s margin allows for an audio track that does not end exactly on a video frame.
  EXPECT_NEAR(probe_seconds(video), static_cast<double>(frames) / 30.0, 0.1);
}

TEST(NarrationSocket, APictureOnlyDeckIsDraftedFromItsSlidesAndExported) {
  Folder f;
  ASSERT_TRUE(
      preconditions(f, {"/usr/bin/soffice", "/usr/bin/chromium", "/usr/bin/ffmpeg", "/usr/bin/ffprobe"}));
  f.made =
      render_decks::make_pptx(f.dir, {{"Pictures", render_decks::fodp(25.4, 14.2875, {{"", ""}, {"", ""}})}});
  ASSERT_EQ(f.made, "");
  AppProcess app(TVRL_TAVREL_EXE, f.env(false));
  ASSERT_TRUE(app.ok()) << app.stderr_text();
  ShellClient client = app.client();
  auto p = tavrel::testing::create_and_import(client, f.dir / "Pictures.pptx", f.dir / "out");
  ASSERT_TRUE(p);
  // Not const, because text_drafts is checked and then taken out before the rest is compared.
  Json summary = generate(client, p->id);
  // No model file here: both slides are read from their text, and the summary says why.
  ASSERT_TRUE(summary.contains("text_drafts")) << compact(summary);
  std::vector<std::string> reasons;
  // Joins slide number and reason into one text, such as "1 error.llm.model_not_installed", so a
  // single comparison covers count, order and content.
  for (const Json& t : summary["text_drafts"]) reasons.push_back(compact(t["slide"]) + " " + t["message_key"].get<std::string>());
  EXPECT_EQ(reasons, (std::vector<std::string>{"1 error.llm.model_not_installed", "2 error.llm.model_not_installed"}));
  summary.erase("text_drafts");
  EXPECT_EQ(compact(summary), "{\"slides\":2,\"voiced\":2,\"warnings\":[]}");
  const fs::path video = f.dir / "Pictures.mp4";
  auto [exported, result] =
      client.invoke("export_render", {{"project_id", p->id}, {"output_path", video.string()}}, 600s);
  ASSERT_TRUE(exported) << result.dump() << app.stderr_text();
  // The order counts too: the video stream comes first, then the audio.
  EXPECT_EQ(tavrel::testing::probe_video(video).codecs, (std::vector<std::string>{"h264", "aac"}));
  // The export is the project's: "done" in its answer, in project.json and when it is opened again.
  EXPECT_EQ(result["project"]["state"], "done");
  EXPECT_EQ(Json::parse(read_text(p->root / "project.json"))["state"], "done");
  // Closed before it is opened again, so the state seen afterwards belongs to a new opening and
  // not to the project still being held.
  auto [closed, none] = client.invoke("project_close", {{"project_id", p->id}});
  ASSERT_TRUE(closed) << none.dump();
  auto [opened, view] = client.invoke("project_open", {{"project_path", p->root.string()}}, 60s);
  ASSERT_TRUE(opened) << view.dump();
  EXPECT_EQ(view["state"], "done");
}

// Moves one project's folder after closing it and another's while it is open. Both must be
// answered as not found, and the open one must also lose its id. The deck comes from DeckBuilder,
// so the office converter is not required.
TEST(NarrationSocket, AProjectFolderMovedAwayIsNeverAnsweredWithItsOldDocuments) {
  auto tmp = tvrl_base::TempDir::create("tvrl-moved-socket-").value();
  const fs::path dir = tmp.path();
  fs::create_directories(dir / "home");
  tvrl_pptx::testing::DeckBuilder d;
  d.slide({tvrl_pptx::testing::shape(2, tvrl_pptx::testing::xfrm(0, 0, 100, 100), "", "Words"), "", "", "",
           "", ""});
  // The same deck under two names gives two separate projects, one for each case.
  d.write(dir / "Moved.pptx");
  d.write(dir / "Closed.pptx");
  AppProcess app(TVRL_TAVREL_EXE, tavrel::testing::office_env(dir));
  ASSERT_TRUE(app.ok()) << app.stderr_text();
  ShellClient client = app.client();
  auto create = [&](const char* deck) {
    auto [ok, view] = client.invoke(
        "project_create", {{"pptx_path", (dir / deck).string()}, {"output_dir", (dir / "a").string()}});
    EXPECT_TRUE(ok) << view.dump();
    return view;
  };
  // rfind with position 0 tests whether the detail begins with the given text. An empty start
  // matches any detail, so those calls check the code and the message key alone.
  auto expect_not_found = [](const Json& error, const std::string& detail_start) {
    EXPECT_EQ(error["code"], "E402") << error.dump();
    EXPECT_EQ(error["message_key"], "error.project.not_found") << error.dump();
    EXPECT_EQ(error["detail"].get<std::string>().rfind(detail_start, 0), 0u) << error.dump();
  };

  // Moved after a proper close: a plain not-found.
  const Json closed = create("Closed.pptx");
  close_project(client, closed["project_id"].get<std::string>());
  // The target folder must exist before the rename, and it lies in the same temporary directory
  // because a rename cannot cross file systems.
  fs::create_directories(dir / "b");
  fs::rename(closed["project_path"].get<std::string>(), dir / "b" / "Closed.tavpro");
  auto [reopened, refused] = client.invoke("project_open", {{"project_path", closed["project_path"]}});
  EXPECT_FALSE(reopened);
  expect_not_found(refused, "");

  // Moved while open (the tab closed without Back).
  const Json open = create("Moved.pptx");
  const std::string id = open["project_id"].get<std::string>();
  // No project_close comes before this, so the application still holds the project under its id
  // while the folder is already elsewhere.
  fs::rename(open["project_path"].get<std::string>(), dir / "b" / "Moved.tavpro");
  auto [again, answer] = client.invoke("project_open", {{"project_path", open["project_path"]}});
  EXPECT_FALSE(again) << answer.dump();
  expect_not_found(answer, "");
  // This request named a path, so the answer must not speak of an id the caller did not send.
  EXPECT_EQ(answer["detail"].get<std::string>().find("project_id="), std::string::npos) << answer.dump();
  // The page still showing it asks for its documents: the folder is gone.
  auto [shown, gone] = client.invoke("ir_get", {{"project_id", id}});
  EXPECT_FALSE(shown);
  // The first request by id after the move names the missing folder, which tells the page why its
  // project is gone.
  expect_not_found(gone, "project folder is gone: " + open["project_path"].get<std::string>());
  // Must follow the ir_get above. That request was told of the missing folder; from then on the id
  // itself is unknown, so even a second ir_get gets the other detail.
  for (const char* command : {"ir_get", "project_thumbnails", "project_generate"}) {
    SCOPED_TRACE(command);
    auto [ok, error] = client.invoke(command, {{"project_id", id}});
    EXPECT_FALSE(ok);
    expect_not_found(error, "project_id=" + id);
  }
}

}  // namespace
}  // namespace tavrel
