// The document and language commands through the executable's socket: the
// demo (never written), a project created from a generated deck, and a
// translation by the stand-in language-model server.
#include <gtest/gtest.h>
#include <chrono>
#include <filesystem>
#include <iostream>
#include <thread>

#include "tvrl_base/fs.hpp"
#include "tvrl_binder/story.hpp"

#include "support/app_process.hpp"
#include "support/deck_builder.hpp"
#include "support/e2e.hpp"
#include "support/edit_fixture.hpp"
#include "support/llama_standin.hpp"

namespace tavrel::testing {
namespace {

namespace fs = std::filesystem;
namespace t = tvrl_pptx::testing;
using namespace std::chrono_literals;
using tavrel::translate::testing::process_gone;
using tavrel::translate::testing::read_log;
using tavrel::translate::testing::standin_llama_server;
using tavrel::translate::testing::write_text;
using tvrl_base::json::Json;

// Flattens an invoke result into one comparable string. A refusal made before a command runs
// arrives as a plain string and is returned as it is; a command's own error is an object whose
// code, message_key and detail are joined by spaces, so E402, error.ir.slide_not_found and
// slide=99 give "E402 error.ir.slide_not_found slide=99". An error object must hold all three as
// strings.
std::string error_of(const std::pair<bool, Json>& r) {
  if (r.first) return "ok";
  if (r.second.is_string()) return r.second.get<std::string>();
  return r.second["code"].get<std::string>() + " " + r.second["message_key"].get<std::string>() + " " +
         r.second["detail"].get<std::string>();
}

// Searches by slide number, not by position in the array. The result refers into the snapshot, so
// a temporary snapshot may be used only within the same full expression; copy the field out to
// keep it longer.
const Json& slide_of(const Json& snapshot, std::uint32_t slide) {
  for (const Json& s : snapshot["slides"]) {
    if (s["slide"] == slide) return s;
  }
  // Static so that the reference returned for an absent slide stays valid after the call; callers
  // then see a null value.
  static const Json none;
  return none;
}

// An empty home, data folder and working directory for the executable.
struct Sandbox {
  // Declared first because members are initialised in declaration order and home and work are
  // built from tmp.path().
  tvrl_base::TempDir tmp = std::move(tvrl_base::TempDir::create().value());
  fs::path home = tmp.path() / "home";
  fs::path work = tmp.path() / "work";
  Sandbox() {
    // Creates home as well as home/data, so home starts with exactly one entry. untouched() counts
    // on that.
    fs::create_directories(home / "data");
    fs::create_directories(work);
  }
  std::vector<std::pair<std::string, std::string>> env() const {
    // The process's own cache (libraries create it) lives outside the folders checked.
    return {{"HOME", home.string()},
            {"XDG_DATA_HOME", (home / "data").string()},
            {"XDG_CACHE_HOME", (tmp.path() / "cache").string()}};
  }
  // env() with the stand-in language-model server answering from `script`.
  std::vector<std::pair<std::string, std::string>> standin_env(const Json& script) const {
    // Both files must exist before the executable starts, since the environment passes on only
    // their paths.
    write_text(tmp.path() / "model.gguf", "model");
    write_text(tmp.path() / "script.json", tvrl_base::json::compact(script));
    auto out = env();
    // Appended to the plain environment, so the sandboxed home stays in force. Tests that read the
    // log rebuild the standin.jsonl path themselves; renaming it here means renaming it there.
    out.insert(out.end(), {{"TVRL_LLAMA_SERVER", standin_llama_server().string()},
                           {"TVRL_LLM_MODEL", (tmp.path() / "model.gguf").string()},
                           {"TVRL_STANDIN_LOG", (tmp.path() / "standin.jsonl").string()},
                           {"TVRL_STANDIN_SCRIPT", (tmp.path() / "script.json").string()},
                           {"TVRL_STANDIN_LIFETIME_S", "120"}});
    return out;
  }
  // Tells whether the executable left anything behind: home may hold the data folder and nothing
  // else, and both data and work must be empty. Hidden entries count too, so a stray dot folder in
  // home makes the distance 2 and the answer false. The cache folder is a sibling of home and is
  // not looked at.
  bool untouched() const {
    return std::distance(fs::directory_iterator(home), fs::directory_iterator()) == 1 &&
           fs::is_empty(home / "data") && fs::is_empty(work);
  }
};

// Edits the demo in one process, ends that process, checks the folders, then starts a second
// process on the same folders. A change that had been saved anywhere under them could show up in
// the second process, which must answer the original script and one language.
TEST(EditSocket, DemoIsEditedInMemoryOnly) {
  Sandbox box;
  // Set before the process starts, because a child begins in its parent's working directory; a
  // file written by a relative path then lands where untouched() looks.
  ScopedCwd cwd(box.work);
  // Lives outside the block so that the first process's script can be compared with the second's.
  std::string original;
  {
    AppProcess app(TVRL_TAVREL_EXE, box.env());
    ASSERT_TRUE(app.ok());
    ShellClient c = app.client();
    const auto first = c.invoke("ir_get", {{"project_id", "demo"}});
    ASSERT_TRUE(first.first) << first.second;
    original = first.second["story_md"];
    std::vector<std::string> keys;
    for (auto it = first.second.begin(); it != first.second.end(); ++it) keys.push_back(it.key());
    // Comparing vectors checks the order of the keys as well as their names, so adding, dropping
    // or moving a key in the answer fails here.
    EXPECT_EQ(keys, (std::vector<std::string>{"project_id", "project_name", "story_md", "storyboard_yaml",
                                              "storyboard_hash", "diagnostics", "notices", "slides",
                                              "active_lang", "languages", "languages_rev"}));
    // Reading a slide the deck lacks gives an empty list, while the edit commands below answer
    // E402 for the same number.
    const auto none = c.invoke("ir_get", {{"project_id", "demo"}, {"slide", 99}});
    EXPECT_EQ(none.second["slides"], Json::array());
    EXPECT_TRUE(c.invoke("ir_validate", {{"project_id", "demo"}}).first);
    // A null slide means the same as leaving it out: all three slides come back.
    const auto next = c.invoke("ir_get", {{"project_id", "demo"}, {"slide", nullptr}});
    EXPECT_EQ(next.second["slides"].size(), 3u);
    // Between the two answers lie one ir_validate and one ir_get, and the counter moves by exactly
    // one in all. Another call put between them may shift the difference.
    EXPECT_EQ(next.second["languages_rev"].get<std::uint64_t>(),
              none.second["languages_rev"].get<std::uint64_t>() + 1);
    EXPECT_EQ(error_of(c.invoke("ir_get", Json::object())), "command ir_get missing required key project_id");

    const std::string hash = slide_of(first.second, 1)["section_hash"];
    // The base_hash "0" is not the section's hash, so the edit is refused as a conflict. The
    // detail carries the current hash, from which a client can tell what it should have sent.
    EXPECT_EQ(error_of(c.invoke("ir_update_story",
                                {{"project_id", "demo"}, {"slide", 1}, {"text", "x."}, {"base_hash", "0"}})),
              "E702 error.ir.conflict slide=1 current_hash=" + hash);
    // The refused edit must not have reached the script in memory either.
    EXPECT_EQ(c.invoke("ir_get", {{"project_id", "demo"}}).second["story_md"], original);
    // Without a base_hash there is nothing to compare, and the edit goes through.
    const auto changed =
        c.invoke("ir_update_story", {{"project_id", "demo"}, {"slide", 1}, {"text", "Edited."}});
    ASSERT_TRUE(changed.first) << changed.second;
    EXPECT_TRUE(changed.second.contains("new_hash"));
    const auto invalid =
        c.invoke("ir_update_story", {{"project_id", "demo"}, {"slide", 1}, {"text", "A [pause] B."}});
    // Read field by field, because this refusal carries a diagnostics list that error_of() would
    // drop.
    EXPECT_EQ(invalid.second["code"], "E401");
    EXPECT_FALSE(invalid.second["diagnostics"].empty());
    EXPECT_EQ(error_of(c.invoke("ir_update_story", {{"project_id", "demo"}, {"slide", 99}, {"text", "x."}})),
              "E402 error.ir.slide_not_found slide=99");
    // A null motion is a valid value here, so the only thing wrong with the patch is its slide
    // number.
    EXPECT_EQ(error_of(c.invoke("ir_update_storyboard",
                                {{"project_id", "demo"},
                                 {"patch", {{"op", "set_motion"}, {"slide", 99}, {"motion", nullptr}}}})),
              "E402 error.ir.slide_not_found slide=99");
    // Language codes are case-sensitive. The value is turned down while the arguments are read, so
    // the error is a plain string rather than a coded object.
    EXPECT_EQ(error_of(c.invoke("ir_add_language", {{"project_id", "demo"}, {"lang", "EN"}})),
              "invalid args `lang` for command `ir_add_language`: unknown variant `EN`, expected one of "
              "`zh`, `ja`, `en`");

    // A repeated key anywhere in a request is refused by the shell before any command runs.
    c.send_text(R"({"id":77,"cmd":"ir_update_storyboard","args":{"project_id":"demo",)"
                R"("patch":{"op":"set_motion","slide":1,"slide":2,"motion":null}}})");
    // A Json object cannot hold the same key twice, so the request was sent as raw text and its
    // answer is taken straight from the socket. It has to be read here, before the next invoke
    // waits for an answer of its own.
    const auto refused = c.read_message();
    ASSERT_TRUE(refused);
    // rfind with position 0 finds the text only at the very start, so this is a prefix check;
    // whatever follows the prefix in the message is left open.
    EXPECT_EQ(
        (*refused)["err"].get<std::string>().rfind("invalid request: not JSON: duplicate field `slide`", 0),
        0u)
        << *refused;

    // The preview across a transition set on slide 2 (slide 3 cuts).
    ASSERT_TRUE(c.invoke("ir_set_transition",
                         {{"project_id", "demo"}, {"slide", 2}, {"transition", "fade_cross 700ms"}})
                    .first);
    ASSERT_TRUE(
        c.invoke("ir_set_transition", {{"project_id", "demo"}, {"slide", 3}, {"transition", "none"}}).first);
    // A preview carries a neighbour only across a real transition. Slide 2 fades in from slide 1
    // and slide 3 cuts, so slide 2 has a previous and no next, slide 1 has only a next, and slide
    // 3 has neither. A neighbour never brings its own neighbour along, which keeps the answer to
    // two slides.
    const auto p2 = c.invoke("ir_preview", {{"project_id", "demo"}, {"slide", 2}});
    ASSERT_TRUE(p2.first) << p2.second;
    EXPECT_EQ(p2.second["previous"]["slide"], 1);
    EXPECT_FALSE(p2.second.contains("next"));
    EXPECT_FALSE(p2.second["previous"].contains("previous"));
    const auto p1 = c.invoke("ir_preview", {{"project_id", "demo"}, {"slide", 1}});
    EXPECT_EQ(p1.second["next"]["slide"], 2);
    EXPECT_FALSE(p1.second.contains("previous"));
    EXPECT_FALSE(p1.second["next"].contains("next"));
    const auto p3 = c.invoke("ir_preview", {{"project_id", "demo"}, {"slide", 3}});
    EXPECT_FALSE(p3.second.contains("previous"));
    EXPECT_FALSE(p3.second.contains("next"));
    // Gives the second process something to be without: had the language been saved, the last
    // check of this test would count two.
    EXPECT_TRUE(c.invoke("ir_add_language", {{"project_id", "demo"}, {"lang", "ja"}}).first);
    // The process has to be gone before the folders are checked, or a write at shutdown would be
    // missed.
    EXPECT_TRUE(app.terminate().has_value());
  }
  // The message is built only when the check fails, so the folder walk costs nothing on a pass.
  EXPECT_TRUE(box.untouched()) << [&] {
    std::string listing;
    for (const auto& e : fs::recursive_directory_iterator(box.tmp.path()))
      listing += e.path().string() + "\n";
    return listing;
  }();
  AppProcess again(TVRL_TAVREL_EXE, box.env());
  ASSERT_TRUE(again.ok());
  ShellClient c = again.client();
  const auto fresh = c.invoke("ir_get", {{"project_id", "demo"}});
  EXPECT_EQ(fresh.second["story_md"], original);
  EXPECT_EQ(fresh.second["languages"].size(), 1u);
}

// A generated deck of `n` slides in the sandbox.
fs::path deck(const fs::path& dir, int n) {
  t::DeckBuilder d;
  // Numbered from 1 to match the slide numbers of the commands. Slide 1 is titled "Heading 1", the
  // text that the focus directives further down refer to.
  for (int i = 1; i <= n; ++i) {
    d.slide({t::shape(2, t::xfrm(457200, 274638, 8229600, 1143000), "<p:ph type=\"title\"/>",
                      "Heading " + std::to_string(i)),
             "", "", "", "", ""});
  }
  // The name is fixed, so a second deck made in the same folder would take the place of the first.
  d.write(dir / "deck.pptx");
  return dir / "deck.pptx";
}

// The active language's texts in the answer equal its files.
void expect_files(ShellClient& c, const std::string& id, const fs::path& root, const std::string& lang,
                  bool primary) {
  SCOPED_TRACE(lang);
  const auto snapshot = c.invoke("ir_get", {{"project_id", id}});
  // An ASSERT here leaves only this helper, not the test that called it. It comes first because
  // comparing files of one language with an answer in another would say nothing useful.
  ASSERT_EQ(snapshot.second["active_lang"], lang);
  // The primary language's script is plain story.md and other languages carry their code, as in
  // story.ja.md. The storyboard has no such exception: en has a folder of its own too.
  EXPECT_EQ(read_text(root / "ir" / (primary ? "story.md" : "story." + lang + ".md")),
            snapshot.second["story_md"]);
  EXPECT_EQ(read_text(root / "storyboard" / lang / "storyboard.yaml"), snapshot.second["storyboard_yaml"]);
}

// Follows a project on disk through edits, a second language, a failed save, a removal and a
// reopen. After most steps expect_files() compares answer and files, which holds only if a change
// is saved by the time its command answers.
TEST(EditSocket, ProjectFilesLanguagesAndUnknownIds) {
  Sandbox box;
  AppProcess app(TVRL_TAVREL_EXE, box.env());
  ASSERT_TRUE(app.ok());
  ShellClient c = app.client();
  const auto created = c.invoke(
      "project_create",
      {{"pptx_path", deck(box.tmp.path(), 3).string()}, {"output_dir", box.tmp.path().string()}}, 60s);
  ASSERT_TRUE(created.first) << created.second;
  const std::string id = created.second["project_id"];
  const fs::path root = created.second["project_path"].get<std::string>();
  // Takes args by value, so the project_id goes into the callee's own object and a call without
  // arguments can pass Json::object().
  const auto call = [&](const char* command, Json args) {
    args["project_id"] = id;
    return c.invoke(command, args);
  };

  ASSERT_TRUE(call("ir_update_story", {{"slide", 1}, {"text", "Opening words."}}).first);
  expect_files(c, id, root, "en", true);
  ASSERT_TRUE(call("ir_set_transition", {{"slide", 2}, {"transition", "dip 400ms"}}).first);
  expect_files(c, id, root, "en", true);

  // Added without the translate flag, the new language becomes active at once and all three slides
  // count as untranslated. Index 0 is read as ja, which the list places ahead of the primary en.
  const auto ja = call("ir_add_language", {{"lang", "ja"}});
  ASSERT_TRUE(ja.first) << ja.second;
  EXPECT_EQ(ja.second["active_lang"], "ja");
  EXPECT_EQ(ja.second["languages"][0]["untranslated"], 3);
  expect_files(c, id, root, "ja", false);
  // Text without any section header is accepted too, and whatever script comes of it must be the
  // same in the answer and in the files.
  ASSERT_TRUE(call("ir_paste_story", {{"text", "no section at all"}}).first);
  expect_files(c, id, root, "ja", false);
  EXPECT_EQ(error_of(call("ir_add_language", {{"lang", "en"}})), "E402 error.lang.exists En");
  // The primary language cannot be removed even while another one is active, as ja is here.
  EXPECT_EQ(error_of(call("ir_remove_language", {{"lang", "en"}})), "E402 error.lang.primary En");

  // A failed save answers the store's error and keeps the change.
  fs::rename(root / "ir", root / "ir.away");
  // A plain file in place of the folder makes each write below it fail, even for root, whom
  // changed permissions would not stop.
  write_text(root / "ir", "file");
  const auto failed = call("ir_update_story", {{"slide", 2}, {"text", "Only in memory."}});
  EXPECT_EQ(failed.second["code"], "E701");
  EXPECT_EQ(failed.second["message_key"], "error.project.io");
  EXPECT_EQ(slide_of(call("ir_get", Json::object()).second, 2)["body"], "Only in memory.");
  // The file has to go first: a folder cannot be renamed onto a plain file.
  fs::remove(root / "ir");
  fs::rename(root / "ir.away", root / "ir");
  // Editing slide 3 saves the whole script. The comparison that follows therefore also proves that
  // slide 2's text, so far only in memory, has reached the disk.
  ASSERT_TRUE(call("ir_update_story", {{"slide", 3}, {"text", "Third."}}).first);
  expect_files(c, id, root, "ja", false);

  // Removing the active language takes its files along: the next open has one language.
  const auto removed = call("ir_remove_language", {{"lang", "ja"}});
  ASSERT_TRUE(removed.first) << removed.second;
  EXPECT_EQ(removed.second["active_lang"], "en");
  // Removing the active language falls back to the primary one, whose files must be as they were.
  expect_files(c, id, root, "en", true);
  EXPECT_FALSE(fs::exists(root / "ir" / "story.ja.md"));
  // Closing first makes the next open read the project from disk instead of answering from memory.
  ASSERT_TRUE(call("project_close", Json::object()).first);
  const auto opened = c.invoke("project_open", {{"project_path", root.string()}}, 60s);
  ASSERT_TRUE(opened.first) << opened.second;
  EXPECT_EQ(c.invoke("ir_get", {{"project_id", id}}).second["languages"].size(), 1u);

  const char* const commands[] = {"ir_get",
                                  "ir_validate",
                                  "ir_update_story",
                                  "ir_paste_story",
                                  "ir_update_storyboard",
                                  "ir_set_transition",
                                  "ir_preview",
                                  "ir_add_language",
                                  "ir_remove_language",
                                  "ir_set_language",
                                  "ir_translate_language",
                                  "ir_cancel_translation",
                                  "ir_translation_plan"};
  // One object serves every command in the list: it holds the keys they need between them, so no
  // command can stop at a missing key before it looks up the project. Keys a command does not use
  // do no harm.
  const Json args = {{"project_id", "nope"},
                     {"slide", 1},
                     {"text", "x"},
                     {"lang", "ja"},
                     {"patch", {{"op", "replace_yaml"}, {"yaml", ""}}}};
  for (const char* command : commands) {
    SCOPED_TRACE(command);
    EXPECT_EQ(error_of(c.invoke(command, args)), "E402 error.project.not_found project_id=nope");
  }
}

// Follows a background translation from the plan to its last progress event, checks the saved
// script, and then waits for the language-model server to exit while the application is still
// running.
TEST(EditSocket, TranslationByTheStandinServer) {
  Sandbox box;
  const fs::path log = box.tmp.path() / "standin.jsonl";
  // One answer for each of the two slides. Neither entry has a match text, so the same content
  // serves both.
  Json script = Json::array();
  for (int i = 0; i < 2; ++i)
    script.push_back({{"content", R"({"title":"Titel","body":"翻訳されました。"})"}});
  AppProcess app(TVRL_TAVREL_EXE, box.standin_env(script));
  ASSERT_TRUE(app.ok());
  ShellClient c = app.client();
  const auto created = c.invoke(
      "project_create",
      {{"pptx_path", deck(box.tmp.path(), 2).string()}, {"output_dir", box.tmp.path().string()}}, 60s);
  ASSERT_TRUE(created.first) << created.second;
  const std::string id = created.second["project_id"];
  const fs::path root = created.second["project_path"].get<std::string>();
  for (int s = 1; s <= 2; ++s) {
    ASSERT_TRUE(
        c.invoke("ir_update_story", {{"project_id", id}, {"slide", s}, {"text", "Narration."}}).first);
  }
  // The plan may be asked for before the language exists in the project.
  const auto plan = c.invoke("ir_translation_plan", {{"project_id", id}, {"lang", "ja"}});
  EXPECT_EQ(plan.second["available"], true) << plan.second;
  EXPECT_EQ(plan.second["queued_before"], 0);

  const auto added = c.invoke("ir_add_language", {{"project_id", id}, {"lang", "ja"}, {"translate", true}});
  ASSERT_TRUE(added.first) << added.second;
  // With the translate flag the active language stays en, unlike the plain add, which switches to
  // the new one.
  EXPECT_EQ(added.second["active_lang"], "en");
  // The revision in the answer is the floor for the events: each must carry a greater one than the
  // last, so a client can drop a stale snapshot.
  std::uint64_t rev = added.second["languages_rev"];
  std::vector<std::string> seen;
  // Five events are expected. The bound of ten ends the loop if events keep coming without a
  // finished one, and the comparison below then shows what was seen.
  for (int i = 0; i < 10; ++i) {
    auto e = c.next_event("translation:progress", 60s);
    ASSERT_TRUE(e);
    EXPECT_GT((*e)["languages_rev"].get<std::uint64_t>(), rev);
    rev = (*e)["languages_rev"];
    const Json& job = (*e)["languages"][0]["job"];
    // finished is null until the last event. That event is recorded by its result instead of its
    // job state.
    if (!(*e)["finished"].is_null()) {
      seen.push_back("finished " + tvrl_base::json::compact((*e)["finished"]));
      break;
    }
    seen.push_back(job["state"].get<std::string>() + " " + job["done"].dump());
  }
  // Two slides give done counts 0, 1 and 2 while running, after one loading step. The order is
  // exact, and so is the key order inside the finished text.
  EXPECT_EQ(seen, (std::vector<std::string>{
                      "loading 0", "running 0", "running 1", "running 2",
                      R"(finished {"translated":2,"failed":[],"cancelled":false,"error":null})"}));
  // Read before switching to ja: the translation is saved although its language has not been
  // active yet.
  EXPECT_NE(read_text(root / "ir" / "story.ja.md").find("翻訳されました。"), std::string::npos);
  const auto switched = c.invoke("ir_set_language", {{"project_id", id}, {"lang", "ja"}});
  ASSERT_TRUE(switched.first) << switched.second;
  EXPECT_EQ(switched.second["active_lang"], "ja");

  pid_t pid = -1;
  // The last entry with a pid wins, so if the log holds several starts, the latest server is the
  // one watched.
  for (const Json& line : read_log(log)) {
    if (line.contains("pid")) pid = static_cast<pid_t>(line["pid"].get<long>());
  }
  // Stops the test here, since -1 names no process that could be waited for.
  ASSERT_GT(pid, 0);
  bool gone = false;
  // Up to 1500 rounds of 20 ms, about 30 seconds. The application is not asked to stop anything,
  // so the server has to end without a request from this test.
  for (int i = 0; i < 1500 && !gone; ++i) {
    gone = process_gone(pid);
    if (!gone) std::this_thread::sleep_for(20ms);
  }
  EXPECT_TRUE(gone);
}

// The "finished" part of the language's next finished "translation:progress" event.
Json finished_translation(ShellClient& c, const std::string& lang) {
  // Passes over events of other languages and unfinished steps. The 60 seconds apply to each wait,
  // not to the whole translation. Every call takes one finished event off the stream, so each
  // queued translation needs its own call, in order.
  while (auto e = c.next_event("translation:progress", 60s)) {
    if ((*e)["lang"] == lang && !(*e)["finished"].is_null()) return (*e)["finished"];
  }
  // Reports the timeout and returns null, so the caller's own comparison fails as well instead of
  // the test ending here.
  ADD_FAILURE() << "no finished translation of " << lang;
  return Json();
}

// The counterpart of slide_of() for the languages list, found by code instead of index. The same
// lifetime rule applies: the result points into the snapshot.
const Json& language_of(const Json& snapshot, const std::string& lang) {
  for (const Json& l : snapshot["languages"]) {
    if (l["lang"] == lang) return l;
  }
  static const Json none;
  return none;
}

// A translated language keeps what a person typed into it through closing and
// opening the project: afterwards only the section whose English source
// changed counts as untranslated, and translating again replaces only that.
TEST(EditSocket, AHandTypedTranslationSurvivesReopening) {
  Sandbox box;
  const fs::path log = box.tmp.path() / "standin.jsonl";
  Json script = Json::array();
  // Each server started answers by the English text it is given.
  for (int i = 1; i <= 3; ++i) {
    // Matching by text ties each answer to its slide whatever the order of requests: "Narration
    // 2." yields the body "翻訳2です。". The content is itself JSON in a string, hence the escaped
    // quotes.
    script.push_back({{"match", "Narration " + std::to_string(i) + "."},
                      {"content", "{\"title\":\"Titel\",\"body\":\"翻訳" + std::to_string(i) + "です。\"}"}});
  }
  script.push_back(
      {{"match", "Narration three, revised."}, {"content", R"({"title":"Titel","body":"再翻訳です。"})"}});
  AppProcess app(TVRL_TAVREL_EXE, box.standin_env(script));
  ASSERT_TRUE(app.ok());
  ShellClient c = app.client();
  const auto created = c.invoke(
      "project_create",
      {{"pptx_path", deck(box.tmp.path(), 3).string()}, {"output_dir", box.tmp.path().string()}}, 60s);
  ASSERT_TRUE(created.first) << created.second;
  const std::string id = created.second["project_id"];
  const fs::path root = created.second["project_path"].get<std::string>();
  const auto call = [&](const char* command, Json args) {
    args["project_id"] = id;
    return c.invoke(command, args, 60s);
  };
  // Edits the active language, so callers switch first. It fetches the section's current hash and
  // sends it as base_hash, because an outdated one would be refused as a conflict.
  const auto type = [&](std::uint32_t slide, const std::string& text) {
    const auto seen = call("ir_get", {{"slide", slide}});
    const auto typed =
        call("ir_update_story",
             {{"slide", slide}, {"text", text}, {"base_hash", slide_of(seen.second, slide)["section_hash"]}});
    EXPECT_TRUE(typed.first) << typed.second;
  };
  for (std::uint32_t s = 1; s <= 3; ++s) type(s, "Narration " + std::to_string(s) + ".");

  ASSERT_TRUE(call("ir_add_language", {{"lang", "ja"}, {"translate", true}}).first);
  EXPECT_EQ(finished_translation(c, "ja")["translated"], 3);
  ASSERT_TRUE(call("ir_set_language", {{"lang", "ja"}}).first);
  type(2, "手で書きました。");
  // Before closing, translating again keeps it.
  ASSERT_TRUE(call("ir_translate_language", {{"lang", "ja"}}).first);
  // Slides 1 and 3 are already translated and slide 2 is a person's text, so nothing is due, yet
  // the job still reports a finish.
  EXPECT_EQ(finished_translation(c, "ja")["translated"], 0);
  // The English source of slide 3 changes.
  ASSERT_TRUE(call("ir_set_language", {{"lang", "en"}}).first);
  type(3, "Narration three, revised.");

  ASSERT_TRUE(call("project_close", Json::object()).first);
  const auto opened = c.invoke("project_open", {{"project_path", root.string()}}, 60s);
  ASSERT_TRUE(opened.first) << opened.second;
  // The switch answers with a full snapshot in the new language, so no separate ir_get is needed.
  const auto ja = call("ir_set_language", {{"lang", "ja"}});
  ASSERT_TRUE(ja.first) << ja.second;
  EXPECT_EQ(slide_of(ja.second, 1)["needs_translation"], false);
  EXPECT_EQ(slide_of(ja.second, 2)["needs_translation"], false);
  EXPECT_EQ(slide_of(ja.second, 3)["needs_translation"], true);
  EXPECT_EQ(language_of(ja.second, "ja")["untranslated"], 1);
  bool marked = false;
  // The journal holds one JSON object per line; the detail "ja:2" is the language and the slide
  // number of the edit.
  for (const Json& line : tavrel::translate::testing::read_log(root / "journal.jsonl")) {
    marked = marked || (line["event"] == "narration_edited" && line["detail"] == "ja:2");
  }
  EXPECT_TRUE(marked) << read_text(root / "journal.jsonl");

  // Counted after the earlier jobs have finished, so the difference of one below belongs to slide
  // 3 alone. A resent slide 1 or 2 would raise it even if its text came back unchanged.
  const std::size_t before = tavrel::translate::testing::requests_to(log, "/completion").size();
  ASSERT_TRUE(call("ir_translate_language", {{"lang", "ja"}}).first);
  EXPECT_EQ(finished_translation(c, "ja")["translated"], 1);
  EXPECT_EQ(tavrel::translate::testing::requests_to(log, "/completion").size(), before + 1);
  const auto after = call("ir_set_language", {{"lang", "ja"}});
  ASSERT_TRUE(after.first) << after.second;
  EXPECT_EQ(slide_of(after.second, 1)["body"], "翻訳1です。");
  EXPECT_EQ(slide_of(after.second, 2)["body"], "手で書きました。");
  EXPECT_EQ(slide_of(after.second, 3)["body"], "再翻訳です。");
  EXPECT_EQ(read_text(root / "ir" / "story.ja.md"), after.second["story_md"]);
}

// The highest resident size of a process, from /proc.
std::size_t peak_resident_bytes(pid_t pid) {
  const std::string status = read_text("/proc/" + std::to_string(pid) + "/status");
  const std::size_t at = status.find("VmHWM:");
  if (at == std::string::npos) return 0;
  // Skips the six characters of "VmHWM:"; stoull passes over the blanks and stops before the unit.
  // The kernel gives kB of 1024 bytes, so 123456 kB becomes 126418944.
  return std::stoull(status.substr(at + 6)) * 1024;
}

// A script at the size cap made of focus directives: typed into a slide it is
// refused at once (too many directives); on disk it opens with that section
// refused; the most directives a script may hold are typed and shown. The
// application stays within a few hundred MiB throughout.
TEST(EditSocket, AScriptAtTheCapOfFocusDirectivesStaysWithinAFewHundredMiB) {
  Sandbox box;
  AppProcess app(TVRL_TAVREL_EXE, box.env());
  ASSERT_TRUE(app.ok());
  ShellClient c = app.client();
  const auto created = c.invoke(
      "project_create",
      {{"pptx_path", deck(box.tmp.path(), 2).string()}, {"output_dir", box.tmp.path().string()}}, 60s);
  ASSERT_TRUE(created.first) << created.second;
  const std::string id = created.second["project_id"];
  const fs::path root = created.second["project_path"].get<std::string>();
  std::string body;
  // Each line is 35 bytes with two directives. The loop stops at 119720 lines, 4190200 bytes and
  // 239440 directives; the 4096 bytes held back from 4 MiB leave room for the section headers when
  // the same body is written to story.md.
  const std::string line = "[focus: Heading 1][focus: nothing]\n";
  while (body.size() + line.size() < (std::size_t{4} << 20) - 4096) body += line;

  const auto typed = c.invoke("ir_update_story", {{"project_id", id}, {"slide", 1}, {"text", body}}, 120s);
  ASSERT_FALSE(typed.first);
  // The dump is cut to 400 characters because an answer can carry megabytes of script.
  EXPECT_EQ(typed.second["code"], "E401") << typed.second.dump().substr(0, 400);
  // E401 also covers other invalid scripts, so the detail is checked to make sure the number of
  // directives was the reason.
  EXPECT_NE(typed.second["detail"].get<std::string>().find("脚本指令过多"), std::string::npos)
      << typed.second.dump().substr(0, 400);

  ASSERT_TRUE(c.invoke("project_close", {{"project_id", id}}).first);
  // Written while the project is closed, so that the open meets it on disk. Slide 1 is a plain
  // section without directives, which leaves slide 2 alone to be refused and matters for the count
  // below.
  write_text(root / "ir" / "story.md",
             "---\nslide: 1\ntitle: One\nvoice_style: warm\nlang: en\n---\nFirst words.\n\n"
             "---\nslide: 2\ntitle: Two\nvoice_style: warm\nlang: en\n---\n" +
                 body);
  const auto opened = c.invoke("project_open", {{"project_path", root.string()}}, 120s);
  ASSERT_TRUE(opened.first) << opened.second;
  const auto shown = c.invoke("ir_get", {{"project_id", id}}, 120s);
  ASSERT_TRUE(shown.first);
  bool refused = false;
  for (const Json& d : shown.second["diagnostics"]) refused = refused || d["code"] == "STORY001";
  EXPECT_TRUE(refused);

  // The refused section typed over with the most directives a script may hold: accepted.
  std::string most;
  // One directive per repetition. The text replaces the whole of slide 2 and slide 1 has none, so
  // the script ends exactly at the limit, not one below it.
  for (std::size_t k = 0; k < tvrl_binder::story::kMaxScriptDirectives; ++k) most += "[focus: Heading 1] item grew,\n";
  const auto fits = c.invoke("ir_update_story", {{"project_id", id}, {"slide", 2}, {"text", most}}, 120s);
  ASSERT_TRUE(fits.first) << fits.second.dump().substr(0, 400);
  EXPECT_TRUE(c.invoke("ir_get", {{"project_id", id}}, 120s).first);
  // Has to be read while the process lives, as its /proc entry goes with it. Being a high-water
  // mark, one reading at the end covers every step above.
  const std::size_t peak = peak_resident_bytes(app.pid());
#if !defined(__SANITIZE_ADDRESS__)  // AddressSanitizer's shadow memory voids the bound
  EXPECT_LT(peak, std::size_t{400} << 20) << (peak >> 20) << " MiB";
#endif
  std::cout << "peak resident " << (peak >> 20) << " MiB\n";
}

// The stand-in's answers by English text: every text may be asked for up to
// four times, the same translation each time.
Json answers_by_english(const std::vector<std::pair<std::string, std::string>>& pairs) {
  Json script = Json::array();
  for (int round = 0; round < 4; ++round) {
    for (const auto& [english, japanese] : pairs) {
      // The Japanese text is placed into the JSON unescaped, so the pairs must not contain quotes
      // or backslashes.
      script.push_back({{"match", english}, {"content", "{\"title\":\"Titel\",\"body\":\"" + japanese + "\"}"}});
    }
  }
  return script;
}

// A project of `slides` one-line slides through the socket, the English typed.
struct TranslatedProject {
  // A reference: the client has to outlive the project, and its events are shared with any direct
  // use of the same client in the test.
  ShellClient& c;
  std::string id;
  fs::path root;

