// Deck generation through the executable's socket: a deck made and imported
// with the real office converter and PDFium, drafted by the stand-in
// language-model server and voiced with the speech fixture models.
#include <gtest/gtest.h>
#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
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
using tavrel::testing::create_and_import;
using tavrel::testing::read_text;
using tavrel::testing::ShellClient;
using tvrl_base::json::Json;

// The narration the stand-in answers for a slide; focus markers may land
// before "by", so tests look for its tail.
std::string narration(std::uint32_t slide) {
  // The constructor scripts this whole sentence while the tests search for `narration_tail`, so
  // the ending of both must stay the same.
  return "Narration drafted by the model for slide number " + std::to_string(slide) + ".";
}
std::string narration_tail(std::uint32_t slide) {
  return "by the model for slide number " + std::to_string(slide) + ".";
}

// A temporary folder with a four-slide deck (slide 3 hidden), the dummy
// model and projector, the stand-in's script and the speech models.
struct Folder {
  tvrl_base::TempDir tmp = std::move(tvrl_base::TempDir::create("tvrl-generate-socket-").value());
  tavrel::synthesize::testing::SpeechEnv speech;
  fs::path dir = tmp.path();
  // Both `completions` and `server_pids` read this file. It grows over the life of the folder, so
  // their counts cover all runs so far, not just the latest.
  fs::path log = dir / "standin.jsonl";
  std::string made;

  Folder() {
    fs::create_directories(dir / "home");
    made = render_decks::make_pptx(
        dir, {{"Review", render_decks::fodp(25.4, 14.2875,
                                            {{"Quarterly results", "Revenue grew in every region"},
                                             {"Costs and margins", "Costs fell while margins rose"},
                                             {"Hidden notes", "Not presented", true},
                                             {"Outlook", "We expect steady growth next year"}})}});
    tavrel::translate::testing::write_text(dir / "gemma-4-E4B-it-Q4_0.gguf", "model");
    tavrel::translate::testing::write_text(dir / "mmproj.gguf", "projector");
    Json script = Json::array();
    // Slide 3 is hidden and gets no answer. Slides keep their deck numbers while the total counts
    // only visible ones, so the last entry matches "narration for slide 4 of 3 ".
    const std::uint32_t visible[] = {1, 2, 4};
    for (std::uint32_t n : visible) {
      Json answer = {{"title", "Slide " + std::to_string(n)}, {"narration", narration(n)}};
      script.push_back({{"match", "narration for slide " + std::to_string(n) + " of 3 "},
                        {"content", tvrl_base::json::compact(answer)}});
    }
    tavrel::translate::testing::write_text(dir / "script.json", tvrl_base::json::compact(script));
  }

  // The application with the stand-in server; `exit_code` makes it exit at once.
  std::vector<std::pair<std::string, std::string>> env(
      std::optional<std::string> exit_code = std::nullopt) const {
    std::vector<std::pair<std::string, std::string>> out = tavrel::testing::office_env(dir);
    out.emplace_back("TVRL_LLAMA_SERVER", tavrel::translate::testing::standin_llama_server().string());
    out.emplace_back("TVRL_LLM_MODEL", (dir / "gemma-4-E4B-it-Q4_0.gguf").string());
    out.emplace_back("TVRL_MMPROJ", (dir / "mmproj.gguf").string());
    out.emplace_back("TVRL_STANDIN_LOG", log.string());
    out.emplace_back("TVRL_STANDIN_SCRIPT", (dir / "script.json").string());
    out.emplace_back("TVRL_STANDIN_LIFETIME_S", "300");
    // Left out entirely when no code is given, so the ordinary environment does not carry the
    // variable at all.
    if (exit_code) out.emplace_back("TVRL_STANDIN_EXIT", *exit_code);
    return out;
  }
};

// Builds the exact text a progress event must have, as the tests compare whole strings. No slide
// becomes a JSON null, used for the event about the whole deck, and the total is fixed at the
// three visible slides.
std::string event(const std::string& id, std::optional<std::uint32_t> slide, const std::string& stage,
                  bool voicing = false, const std::string& text_draft = "") {
  Json j = {{"project_id", id},   {"slide", slide ? Json(*slide) : Json(nullptr)},
            {"total", 3},         {"stage", stage},
            {"voicing", voicing}, {"message_key", nullptr},
            {"detail", nullptr}};
  // The key is absent, not empty, when the model wrote the narration, so an unexpected
  // `text_draft` in an event makes the comparison fail.
  if (!text_draft.empty()) j["text_draft"] = text_draft;
  return tvrl_base::json::compact(j);
}

