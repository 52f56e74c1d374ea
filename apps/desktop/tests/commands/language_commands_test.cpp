/*
 * Drives the language commands by name with JSON arguments, then the translation plan and the host
 * through which a project's workspace is changed and saved. One test walks a project folder
 * through adding, refusing, removing, queueing and cancelling a language and then opens it again.
 * The model path names a file that does not exist, so translations can be queued without one being
 * made. Where a test looks into the shared state it takes the lock of that part: workspaces_mutex
 * for the projects, translation.mutex for the queue.
 */
#include "commands/language_commands.hpp"

#include <gtest/gtest.h>
#include <chrono>
#include <filesystem>
#include <thread>

#include "tvrl_base/fs.hpp"
#include "tvrl_binder/bind.hpp"
#include "tvrl_host/model_slot.hpp"

#include "support/edit_fixture.hpp"
#include "support/llama_standin.hpp"
#include "support/recording_handle.hpp"

namespace tavrel::commands {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using tavrel::sidecars::testing::ScopedEnv;
using tavrel::testing::Commands;
using tavrel::testing::Reply;
using tvrl_base::json::Json;

// Turns a reply into one line that a table can hold: "ok" for success, the text itself when the
// arguments were refused, or code, message key and detail of an error record. E402 with
// error.lang.exists and Ja becomes "E402 error.lang.exists Ja".
std::string error_of(const Reply& r) {
  if (r.ok) return "ok";
  if (r.value.is_string()) return r.value.get<std::string>();
  return r.value["code"].get<std::string>() + " " + r.value["message_key"].get<std::string>() + " " +
         r.value["detail"].get<std::string>();
}

// "en" or "en ja:queued" ...: the language list of a snapshot, with jobs.
std::string languages_of(const Json& snapshot) {
  std::string out;
  for (const Json& l : snapshot["languages"]) {
    if (!out.empty()) out += " ";
    out += l["lang"].get<std::string>();
    // A language without a job gets no suffix, so a result such as "zh en" also says that no job
    // is left.
    if (!l["job"].is_null()) out += ":" + l["job"]["state"].get<std::string>();
  }
  return out;
}

// Polls for up to 3000 waits of 10 ms, about 30 seconds. An empty queue is not enough, since the
// worker may still be busy with a task it has taken out, so running is checked under the same
// lock. The lock is released before each sleep, or the worker could not get on.
bool wait_until_idle(Shared& shared) {
  for (int i = 0; i < 3000; ++i) {
    {
      std::lock_guard lock(shared.translation.mutex);
      if (!shared.translation.running && shared.translation.pending.empty()) return true;
    }
    std::this_thread::sleep_for(10ms);
  }
  return false;
}

// A missing model, so a worker that gets a task ends it at once.
struct NoModel {
  // Has to stay the first member: the model path below is built from it, and the folder outlives
  // both variables because members are destroyed in reverse order.
  tvrl_base::TempDir tmp = std::move(tvrl_base::TempDir::create().value());
  ScopedEnv model{"TVRL_LLM_MODEL", (tmp.path() / "missing.gguf").string()};
  ScopedEnv server{"TVRL_LLAMA_SERVER", tavrel::translate::testing::standin_llama_server().string()};
};

TEST(LanguageCommands, AddRemoveSwitchTranslateAndCancel) {
  // Declared before the state, so the variables are set before the state exists and are put back
  // after it is gone.
  NoModel no_model;
  auto state = AppState::with_demo();
  auto handle = std::make_shared<tavrel::testing::RecordingHandle>();
  state.setup(handle);
  tavrel::testing::OpenProject project(state);
  Commands c(state);
  const Json id = project.id();
  // Leaves translate out of the arguments unless it is given, so the commands are also tried with
  // the argument absent and not merely false.
  const auto call = [&](const char* command, const char* lang, std::optional<bool> translate = std::nullopt) {
    Json args = {{"project_id", id}, {"lang", lang}};
    if (translate) args["translate"] = *translate;
    return c.call(command, args);
  };

  // Added without translation: active, every section untranslated.
  const Reply added = call("ir_add_language", "ja");
  ASSERT_TRUE(added.ok) << added.value;
  EXPECT_EQ(added.value["active_lang"], "ja");
  EXPECT_EQ(languages_of(added.value), "ja en");
  // Index 0 is ja, as the list just checked shows. The project has three slides and none of them
  // has a Japanese text yet.
  EXPECT_EQ(added.value["languages"][0]["untranslated"], 3);
  EXPECT_EQ(added.value["languages"][0]["slides"], 3);
  EXPECT_TRUE(fs::exists(project.root() / "ir" / "story.ja.md"));

  struct Refusal {
    const char* command;
    const char* lang;
    std::string answer;
  };
  // At this point en is the primary language, ja is added without a job and zh is absent, and each
  // row leans on that. Codes are matched exactly: "EN" and " en " are refused as arguments, before
  // the command looks at the project.
  const Refusal refusals[] = {
      {"ir_add_language", "ja", "E402 error.lang.exists Ja"},
      {"ir_add_language", "en", "E402 error.lang.exists En"},
      {"ir_add_language", "EN",
       "invalid args `lang` for command `ir_add_language`: unknown variant `EN`, expected one of `zh`, `ja`, "
       "`en`"},
      {"ir_set_language", " en ",
       "invalid args `lang` for command `ir_set_language`: unknown variant ` en `, expected one of `zh`, "
       "`ja`, `en`"},
      {"ir_remove_language", "en", "E402 error.lang.primary En"},
      {"ir_translate_language", "en", "E402 error.lang.primary En"},
      {"ir_remove_language", "zh", "E402 error.lang.missing Zh"},
      {"ir_set_language", "zh", "E402 error.lang.missing Zh"},
      {"ir_translate_language", "zh", "E402 error.lang.missing Zh"},
      {"ir_cancel_translation", "zh", "E402 error.lang.missing Zh"},
      {"ir_cancel_translation", "ja", "E402 error.lang.not_translating Ja"},
  };
  for (const Refusal& r : refusals) {
    SCOPED_TRACE(std::string(r.command) + " " + r.lang);
    EXPECT_EQ(error_of(call(r.command, r.lang)), r.answer);
  }
  // zh is a valid language that the project lacks, so the type of translate is the one thing wrong
  // with this call.
  EXPECT_EQ(error_of(c.call("ir_add_language", {{"project_id", id}, {"lang", "zh"}, {"translate", "yes"}})),
            "invalid args `translate` for command `ir_add_language`: invalid type: string \"yes\", expected "
            "a boolean");

  // Removing the active language makes the primary active; its files go with it.
  const Reply removed = call("ir_remove_language", "ja");
  ASSERT_TRUE(removed.ok) << removed.value;
  EXPECT_EQ(removed.value["active_lang"], "en");
  EXPECT_EQ(languages_of(removed.value), "en");
  EXPECT_FALSE(fs::exists(project.root() / "ir" / "story.ja.md"));
  EXPECT_FALSE(fs::exists(project.root() / "ir" / "translation.ja.json"));
  EXPECT_FALSE(fs::exists(project.root() / "storyboard" / "ja" / "storyboard.yaml"));
  // The primary language's story has no language in its file name and must survive the removal of
  // another.
  EXPECT_TRUE(fs::exists(project.root() / "ir" / "story.md"));

  // With the model slot held the worker takes the task and waits: the job stays queued.
  {
    // The guard lasts to the end of this block. Without it the worker would find the model missing
    // and end the job, perhaps before the checks below could see it queued.
    auto slot = tavrel::translate::model_guard_within(10s);
    ASSERT_TRUE(slot);
    const Reply queued = call("ir_add_language", "zh", true);
    ASSERT_TRUE(queued.ok) << queued.value;
    // Added with translation, the new language does not become active, unlike the plain addition
    // above.
    EXPECT_EQ(queued.value["active_lang"], "en");
    EXPECT_EQ(languages_of(queued.value), "zh:queued en");
    const auto taken = [&] {  // the task was queued, and the worker took it
      std::lock_guard lock(state->translation.mutex);
      return state->translation.running && state->translation.pending.empty();
    };
    for (int i = 0; i < 3000 && !taken(); ++i) std::this_thread::sleep_for(10ms);
    EXPECT_TRUE(taken());
    const Reply plan = call("ir_translation_plan", "zh");
    ASSERT_TRUE(plan.ok) << plan.value;
    // The worker has already taken the task out of the queue, yet the plan still counts it as one
    // that comes first.
    EXPECT_EQ(plan.value["queued_before"], 1);

    // Switching to it writes nothing; cancelling a queued job removes it.
    fs::remove(project.root() / "ir" / "story.md");
    EXPECT_EQ(error_of(call("ir_set_language", "zh")), "E702 error.lang.translating Zh");
    // The file was deleted just before the refused switch; a save would have put it back, so its
    // absence shows that nothing was written.
    EXPECT_FALSE(fs::exists(project.root() / "ir" / "story.md"));
    const Reply cancelled = call("ir_cancel_translation", "zh");
    ASSERT_TRUE(cancelled.ok) << cancelled.value;
    EXPECT_EQ(languages_of(cancelled.value), "zh en");
    // Once the cancel has been answered, the folder must agree with the workspace again, although
    // story.md had been deleted.
    EXPECT_TRUE(project.files_match_workspace());

    // Translating the active language makes the primary active; asked again it is refused.
    ASSERT_TRUE(call("ir_set_language", "zh").ok);
    const Reply translating = call("ir_translate_language", "zh");
    ASSERT_TRUE(translating.ok) << translating.value;
    EXPECT_EQ(translating.value["active_lang"], "en");
    EXPECT_EQ(languages_of(translating.value), "zh:queued en");
    EXPECT_EQ(error_of(call("ir_translate_language", "zh")), "E702 error.lang.translating Zh");

    // A running job only gets its flag raised and stays in the answer.
    std::shared_ptr<std::atomic<bool>> flag;
    {
      // The worker is still waiting for the slot, so the test itself marks the job as running. It
      // keeps a shared pointer to the cancel flag, which can then be read after the lock is
      // released, whatever becomes of the job.
      std::lock_guard lock(state->workspaces_mutex);
      auto& job = state->workspaces.at(project.id()).variants.at(Lang::Zh).job;
      ASSERT_TRUE(job);
      job->state = translate::JobState::Running;
      flag = job->cancel;
    }
    const Reply flagged = call("ir_cancel_translation", "zh");
    ASSERT_TRUE(flagged.ok) << flagged.value;
    EXPECT_EQ(languages_of(flagged.value), "zh:running en");
    EXPECT_TRUE(flag->load());
  }
  // The worker then finds each task's job gone or cancelled and ends.
  EXPECT_TRUE(wait_until_idle(*state));

  // A removed language stays removed when the project is opened again.
  ASSERT_TRUE(project_commands::project_close(state, project.id()).ok());
  // Opening again reads the project from its folder, so the list below shows what was saved: zh
  // without a job, and no ja.
  auto reopened = project_commands::project_open(state, project.root().string());
  ASSERT_TRUE(reopened.ok()) << reopened.error().text();
  const Reply back = c.call("ir_get", {{"project_id", reopened->project_id}});
  ASSERT_TRUE(back.ok) << back.value;
  EXPECT_EQ(languages_of(back.value), "zh en");
}

// A workspace of `n` English sections of `chars` characters each, opened as `id`.
void open_sized(const AppState& state, const std::string& id, std::uint32_t n, std::size_t chars) {
  std::string story;
  std::vector<tvrl_binder::bind::SlideGeometry> geometry;
  for (std::uint32_t s = 1; s <= n; ++s) {
    // One character goes to the full stop: 100 gives 99 letters and ".". With at least one
    // section, chars must not be 0, because the unsigned subtraction would wrap round; the call
    // with 0 sections never gets here.
    story += tavrel::testing::section(s, std::string(chars - 1, 'a') + ".");
    tvrl_binder::bind::Element e;
    e.id = "shape_1";
    e.kind = "shape";
    e.bbox = tvrl_binder::model::Box{0.1, 0.2, 0.3, 0.4};
    e.text = "Title";
    geometry.push_back({s, {e}});
  }
  // A workspace without sections still gets one slide, with no elements on it.
  if (n == 0) geometry.push_back({1, {}});
  workspace::Workspace ws(ir::Project(id, "Deck", story, geometry, {}, "data_focus_v1"), Lang::En);
  ws.project_id = id;
  std::lock_guard lock(state->workspaces_mutex);
  state->workspaces.emplace(id, std::move(ws));
}

TEST(TranslationPlan, EstimatesQueueAndModel) {
  NoModel no_model;
  auto state = AppState::with_demo();
  open_sized(state, "ten", 10, 100);
  open_sized(state, "none", 0, 0);
  Commands c(state);
  // Asks for ja, which neither workspace has, so a plan can be had before the language is added.
  const auto plan = [&](const char* id) {
    const Reply r = c.call("ir_translation_plan", {{"project_id", id}, {"lang", "ja"}});
    EXPECT_TRUE(r.ok) << r.value;
    return r.value;
  };

  const Json ten = plan("ten");
  // Compared as text, which fixes the order of the keys too. Ten sections of 100 characters give
  // the 1000, and the reason names the path that NoModel set.
  EXPECT_EQ(tvrl_base::json::compact(ten),
            R"({"lang":"ja","slides":10,"chars":1000,"available":false,"reason":"model not found: )" +
                (no_model.tmp.path() / "missing.gguf").string() +
                R"(","estimate_s":[26,90],"queued_before":0})");
  const Json none = plan("none");
  EXPECT_EQ(none["slides"], 0);
  EXPECT_EQ(none["chars"], 0);
  EXPECT_EQ(none["estimate_s"], Json::array({5, 40}));

  {
    // With a speed set, the estimates narrow: 26 to 90 seconds becomes 14 to 28 for ten slides,
    // and 5 to 40 becomes 5 to 15 for none.
    std::lock_guard lock(state->translation.mutex);
    state->translation.speed = 0.5;
  }
  EXPECT_EQ(plan("ten")["estimate_s"], Json::array({14, 28}));
  EXPECT_EQ(plan("none")["estimate_s"], Json::array({5, 15}));

  // Found model and server: available, no reason.
  tavrel::translate::testing::write_text(no_model.tmp.path() / "missing.gguf", "model");
  // The file holds just the word "model", so the plan looks for the file's presence and does not
  // load it.
  const Json found = plan("ten");
  EXPECT_EQ(found["available"], true);
  EXPECT_TRUE(found["reason"].is_null());
}

