// A person editing a slide while the deck is generated, through the
// executable's socket: a six-slide deck imported with the real office
// converter and PDFium, drafted by the stand-in language-model server and
// voiced with the speech fixture models, while a second connection edits
// slide 1 every 50 ms. Nothing acknowledged is lost and no draft vanishes.
#include <gtest/gtest.h>
#include <chrono>
#include <filesystem>
#include <future>
#include <optional>
#include <string>
#include <thread>

#include "tvrl_base/fs.hpp"
#include "tvrl_base/json.hpp"
#include "tvrl_base/unicode.hpp"
#include "tvrl_binder/story.hpp"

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
using tavrel::testing::read_text;
using tavrel::testing::ShellClient;
using tvrl_base::json::compact;
using tvrl_base::json::Json;

// The expected summary string in the test spells out 6 for both counts, so a change here needs the
// same change there.
constexpr std::uint32_t kSlides = 6;
// This sets both the number of scripted answers (20 rounds of 6 slides, 120 entries) and the
// number of test rounds, so the two cannot drift apart.
constexpr int kRounds = 20;

// Focus markers may land inside the drafted narration, so tests look for its tail.
std::string narration_tail(std::uint32_t slide) {
  return "by the model for slide number " + std::to_string(slide) + ".";
}

// A six-slide deck, the dummy model and projector, one stand-in answer per
// slide and round, and the speech models.
struct Folder {
  // Members are initialised in declaration order and `dir` reads `tmp.path()`, so this one has to
  // stay above it.
  tvrl_base::TempDir tmp = std::move(tvrl_base::TempDir::create("tvrl-generate-edit-socket-").value());
  tavrel::synthesize::testing::SpeechEnv speech;
  fs::path dir = tmp.path();
  // Empty means the deck was made; otherwise it holds the failure text, which the test checks
  // before it starts the application.
  std::string made;

  Folder() {
    fs::create_directories(dir / "home");
    std::vector<render_decks::Slide> slides;
    for (std::uint32_t n = 1; n <= kSlides; ++n) {
      slides.push_back(
          {"Topic " + std::to_string(n), "Point number " + std::to_string(n) + " of the review"});
    }
    made = render_decks::make_pptx(dir, {{"Six", render_decks::fodp(25.4, 14.2875, slides)}});
    tavrel::translate::testing::write_text(dir / "gemma-4-E4B-it-Q4_0.gguf", "model");
    tavrel::translate::testing::write_text(dir / "mmproj.gguf", "projector");
    Json script = Json::array();
    for (int round = 0; round < kRounds; ++round) {
      for (std::uint32_t n = 1; n <= kSlides; ++n) {
        // The answer is itself JSON and goes into the script as a string, so it is encoded twice:
        // once here by `compact` and again with the whole script.
        Json answer = {
            {"title", "Slide " + std::to_string(n)},
            {"narration", "Narration drafted by the model for slide number " + std::to_string(n) + "."}};
        script.push_back(
            {{"match", "narration for slide " + std::to_string(n) + " of " + std::to_string(kSlides) + " "},
             {"content", compact(answer)}});
      }
    }
    tavrel::translate::testing::write_text(dir / "script.json", compact(script));
  }

  std::vector<std::pair<std::string, std::string>> env() const {
    auto out = tavrel::testing::office_env(dir);
    out.emplace_back("TVRL_LLAMA_SERVER", tavrel::translate::testing::standin_llama_server().string());
    out.emplace_back("TVRL_LLM_MODEL", (dir / "gemma-4-E4B-it-Q4_0.gguf").string());
    out.emplace_back("TVRL_MMPROJ", (dir / "mmproj.gguf").string());
    out.emplace_back("TVRL_STANDIN_LOG", (dir / "standin.jsonl").string());
    out.emplace_back("TVRL_STANDIN_SCRIPT", (dir / "script.json").string());
    out.emplace_back("TVRL_STANDIN_LIFETIME_S", "600");
    return out;
  }
};

// Compares on the trimmed body, so blank lines around a section do not matter. A missing section
// gives a marker text that no edit or draft equals, which keeps it apart from an empty body.
std::string body_of(const std::string& story, std::uint32_t slide) {
  for (const auto& s : tvrl_binder::story::parse(story).sections) {
    if (s.front.slide == slide) return std::string(tvrl_base::trim_utf8(s.body));
  }
  return "<no section>";
}

// The result refers into `snapshot`, which must outlive it. The fallback is static so that the
// reference stays valid after the return.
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