  std::pair<bool, Json> call(const char* command, Json args) {
    args["project_id"] = id;
    return c.invoke(command, args, 60s);
  }
  void type(std::uint32_t slide, const std::string& text) {
    // Works on whichever language is active. The hash is fetched anew each time because every
    // accepted edit changes what the next base_hash must be.
    const auto seen = call("ir_get", {{"slide", slide}});
    const auto typed =
        call("ir_update_story",
             {{"slide", slide}, {"text", text}, {"base_hash", slide_of(seen.second, slide)["section_hash"]}});
    EXPECT_TRUE(typed.first) << typed.second;
  }
  // The Japanese snapshot (made active), the English made active again.
  Json japanese() {
    const auto ja = call("ir_set_language", {{"lang", "ja"}});
    EXPECT_TRUE(ja.first) << ja.second;
    // Restores en so that a following type() edits the English source. The returned snapshot was
    // taken before and still shows ja.
    EXPECT_TRUE(call("ir_set_language", {{"lang", "en"}}).first);
    return ja.second;
  }
  // Collects slide numbers in snapshot order: flags true, false, false on slides 1 to 3 give {1}.
  // The flags belong to the snapshot's active language, so callers pass what japanese() returned.
  std::vector<std::uint32_t> due(const Json& snapshot) {
    std::vector<std::uint32_t> out;
    for (const Json& s : snapshot["slides"]) {
      if (s["needs_translation"] == true) out.push_back(s["slide"].get<std::uint32_t>());
    }
    return out;
  }
  Json translate() {
    const auto queued = call("ir_translate_language", {{"lang", "ja"}});
    EXPECT_TRUE(queued.first) << queued.second;
    // Waits for the job just queued. An earlier translation whose finish was not taken off the
    // stream would be mistaken for this one.
    return finished_translation(c, "ja");
  }
  // Drops the state in memory and loads it from disk; the project keeps its id, so the same object
  // goes on working. A failed ASSERT leaves only this method.
  void reopen() {
    ASSERT_TRUE(call("project_close", Json::object()).first);
    const auto opened = c.invoke("project_open", {{"project_path", root.string()}}, 60s);
    ASSERT_TRUE(opened.first) << opened.second;
  }
};

// In the session and after a reopen alike: a translated section whose English
// changed is due (the snapshot, the plan and Translate agree), a section a
// person wrote never is, and a section Translate has just written is
// translated even when the new text equals the old one.
TEST(EditSocket, ChangedEnglishMakesItsTranslationDueInTheSessionAndAfterReopening) {
  Sandbox box;
  // The first slide's old and revised English share one translation on purpose, so being up to
  // date cannot be judged by whether the text changed. No answer exists for the revised second
  // slide, since a person's section must never be asked for.
  const Json script = answers_by_english({{"First words.", "一です。"},
                                          {"Second words.", "二です。"},
                                          {"Third words.", "三です。"},
                                          {"First words, revised.", "一です。"},
                                          {"Third words, revised.", "三の改訂です。"}});
  AppProcess app(TVRL_TAVREL_EXE, box.standin_env(script));
  ASSERT_TRUE(app.ok());
  ShellClient c = app.client();
  const auto created = c.invoke(
      "project_create",
      {{"pptx_path", deck(box.tmp.path(), 3).string()}, {"output_dir", box.tmp.path().string()}}, 60s);
  ASSERT_TRUE(created.first) << created.second;
  TranslatedProject p{c, created.second["project_id"].get<std::string>(), created.second["project_path"].get<std::string>()};
  p.type(1, "First words.");
  p.type(2, "Second words.");
  p.type(3, "Third words.");
  ASSERT_TRUE(p.call("ir_add_language", {{"lang", "ja"}, {"translate", true}}).first);
  EXPECT_EQ(finished_translation(c, "ja")["translated"], 3);
  EXPECT_EQ(p.due(p.japanese()), std::vector<std::uint32_t>{});

  ASSERT_TRUE(p.call("ir_set_language", {{"lang", "ja"}}).first);
  p.type(2, "手で書きました。");
  ASSERT_TRUE(p.call("ir_set_language", {{"lang", "en"}}).first);
  // The English of slides 1 and 2 changes while the project stays open.
  p.type(1, "First words, revised.");
  p.type(2, "Second words, revised.");
  Json ja = p.japanese();
  // Both English texts changed, but slide 2 holds a person's words, so only slide 1 is due.
  EXPECT_EQ(p.due(ja), std::vector<std::uint32_t>{1});
  EXPECT_EQ(language_of(ja, "ja")["untranslated"], 1);
  const auto plan = p.call("ir_translation_plan", {{"lang", "ja"}});
  ASSERT_TRUE(plan.first) << plan.second;
  EXPECT_EQ(plan.second["slides"], 1) << plan.second;
  // The new translation is the old text: translated all the same.
  EXPECT_EQ(p.translate()["translated"], 1);
  ja = p.japanese();
  EXPECT_EQ(p.due(ja), std::vector<std::uint32_t>{});
  EXPECT_EQ(language_of(ja, "ja")["untranslated"], 0);
  EXPECT_EQ(slide_of(ja, 1)["body"], "一です。");
  EXPECT_EQ(slide_of(ja, 2)["body"], "手で書きました。");
  EXPECT_EQ(p.call("ir_translation_plan", {{"lang", "ja"}}).second["slides"], 0);

  p.reopen();
  // Nothing was edited since the last translation, so any slide due here would mean the saved
  // state lost track of what had been translated.
  ja = p.japanese();
  EXPECT_EQ(p.due(ja), std::vector<std::uint32_t>{});
  EXPECT_EQ(p.call("ir_translation_plan", {{"lang", "ja"}}).second["slides"], 0);
  EXPECT_EQ(p.translate()["translated"], 0);

  // After the reopen, the same rule.
  p.type(2, "Second words, once more.");
  p.type(3, "Third words, revised.");
  ja = p.japanese();
  // Slide 2 stays protected although the mark of a person's text now comes from disk; slide 3 is
  // ordinary and becomes due.
  EXPECT_EQ(p.due(ja), std::vector<std::uint32_t>{3});
  EXPECT_EQ(p.call("ir_translation_plan", {{"lang", "ja"}}).second["slides"], 1);
  EXPECT_EQ(p.translate()["translated"], 1);
  ja = p.japanese();
  EXPECT_EQ(p.due(ja), std::vector<std::uint32_t>{});
  EXPECT_EQ(slide_of(ja, 1)["body"], "一です。");
  EXPECT_EQ(slide_of(ja, 2)["body"], "手で書きました。");
  EXPECT_EQ(slide_of(ja, 3)["body"], "三の改訂です。");

  p.reopen();
  ja = p.japanese();
  EXPECT_EQ(p.due(ja), std::vector<std::uint32_t>{});
  // After three translations, a hand edit and two reopens, the file and the answer still agree.
  EXPECT_EQ(read_text(p.root / "ir" / "story.ja.md"), ja["story_md"]);
}

// Removing a language removes its files and its marks of a person's sections:
// it does not come back with a reopen, and added again it starts clean, so a
// section once typed by hand in it is translated again when its English changes.
TEST(EditSocket, ARemovedLanguageStartsCleanWhenAddedAgain) {
  Sandbox box;
  const Json script = answers_by_english({{"First words.", "一です。"},
                                          {"Second words.", "二です。"},
                                          {"First words, revised.", "一の改訂です。"}});
  AppProcess app(TVRL_TAVREL_EXE, box.standin_env(script));
  ASSERT_TRUE(app.ok());
  ShellClient c = app.client();
  const auto created = c.invoke(
      "project_create",
      {{"pptx_path", deck(box.tmp.path(), 2).string()}, {"output_dir", box.tmp.path().string()}}, 60s);
  ASSERT_TRUE(created.first) << created.second;
  TranslatedProject p{c, created.second["project_id"].get<std::string>(), created.second["project_path"].get<std::string>()};
  p.type(1, "First words.");
  p.type(2, "Second words.");
  ASSERT_TRUE(p.call("ir_add_language", {{"lang", "ja"}, {"translate", true}}).first);
  EXPECT_EQ(finished_translation(c, "ja")["translated"], 2);
  ASSERT_TRUE(p.call("ir_set_language", {{"lang", "ja"}}).first);
  p.type(1, "手で書きました。");
  const fs::path story = p.root / "ir" / "story.ja.md";
  const fs::path record = p.root / "ir" / "translation.ja.json";
  // Checked before the removal, so that their absence afterwards proves they were deleted and not
  // merely never written.
  ASSERT_TRUE(fs::exists(story));
  ASSERT_TRUE(fs::exists(record));

  const auto removed = p.call("ir_remove_language", {{"lang", "ja"}});
  ASSERT_TRUE(removed.first) << removed.second;
  EXPECT_FALSE(fs::exists(story));
  EXPECT_FALSE(fs::exists(record));
  // The primary script must survive the removal of another language.
  EXPECT_TRUE(fs::exists(p.root / "ir" / "story.md"));
  p.reopen();
  const auto reopened = p.call("ir_get", Json::object());
  ASSERT_TRUE(reopened.first) << reopened.second;
  EXPECT_EQ(reopened.second["languages"].size(), 1u) << reopened.second["languages"];

  ASSERT_TRUE(p.call("ir_add_language", {{"lang", "ja"}, {"translate", true}}).first);
  // Both slides are translated, including slide 1, which a person had typed before the removal; a
  // mark left over would give 1 here.
  EXPECT_EQ(finished_translation(c, "ja")["translated"], 2);
  // Reopening in between makes the next check rest on the saved marks, not on those in memory.
  p.reopen();
  p.type(1, "First words, revised.");
  Json ja = p.japanese();
  // A leftover mark on slide 1 would keep it off this list even though its English has just
  // changed.
  EXPECT_EQ(p.due(ja), std::vector<std::uint32_t>{1});
  EXPECT_EQ(p.translate()["translated"], 1);
  ja = p.japanese();
  EXPECT_EQ(slide_of(ja, 1)["body"], "一の改訂です。");
  EXPECT_EQ(slide_of(ja, 2)["body"], "二です。");
  EXPECT_EQ(p.due(ja), std::vector<std::uint32_t>{});
}

}  // namespace
}  // namespace tavrel::testing