// A slide read from its own text says so, and why, in its ready event.
std::vector<std::string> expected_events(const std::string& id, const std::string& text_draft = "") {
  // One event for the deck and three for each of slides 1, 2 and 4 make ten in all. The order is
  // strict: a slide is ready before the next one starts, and only "ready" has `voicing` set.
  std::vector<std::string> out{event(id, std::nullopt, "scripting")};
  for (std::uint32_t n : {1u, 2u, 4u}) {
    out.push_back(event(id, n, "scripting"));
    out.push_back(event(id, n, "voicing"));
    out.push_back(event(id, n, "ready", true, text_draft));
  }
  return out;
}

// Runs project_generate and answers (ok, answer, the progress events in order).
struct Generated {
  bool ok = false;
  Json answer;
  std::vector<std::string> events;
};

// Events are collected after the answer, until 500 ms pass without one. That also leaves the
// connection empty, so a second run on the same client does not pick up events of the first.
Generated generate(ShellClient& client, const std::string& id) {
  Generated run;
  auto [ok, answer] = client.invoke("project_generate", {{"project_id", id}}, 600s);
  run.ok = ok;
  run.answer = answer;
  while (auto e = client.next_event("project:progress", 500ms))
    run.events.push_back(tvrl_base::json::compact(*e));
  return run;
}

// Counts narration requests by the path they were sent to, over the whole log.
std::size_t completions(const fs::path& log) {
  return tavrel::translate::testing::requests_to(log, "/completion").size();
}

// The pids of the servers the stand-in log saw start.
std::vector<pid_t> server_pids(const fs::path& log) {
  std::vector<pid_t> out;
  for (const Json& line : tavrel::translate::testing::read_log(log)) {
    // Log lines without a pid are not server starts and are skipped.
    if (line.contains("pid")) out.push_back(static_cast<pid_t>(line["pid"].get<long>()));
  }
  return out;
}

// Equality covers the modification time as well as the bytes, so a file rewritten with identical
// content still counts as changed.
struct Stored {
  std::string bytes;
  fs::file_time_type mtime;
  bool operator==(const Stored&) const = default;
};

// Keys are paths relative to the project root, and the map keeps them sorted, which lets a test
// compare the names with a fixed list.
std::map<std::string, Stored> voiced_files(const fs::path& root) {
  std::map<std::string, Stored> out;
  for (const char* folder : {"cache/audio/en", "cache/timeline/en"}) {
    std::error_code ec;
    // With the error code passed in, a folder that does not exist yields no entries instead of
    // throwing.
    for (const auto& entry : fs::directory_iterator(root / folder, ec)) {
      out[entry.path().lexically_relative(root).string()] = {read_text(entry.path()),
                                                             fs::last_write_time(entry.path())};
    }
  }
  return out;
}

// Returns a bool because gtest's ASSERT macros work only in functions returning void; the failure
// is recorded here and the caller stops the test by asserting the result.
bool preconditions(const Folder& s) {
  if (!tavrel::testing::installed({"/usr/bin/soffice"})) return false;
  if (!s.made.empty()) {
    ADD_FAILURE() << s.made;
    return false;
  }
  return true;
}