// ---------------------------------------------------------------- the host

TEST(Host, ClosedProjectsDemoAndFailedSaves) {
  auto state = AppState::with_demo();
  std::shared_ptr<translate::Host> host = state.host();

  // The demo runs steps and is never written.
  auto tmp = std::move(tvrl_base::TempDir::create().value());
  {
    // The working folder is an empty temporary one, so a save of the demo under a relative path
    // would leave a file that the check below finds.
    tavrel::testing::ScopedCwd cwd(tmp.path());
    bool ran = false;
    // The returned value says whether the step was run; for the closed project at the end it is
    // false and the step is left out.
    EXPECT_TRUE(host->with_workspace("demo", [&](workspace::Workspace&) { ran = true; }));
    EXPECT_TRUE(ran);
    host->persist("demo");
    EXPECT_TRUE(fs::is_empty(tmp.path()));
  }

  tavrel::testing::OpenProject project(state);
  const std::string id = project.id();
  {
    std::lock_guard lock(state->workspaces_mutex);
    // The language is added to the workspace directly and not by a command, so the save that the
    // next check depends on is the host's own.
    ASSERT_TRUE(state->workspaces.at(id).add_language(Lang::Ja, false).ok());
  }
  host->persist(id);
  EXPECT_TRUE(project.files_match_workspace());

  // A failed save: one line on standard error, nothing else.
  const fs::path ir = project.root() / "ir";
  // A plain file in the place of the folder makes writing below it fail, even for a user whom file
  // permissions would not stop.
  fs::rename(ir, project.root() / "ir.away");
  tavrel::translate::testing::write_text(ir, "not a folder");
  AppError expected;
  {
    std::lock_guard lock(state->workspaces_mutex);
    ProjectHandle h = state->project_handle(id);
    // The same save made directly gives the error to expect, so the host's line can be compared
    // whole without fixing the system's wording; a later check pins just its beginning.
    auto r = state->workspaces.at(id).persist_to(h->project.store);
    ASSERT_FALSE(r.ok());
    expected = r.error();
  }
  EXPECT_EQ(expected.code, "E701");
  ::testing::internal::CaptureStderr();
  host->persist(id);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "failed to persist " + id + ": " + expected.text() + "\n");
  EXPECT_EQ(expected.text().rfind("E701 error.project.io: ", 0), 0u) << expected.text();
  // Puts the real folder back before the project is closed, so the rest of the test works on the
  // project's own files.
  fs::remove(ir);
  fs::rename(project.root() / "ir.away", ir);

  // Closed: steps answer nothing and the save does nothing.
  ASSERT_TRUE(project_commands::project_close(state, id).ok());
  // Deleted after the close, so that a save made for the closed project would show by bringing the
  // file back.
  fs::remove(ir / "story.md");
  bool ran = false;
  EXPECT_FALSE(host->with_workspace(id, [&](workspace::Workspace&) { ran = true; }));
  EXPECT_FALSE(ran);
  ::testing::internal::CaptureStderr();
  host->persist(id);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
  EXPECT_FALSE(fs::exists(ir / "story.md"));
}

}  // namespace
}  // namespace tavrel::commands