// Each round restores the untouched project, starts generation on one connection, and edits slide
// 1 on the other from the moment that slide is ready until generation answers. The served snapshot
// and the story file are then both checked.
TEST(GenerateEditSocket, EditsDuringGenerationAreKeptAndEveryOtherSlideKeepsItsDraft) {
  Folder f;
  ASSERT_TRUE(tavrel::testing::installed({"/usr/bin/soffice"}));
  ASSERT_EQ(f.made, "");
  AppProcess app(TVRL_TAVREL_EXE, f.env());
  ASSERT_TRUE(app.ok()) << app.stderr_text();
  // Two connections are needed because `runner` is blocked inside `project_generate` on another
  // thread for the whole run, while `editor` reads events and sends edits.
  ShellClient runner = app.client();
  ShellClient editor = app.client();
  auto p = tavrel::testing::create_and_import(runner, f.dir / "Six.pptx", f.dir / "out");
  ASSERT_TRUE(p);
  ASSERT_TRUE(runner.invoke("project_close", {{"project_id", p->id}}).first);
  // Each round starts from the imported project as it was.
  const fs::path pristine = f.dir / "pristine";
  fs::copy(p->root, pristine, fs::copy_options::recursive);

  for (int round = 0; round < kRounds; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    // The project is closed at this point, by the call above in the first round and by the end of
    // the loop later. The folder has to go first, since a plain recursive copy fails on files that
    // already exist.
    fs::remove_all(p->root);
    fs::copy(pristine, p->root, fs::copy_options::recursive);
    auto [opened, view] = editor.invoke("project_open", {{"project_path", p->root.string()}}, 60s);
    ASSERT_TRUE(opened) << view.dump();
    const std::string id = view["project_id"];
    // Progress left from an earlier round is thrown away, or an old "ready" for slide 1 could end
    // the wait below too early.
    while (editor.next_event("project:progress", 0ms)) {
    }

    // The future comes from `std::async`, so if an assertion leaves the test early, its destructor
    // still waits for this call to return.
    auto run = std::async(std::launch::async, [&runner, id] {
      return runner.invoke("project_generate", {{"project_id", id}}, 600s);
    });
    bool first_ready = false;
    // The 120 s limit applies to each wait for an event, not to the whole loop, so steady progress
    // keeps it going.
    while (auto e = editor.next_event("project:progress", 120s)) {
      if ((*e)["project_id"] == id && (*e)["slide"] == 1 && (*e)["stage"] == "ready") {
        first_ready = true;
        break;
      }
    }
    ASSERT_TRUE(first_ready);

    // Holds the text of the last edit that was accepted, and stays empty until there is one.
    std::optional<std::string> acked;
    int sent = 0;
    int reverted = 0;
    // The wait also sets the pace: it lasts 50 ms while generation runs and returns at once when
    // it ends.
    while (run.wait_for(50ms) != std::future_status::ready) {
      auto [got, snapshot] = editor.invoke("ir_get", {{"project_id", id}, {"slide", 1}});
      ASSERT_TRUE(got) << snapshot.dump();
      const Json& one = slide_of(snapshot, 1);
      // The check comes before the next edit is sent, so it sees whether generation replaced the
      // text accepted in an earlier pass.
      if (acked && trimmed(one["body"]) != *acked) ++reverted;
      const std::string text = "Edit " + std::to_string(++sent) + ".";
      auto [ok, answer] = editor.invoke(
          "ir_update_story",
          {{"project_id", id}, {"slide", 1}, {"text", text}, {"base_hash", one["section_hash"]}});
      // A refused edit is not a failure. If "Edit 3." was accepted and "Edit 4." refused, the next
      // read must still show "Edit 3.".
      if (ok) acked = text;
    }
    auto [generated, summary] = run.get();
    ASSERT_TRUE(generated) << summary.dump();
    EXPECT_EQ(compact(summary), "{\"slides\":6,\"voiced\":6,\"warnings\":[]}");
    EXPECT_EQ(reverted, 0);

    auto [got, snapshot] = editor.invoke("ir_get", {{"project_id", id}});
    ASSERT_TRUE(got) << snapshot.dump();
    const std::string story = read_text(p->root / "ir" / "story.md");
    EXPECT_EQ(snapshot["story_md"], story);
    // Generation may end before any edit is accepted; then nothing is claimed about slide 1.
    if (acked) {
      EXPECT_EQ(trimmed(slide_of(snapshot, 1)["body"]), *acked);
      EXPECT_EQ(body_of(story, 1), *acked);
    }
    // Starts at 2 because the edits replace the draft of slide 1.
    for (std::uint32_t n = 2; n <= kSlides; ++n) {
      SCOPED_TRACE("slide " + std::to_string(n));
      EXPECT_NE(trimmed(slide_of(snapshot, n)["body"]).find(narration_tail(n)), std::string::npos);
      EXPECT_NE(body_of(story, n).find(narration_tail(n)), std::string::npos) << story;
    }
    ASSERT_TRUE(editor.invoke("project_close", {{"project_id", id}}).first);
    while (runner.next_event("project:progress", 0ms)) {
    }
  }
}

}  // namespace
}  // namespace tavrel