// Runs generation twice on one project. The first run must draft and voice the three visible
// slides; the second must give the same answer and events without a model request or a rewritten
// file.
TEST(GenerateSocket, DraftsVoicesAndThenReusesEverything) {
  Folder s;
  ASSERT_TRUE(preconditions(s));
  AppProcess app(TVRL_TAVREL_EXE, s.env());
  ASSERT_TRUE(app.ok()) << app.stderr_text();
  ShellClient client = app.client();
  auto project = create_and_import(client, s.dir / "Review.pptx", s.dir / "out");
  ASSERT_TRUE(project);

  const Generated first = generate(client, project->id);
  ASSERT_TRUE(first.ok) << first.answer.dump() << app.stderr_text();
  EXPECT_EQ(tvrl_base::json::compact(first.answer), "{\"slides\":3,\"voiced\":3,\"warnings\":[]}");
  EXPECT_EQ(first.events, expected_events(project->id));

  // One server with the projector, one narration request per visible slide.
  const auto starts = tavrel::translate::testing::read_log(s.log);
  // `starts.front()` below needs at least one entry.
  ASSERT_FALSE(starts.empty());
  const std::string argv = tvrl_base::json::compact(starts.front()["argv"]);
  // Searching the compact JSON for flag and path joined by a comma proves that they are
  // neighbouring arguments, not merely both present.
  EXPECT_NE(argv.find("\"--mmproj\",\"" + (s.dir / "mmproj.gguf").string() + "\""), std::string::npos)
      << argv;
  EXPECT_EQ(server_pids(s.log).size(), 1u);
  EXPECT_EQ(completions(s.log), 3u);
  for (pid_t pid : server_pids(s.log)) EXPECT_TRUE(tavrel::translate::testing::process_gone(pid)) << pid;

  const std::string story = read_text(project->root / "ir" / "story.md");
  for (std::uint32_t n : {1u, 2u, 4u}) EXPECT_NE(story.find(narration_tail(n)), std::string::npos) << story;
  // The hidden slide must not receive a draft.
  EXPECT_EQ(story.find(narration_tail(3)), std::string::npos);
  const auto files = voiced_files(project->root);
  std::vector<std::string> names;
  for (const auto& [name, stored] : files) names.push_back(name);
  // Audio sorts before timelines, and the numbers skip 003 because slide 3 is hidden.
  EXPECT_EQ(names, (std::vector<std::string>{
                       "cache/audio/en/slide_001.wav", "cache/audio/en/slide_002.wav",
                       "cache/audio/en/slide_004.wav", "cache/timeline/en/slide_001.json",
                       "cache/timeline/en/slide_002.json", "cache/timeline/en/slide_004.json"}));
  const Json meta = Json::parse(read_text(project->root / "project.json"));
  EXPECT_EQ(meta["state"], "timeline_ready");

  // Again: nothing to draft, every WAV and timeline reused.
  const Generated second = generate(client, project->id);
  ASSERT_TRUE(second.ok) << second.answer.dump();
  EXPECT_EQ(tvrl_base::json::compact(second.answer), "{\"slides\":3,\"voiced\":3,\"warnings\":[]}");
  // Reuse does not shorten the progress: all ten events are sent again.
  EXPECT_EQ(second.events, expected_events(project->id));
  // The log still holds the first run's requests, so 3 means the second run added none; drafting
  // again would give 6.
  EXPECT_EQ(completions(s.log), 3u);
  // Modification times are part of this comparison, so it shows that the files were left alone,
  // not just written again with the same content.
  EXPECT_EQ(voiced_files(project->root), files);
  EXPECT_EQ(read_text(project->root / "ir" / "story.md"), story);
  for (pid_t pid : server_pids(s.log)) EXPECT_TRUE(tavrel::translate::testing::process_gone(pid)) << pid;
}

TEST(GenerateSocket, WithoutAServerDraftsFromSlideText) {
  Folder s;
  ASSERT_TRUE(preconditions(s));
  AppProcess app(TVRL_TAVREL_EXE, s.env("3"));
  ASSERT_TRUE(app.ok()) << app.stderr_text();
  ShellClient client = app.client();
  auto project = create_and_import(client, s.dir / "Review.pptx", s.dir / "out");
  ASSERT_TRUE(project);

  const Generated run = generate(client, project->id);
  ASSERT_TRUE(run.ok) << run.answer.dump() << app.stderr_text();
  // The summary and each slide's ready event say the model did not write the narration, and why.
  std::string texts;
  // Builds one entry per visible slide, with a comma before each but the first. The status given
  // to `env` comes back in the detail as "exit status: 3".
  for (const char* n : {"1", "2", "4"}) {
    if (!texts.empty()) texts += ",";
    texts += std::string("{\"slide\":") + n +
             ",\"message_key\":\"error.llm.server_failed\",\"detail\":\"llama-server exited: exit status: 3\"}";
  }
  EXPECT_EQ(tvrl_base::json::compact(run.answer),
            "{\"slides\":3,\"voiced\":3,\"warnings\":[],\"text_drafts\":[" + texts + "]}");
  // The ready events carry only the message key; the detail appears in the summary alone.
  EXPECT_EQ(run.events, expected_events(project->id, "error.llm.server_failed"));
  EXPECT_EQ(completions(s.log), 0u);
  const std::string story = read_text(project->root / "ir" / "story.md");
  for (const char* text : {"Revenue grew in every region", "Costs fell while margins rose",
                           "We expect steady growth next year"}) {
    EXPECT_NE(story.find(text), std::string::npos) << text << "\n" << story;
  }
  // Three WAV files and three timelines: voicing is complete even though no model answered.
  EXPECT_EQ(voiced_files(project->root).size(), 6u);
  app.terminate();
  EXPECT_NE(app.stderr_text().find("TVRL draft: model unavailable ("), std::string::npos)
      << app.stderr_text();
}

}  // namespace
}  // namespace tavrel
