/*
 * Exercises the shared application state against real project folders in temporary directories:
 * who may reach an open project, what a save puts on disk, and what happens when threads collide.
 * Registered supplies a project that is both on disk and registered, and the tests then enter
 * through with_project, with_open_project, with_workspace, write_locked or persist. Two locks
 * matter throughout: the mutex in a project's handle, and workspaces_mutex over the map of
 * workspaces; code that needs both takes the project first. Promises park a thread inside a lock
 * so that the interleaving under test is certain rather than likely.
 */
#include "state/app_state.hpp"

#include <gtest/gtest.h>
#include <unistd.h>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <future>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "tvrl_base/fs.hpp"

#include "commands/project_commands.hpp"
#include "support/llama_standin.hpp"
#include "support/project_fixture.hpp"

namespace tavrel::commands {
namespace {

namespace fs = std::filesystem;
namespace pc = project_commands;
using tvrl_base::json::Json;
using tvrl_project::error::ProjectError;
using tvrl_project::state::ProjectState;
using tvrl_project::store::ProjectStore;

tvrl_base::TempDir temp() { return std::move(tvrl_base::TempDir::create().value()); }

// A state with one registered project under tmp/<stem>.tavpro.
struct Registered {
  // Declared before state so that it is destroyed after it: members go in reverse order, and the
  // open projects must be gone before their directory is deleted.
  tvrl_base::TempDir tmp = temp();
  AppState state = AppState::with_demo();
  // id and root describe the first project added. Later calls to add leave them alone and just
  // return the new id.
  std::string id;
  fs::path root;

  explicit Registered(const std::string& stem = "deck") { add(stem); }
  // Uses EXPECT because a function that returns a value cannot contain a fatal ASSERT.
  std::string add(const std::string& stem) {
    auto view = pc::register_project(state, testing::create_project(tmp.path(), stem));
    EXPECT_TRUE(view.ok()) << view.error().text();
    if (id.empty()) {
      id = view->project_id;
      root = view->project_path;
    }
    return view->project_id;
  }
};

// Keeps each event as one string, the name, a space and the dumped payload, so a single comparison
// covers the name, the values and the order of the keys.
class RecordingHandle final : public AppHandle {
 public:
  void emit(std::string_view event, const Json& payload) override {
    std::lock_guard<std::mutex> guard(mutex);
    events.push_back(std::string(event) + " " + payload.dump());
  }
  std::mutex mutex;
  std::vector<std::string> events;
};

// Runs body on a thread and fails (and stops the program) when it does not end in time.
void within(std::chrono::seconds limit, const std::function<void()>& body) {
  // The future returned by std::async waits for its thread when destroyed, so merely returning
  // after a timeout would hang on the very body that is stuck.
  auto done = std::async(std::launch::async, body);
  if (done.wait_for(limit) != std::future_status::ready) {
    ADD_FAILURE() << "did not finish within " << limit.count() << " s";
    // _Exit runs no destructors, which is what gets past the blocked future. Temporary directories
    // stay behind in that case.
    std::_Exit(1);
  }
  // get also rethrows whatever the body threw, so an exception in it is not lost.
  done.get();
}

TEST(WithProject, RunsUnderTheProjectLockAndMapsStoreErrors) {
  Registered p;
  const ProjectHandle handle = p.state->project_handle(p.id);
  ASSERT_NE(handle, nullptr);
  auto name =
      p.state->with_project(p.id, [&](ProjectStore& store) -> tvrl_base::Result<std::string, ProjectError> {
        bool free = true;
        // The probe runs on its own thread because try_lock is undefined on a std::mutex the
        // calling thread already owns. Joining before free is read makes the result visible here.
        std::thread([&] {
          free = handle->mutex.try_lock();
          if (free) handle->mutex.unlock();
        }).join();
        EXPECT_FALSE(free);
        return store.meta().name;
      });
  ASSERT_TRUE(name.ok());
  EXPECT_EQ(*name, "deck");

  // A new project is refused the step to Done. The store reports that as a ProjectError, and the
  // caller receives it as an AppError with a code and a message key.
  auto refused =
      p.state->with_project(p.id, [](ProjectStore& store) { return store.transition(ProjectState::Done); });
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().code, "E702");
  EXPECT_EQ(refused.error().message_key, "error.project.state");

  // The callback may also fail with an AppError of its own, which has to come through unchanged.
  auto own = p.state->with_project(p.id, [](ProjectStore&) -> tvrl_base::Result<void, AppError> {
    return tvrl_base::err(AppError::make("E501", "error.export.no_slides"));
  });
  ASSERT_FALSE(own.ok());
  EXPECT_EQ(own.error(), AppError::make("E501", "error.export.no_slides"));

  auto again = p.state->with_project(p.id, [](ProjectStore& store) -> tvrl_base::Result<int, ProjectError> {
    return static_cast<int>(store.meta().state);
  });
  EXPECT_TRUE(again.ok()) << "the project stays open after a store error";
}

// Ids are matched exactly: another case, the demo's id, an empty string and a trailing space are
// all refused, and the callback must not run. The detail repeats the id as passed, without
// trimming or folding it.
TEST(WithProject, UnknownIdsAnswerNotFoundWithTheIdAsGiven) {
  Registered p;
  std::string upper = p.id;
  // The cast to unsigned char is needed because toupper is undefined for negative char values.
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  // An id without letters would be equal to its upper-case form, and the first lookup below would
  // then succeed.
  ASSERT_NE(upper, p.id);
  for (const std::string& id : {upper, std::string("demo"), std::string(""), p.id + " "}) {
    SCOPED_TRACE(id);
    bool ran = false;
    auto r = p.state->with_project(id, [&](ProjectStore&) -> tvrl_base::Result<void, ProjectError> {
      ran = true;
      return {};
    });
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), AppError::make("E402", "error.project.not_found", "project_id=" + id));
    EXPECT_FALSE(ran);
    // with_open_project reports a refusal only as false, so there is no error to compare.
    EXPECT_FALSE(p.state->with_open_project(id, [&](OpenProject&) { ran = true; }));
    EXPECT_FALSE(ran);
  }
}

TEST(WithProject, AWaiterSeesTheProjectClosedMeanwhile) {
  Registered p;
  const ProjectHandle handle = p.state->project_handle(p.id);
  std::promise<void> holding;
  std::promise<void> release;
  std::thread holder([&] {
    std::lock_guard<std::mutex> guard(handle->mutex);
    holding.set_value();
    release.get_future().wait();
    // Only the flag changes and it is set under the project lock; nothing here removes the
    // registry entry. The waiter therefore still finds the project, and its refusal depends on
    // closed being checked after the mutex is obtained, not just before.
    handle->project.closed = true;
  });
  // The waiter may start only once the holder owns the mutex; otherwise it could get in first and
  // succeed.
  holding.get_future().wait();
  auto waiter = std::async(std::launch::async, [&] {
    return p.state->with_project(p.id,
                                 [](ProjectStore&) -> tvrl_base::Result<void, ProjectError> { return {}; });
  });
  // Still pending after 100 ms, so the call is waiting for the project lock rather than answering
  // early.
  EXPECT_EQ(waiter.wait_for(std::chrono::milliseconds(100)), std::future_status::timeout);
  release.set_value();
  holder.join();
  auto answer = waiter.get();
  ASSERT_FALSE(answer.ok());
  EXPECT_EQ(answer.error(), AppError::make("E402", "error.project.not_found", "project_id=" + p.id));

  bool ran = false;
  EXPECT_FALSE(p.state->with_open_project(p.id, [&](OpenProject&) { ran = true; }));
  EXPECT_FALSE(ran);
}

TEST(WithProject, AThrowingOperationLeavesTheProjectUsable) {
  Registered p;
  EXPECT_THROW(p.state->with_project(p.id,
                                     [](ProjectStore&) -> tvrl_base::Result<void, ProjectError> {
                                       throw std::runtime_error("boom");
                                     }),
               std::runtime_error);
  EXPECT_THROW(p.state->with_open_project(p.id, [](OpenProject&) { throw std::runtime_error("boom"); }),
               std::runtime_error);
  // A lock left held by either exception would block the next call forever, so the check runs
  // under a time limit. The project must also not have been marked closed, and saving must still
  // work.
  within(std::chrono::seconds(5), [&] {
    bool ran = false;
    EXPECT_TRUE(p.state->with_open_project(p.id, [&](OpenProject& open) { ran = !open.closed; }));
    EXPECT_TRUE(ran);
    EXPECT_TRUE(p.state.persist(p.id).ok());
  });
}

TEST(Register, ViewKeysAndRefusals) {
  Registered p;
  const Json view = pc::to_json(pc::view_of(p.state->project_handle(p.id)->project.store));
  std::vector<std::string> keys;
  // Keys are collected in the order they are written, so the comparison fixes their order as well
  // as their names.
  for (const auto& [key, value] : view.items()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"project_id", "project_path", "name", "state", "subtitles",
                                            "template_default"}));
  EXPECT_EQ(view["project_path"], (p.tmp.path() / "deck.tavpro").string());
  EXPECT_EQ(view["state"], "created");
  EXPECT_EQ(view["template_default"], "data_focus_v1");
  EXPECT_EQ(p.state->workspaces.count(p.id), 1u);

  // A copy of the open folder holds the same project id.
  const fs::path copy = p.tmp.path() / "copy.tavpro";
  fs::copy(p.root, copy, fs::copy_options::recursive);
  // The recursive copy brings the open project's lock file along. It is removed so that the copy
  // can be opened and create its own.
  fs::remove(copy / "lock");
  auto copied = ProjectStore::open(copy);
  ASSERT_TRUE(copied.ok()) << copied.error().display();
  EXPECT_TRUE(fs::exists(copy / "lock"));
  // The store is moved in, so the refused registration is what must let go of it. The copy's lock
  // file then disappears, while the one of the project already open stays.
  auto refused = pc::register_project(p.state, std::move(*copied));
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error(),
            AppError::make("E702", "error.project.locked", p.id + " is open from " + p.root.string()));
  EXPECT_FALSE(fs::exists(copy / "lock"));
  EXPECT_TRUE(fs::exists(p.root / "lock"));
  EXPECT_EQ(p.state->registry.size(), 1u);

  // A project whose primary script is gone cannot be opened.
  ProjectStore other = testing::create_project(p.tmp.path(), "other");
  // The id, root and language are copied out now because other is moved from by the registration
  // below.
  const std::string other_id = other.meta().project_id;
  const fs::path other_root = other.root();
  const auto lang = other.meta().settings.lang;
  fs::remove(other.layout().story(lang, lang));
  auto invalid = pc::register_project(p.state, std::move(other));
  ASSERT_FALSE(invalid.ok());
  EXPECT_EQ(invalid.error(), AppError::make("E402", "error.project.invalid",
                                            "missing " + workspace::lang_name(lang) + " story"));
  // A refused project must leave no partial entry: neither map knows its id, and its lock file is
  // gone.
  EXPECT_EQ(p.state->registry.count(other_id), 0u);
  EXPECT_EQ(p.state->workspaces.count(other_id), 0u);
  EXPECT_FALSE(fs::exists(other_root / "lock"));
}

TEST(Persist, DemoWritesNothing) {
  auto tmp = temp();
  const fs::path data = tmp.path() / "data";
  const fs::path cwd = tmp.path() / "cwd";
  fs::create_directories(data);
  fs::create_directories(cwd);
  // Both the data directory and the current directory point at empty folders, so a stray write to
  // either one would show up.
  tavrel::sidecars::testing::ScopedEnv xdg("XDG_DATA_HOME", data.string());
  const fs::path before = fs::current_path();
  fs::current_path(cwd);
  AppState state = AppState::with_demo();
  EXPECT_TRUE(state.persist("demo").ok());
  state->persist("demo");
  // Restored before the checks, and before tmp deletes the folder the process would otherwise
  // still be standing in.
  fs::current_path(before);
  EXPECT_TRUE(fs::is_empty(data));
  EXPECT_TRUE(fs::is_empty(cwd));
}

TEST(Persist, WritesEveryLanguageAsTheWorkspaceHoldsIt) {
  Registered p;
  {
    // The edits go straight into the map, so it is persist that has to bring them to disk. The
    // guard ends with the block because persist works on the same map and a std::mutex cannot be
    // locked twice by one thread.
    std::lock_guard<std::mutex> guard(p.state->workspaces_mutex);
    auto& ws = p.state->workspaces.at(p.id);
    ASSERT_TRUE(ws.add_language(tvrl_binder::story::Lang::Ja, false).ok());
    ASSERT_TRUE(ws.update_story(1, "An edited first slide.", std::nullopt).ok());
  }
  ASSERT_TRUE(p.state.persist(p.id).ok());
  const ProjectStore& store = p.state->project_handle(p.id)->project.store;
  const auto& ws = p.state->workspaces.at(p.id);
  // The primary language plus the added one. A story's path depends on both its own language and
  // the primary one, a storyboard's only on its own.
  ASSERT_EQ(ws.variants.size(), 2u);
  for (const auto& [lang, variant] : ws.variants) {
    SCOPED_TRACE(workspace::lang_name(lang));
    EXPECT_EQ(tvrl_base::read_file(store.layout().story(lang, ws.primary)).value(),
              variant.project.story_md());
    EXPECT_EQ(tvrl_base::read_file(store.layout().storyboard(lang)).value(),
              variant.project.storyboard().to_yaml());
  }
}

// A change is copied under the workspace map and written after it is
// released: readers of the documents never wait on the disk, while the
// project lock keeps every other writer of the project out.
TEST(WriteLocked, TheFilesAreWrittenWithTheMapFreeAndTheProjectLockHeld) {
  Registered p;
  bool map_free = false;
  bool project_held = false;
  std::string on_disk_then;
  // The first callback changes the workspace; the second is a hook that runs after that change and
  // before the files are written. The hook records what it sees, and the checks follow once the
  // call has returned.
  auto written = p.state->write_locked(
      p.id,
      [&](workspace::Workspace& ws, ProjectStore&) -> tvrl_base::Result<bool, AppError> {
        EXPECT_TRUE(ws.update_story(1, "Written from the copy.", std::nullopt).ok());
        return true;
      },
      [&](ProjectStore& store) -> tvrl_base::Result<void, AppError> {
        // A separate thread asks for the workspace. It can answer in time only if the map's mutex
        // is free, and get adds that the workspace was found.
        auto reader = std::async(std::launch::async,
                                 [&] { return p.state->with_workspace(p.id, [](workspace::Workspace&) {}); });
        map_free = reader.wait_for(std::chrono::seconds(10)) == std::future_status::ready && reader.get();
        ProjectHandle handle = p.state->project_handle(p.id);
        project_held = !std::unique_lock<std::mutex>(handle->mutex, std::try_to_lock).owns_lock();
        auto text = tvrl_base::read_file(
            store.layout().story(store.meta().settings.lang, store.meta().settings.lang));
        if (text) on_disk_then = *text;
        return {};
      });
  ASSERT_TRUE(written.ok()) << written.error().text();
  EXPECT_TRUE(map_free);
  EXPECT_TRUE(project_held);
  EXPECT_EQ(on_disk_then.find("Written from the copy."), std::string::npos)
      << "the hook runs before the write";
  const ProjectStore& store = p.state->project_handle(p.id)->project.store;
  // By the time write_locked returns, the text is on disk and not merely queued.
  EXPECT_NE(tvrl_base::read_file(store.layout().story(store.meta().settings.lang, store.meta().settings.lang))
                .value()
                .find("Written from the copy."),
            std::string::npos);
}

// Each writer edits in memory and then saves, so a save can copy its text, be overtaken, and write
// late. Whatever the order, the file must end up equal to the workspace. Forty rounds of two
// writers with three edits each give 240 chances for an older text to win.
TEST(Persist, RacingSavesLeaveTheNewestTextOnDisk) {
  Registered p;
  const ProjectStore& store = p.state->project_handle(p.id)->project.store;
  for (int round = 0; round < 40; ++round) {
    std::vector<std::thread> writers;
    for (int w = 0; w < 2; ++w) {
      writers.emplace_back([&, w] {
        for (int edit = 0; edit < 3; ++edit) {
          // Every body is unique, for example "Round 3 writer 1 edit 2.", so a stale file cannot
          // match by accident.
          const std::string body = "Round " + std::to_string(round) + " writer " + std::to_string(w) +
                                   " edit " + std::to_string(edit) + ".";
          ASSERT_TRUE(p.state->with_workspace(p.id, [&](workspace::Workspace& ws) {
            ASSERT_TRUE(ws.update_story(1, body, std::nullopt).ok());
          }));
          // One writer saves through AppState and the other through the shared state, so the two
          // entry points race each other.
          if (w == 0) {
            ASSERT_TRUE(p.state.persist(p.id).ok());
          } else {
            p.state->persist(p.id);
          }
        }
      });
    }
    for (auto& t : writers) t.join();
    // Read without the map's lock, which is fine only because all writers have been joined.
    const auto& ws = p.state->workspaces.at(p.id);
    ASSERT_EQ(tvrl_base::read_file(store.layout().story(ws.primary, ws.primary)).value(),
              ws.primary_variant().project.story_md())
        << "round " << round;
  }
}

TEST(Persist, MissingWorkspaceOrClosedProjectIsNotFound) {
  Registered p;
  const std::string second = p.add("second");
  {
    std::lock_guard<std::mutex> guard(p.state->workspaces_mutex);
    // The project stays registered and only its workspace goes. This case, a closed project and an
    // unknown id must all give the same answer.
    p.state->workspaces.erase(p.id);
  }
  const auto not_found = [](const std::string& id) {
    return AppError::make("E402", "error.project.not_found", "project_id=" + id);
  };
  auto missing = p.state.persist(p.id);
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error(), not_found(p.id));

  p.state->project_handle(second)->project.closed = true;
  auto closed = p.state.persist(second);
  ASSERT_FALSE(closed.ok());
  EXPECT_EQ(closed.error(), not_found(second));
  auto unknown = p.state.persist("nope");
  ASSERT_FALSE(unknown.ok());
  EXPECT_EQ(unknown.error(), not_found("nope"));
}

// Whatever reaches the project under its lock first, once its folder has been
// moved away and a copy of it (the same id) put in its place: nothing runs or
// is written there, the project is dropped, and its lock file goes from the
// folder that moved, not from the copy.
TEST(FolderReplaced, EveryWayInAnswersGoneAndWritesNothing) {
  const struct {
    const char* name;
    // Returns nothing when the project was reached and the error when it was refused; the flag
    // tells whether a callback ran.
    std::function<std::optional<AppError>(AppState&, const std::string&, bool&)> reach;
  } ways[] = {
      {"with_project",
       [](AppState& s, const std::string& id, bool& ran) -> std::optional<AppError> {
         auto r = s->with_project(id, [&](ProjectStore& store) {
           ran = true;
           return store.set_subtitles(false);
         });
         if (r) return std::nullopt;
         return r.error();
       }},
      {"with_open_project",
       [](AppState& s, const std::string& id, bool& ran) -> std::optional<AppError> {
         // Refused without an error record.
         if (s->with_open_project(id, [&](OpenProject&) { ran = true; })) return std::nullopt;
         // The empty code tells the loop below that there is no error to compare.
         return AppError{};
       }},
      {"persist",
       [](AppState& s, const std::string& id, bool&) -> std::optional<AppError> {
         {
           std::lock_guard<std::mutex> guard(s->workspaces_mutex);
           // Gives the save a new text, which would show up in the copy's story.md if it were
           // written there.
           EXPECT_TRUE(s->workspaces.at(id).update_story(1, "Written after the swap.", std::nullopt).ok());
         }
         auto r = s.persist(id);
         if (r) return std::nullopt;
         return r.error();
       }},
  };
  for (const auto& way : ways) {
    SCOPED_TRACE(way.name);
    // A new project for each way in, since the first refusal drops the project.
    Registered p;
    const fs::path away = p.tmp.path() / "away";
    fs::rename(p.root, away);
    // The path and the id are now the same as before, so neither can reveal the swap. The lock
    // file is copied too, which is why both folders hold one until the project is dropped.
    fs::copy(away, p.root, fs::copy_options::recursive);
    // Read after the swap and before the attempt, so any write to the copy shows as a difference.
    const std::string meta = tvrl_base::read_file(p.root / "project.json").value();
    const std::string story = tvrl_base::read_file(p.root / "ir" / "story.md").value();

    bool ran = false;
    const auto gone = way.reach(p.state, p.id, ran);
    ASSERT_TRUE(gone.has_value());
    EXPECT_FALSE(ran);
    if (!gone->code.empty()) {
      EXPECT_EQ(*gone, AppError::make("E402", "error.project.not_found",
                                      "project folder is gone: " + p.root.string()));
    }
    EXPECT_EQ(tvrl_base::read_file(p.root / "project.json").value(), meta);
    EXPECT_EQ(tvrl_base::read_file(p.root / "ir" / "story.md").value(), story);
    EXPECT_EQ(p.state->project_handle(p.id), nullptr);
    {
      std::lock_guard<std::mutex> guard(p.state->workspaces_mutex);
      EXPECT_EQ(p.state->workspaces.count(p.id), 0u);
    }
    EXPECT_FALSE(fs::exists(away / "lock"));
    EXPECT_TRUE(fs::exists(p.root / "lock"));
    // What stands at the path opens as itself.
    auto opened = pc::project_open(p.state, p.root.string());
    ASSERT_TRUE(opened.ok()) << opened.error().text();
    EXPECT_EQ(opened->project_id, p.id);
  }
}

TEST(Host, StepsRunOnOpenWorkspacesAndFailedSavesOnlyPrint) {
  Registered p;
  std::shared_ptr<translate::Host> host = p.state.host();
  std::string seen;
  EXPECT_TRUE(host->with_workspace(p.id, [&](workspace::Workspace& ws) { seen = ws.project_id; }));
  EXPECT_EQ(seen, p.id);
  EXPECT_TRUE(host->with_workspace("demo", [](workspace::Workspace&) {}));
  EXPECT_FALSE(host->with_workspace("nope", [&](workspace::Workspace&) { seen = "ran"; }));
  EXPECT_EQ(&host->queue(), &p.state->translation);
  EXPECT_EQ(host->app_handle(), nullptr);

  // A folder the save cannot write into: the failure is a line on standard error.
  fs::remove_all(p.root / "ir");
  // With a plain file where the ir folder was, no path beneath it can be written.
  tvrl_base::write_file_atomic(p.root / "ir", "not a folder").value();
  ::testing::internal::CaptureStderr();
  host->persist(p.id);
  host->persist("demo");
  host->persist("nope");
  const std::string err = ::testing::internal::GetCapturedStderr();
  // rfind with position 0 matches only at the start, so this is a prefix test. The search from
  // position 1 below then proves there is no second message: the demo and the unknown id print
  // nothing.
  EXPECT_EQ(err.rfind("failed to persist " + p.id + ": E701 error.project.io: ", 0), 0u) << err;
  EXPECT_EQ(err.find("failed to persist", 1), std::string::npos) << err;
  // The same failure does reach a caller that saves through AppState.
  EXPECT_FALSE(p.state.persist(p.id).ok());
}

TEST(Events, DroppedBeforeTheSetupHookThenBroadcast) {
  AppState state = AppState::with_demo();
  auto first = std::make_shared<RecordingHandle>();
  const ProjectProgress deck{"p", std::nullopt, 3, "scripting", false, std::nullopt, std::nullopt};
  // Nobody is listening yet, so this event is lost rather than kept for later: three are emitted
  // in all and two are recorded.
  state->emit_project(deck);
  state.setup(first);
  // A second setup does not replace the handle; the first one goes on receiving events.
  state.setup(std::make_shared<RecordingHandle>());
  EXPECT_EQ(state->app_handle(), first);
  state->emit_project(deck);
  state->emit_project(ProjectProgress{"p", 2, 3, "ready", false, "error.tts.busy", "slot"});
  ASSERT_EQ(first->events.size(), 2u);
  // Absent optionals are written as null instead of being left out, so the payload has the same
  // keys every time.
  EXPECT_EQ(first->events[0],
            "project:progress {\"project_id\":\"p\",\"slide\":null,\"total\":3,\"stage\":\"scripting\","
            "\"voicing\":false,\"message_key\":null,\"detail\":null}");
  EXPECT_EQ(first->events[1],
            "project:progress {\"project_id\":\"p\",\"slide\":2,\"total\":3,\"stage\":\"ready\","
            "\"voicing\":false,\"message_key\":\"error.tts.busy\",\"detail\":\"slot\"}");
}

// Takes the locks as closing does: project, then registry, then workspace map.
void close_order(Shared& shared, const std::string& id) {
  // The project's mutex is held throughout, while the other two are each taken and released in
  // turn. An id that is no longer registered is simply skipped.
  ProjectHandle handle = shared.project_handle(id);
  if (!handle) return;
  std::lock_guard<std::mutex> project(handle->mutex);
  { std::lock_guard<std::mutex> registry(shared.registry_mutex); }
  { std::lock_guard<std::mutex> map(shared.workspaces_mutex); }
}

TEST(LockOrder, ConcurrentAccessSaveRegisterAndCloseFinish) {
  Registered p;
  const std::string a = p.id;
  const std::string b = p.add("b");
  // A deadlock would show as threads that never join. The loops stop after about two seconds, so
  // the sixty-second limit leaves ample room for slow machines.
  within(std::chrono::seconds(60), [&] {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(2);
    const auto running = [&] { return std::chrono::steady_clock::now() < until; };
    std::vector<std::thread> threads;
    for (const std::string& id : {a, b}) {
      threads.emplace_back([&, id] {
        while (running()) {
          auto r = p.state->with_project(id, [&](ProjectStore&) -> tvrl_base::Result<void, ProjectError> {
            // Takes the map's lock inside the project's, the same order as closing. Taking them
            // the other way round anywhere could deadlock against this thread.
            std::lock_guard<std::mutex> map(p.state->workspaces_mutex);
            return {};
          });
          EXPECT_TRUE(r.ok());
        }
      });
      threads.emplace_back([&, id] {
        while (running()) EXPECT_TRUE(p.state.persist(id).ok());
      });
      threads.emplace_back([&, id] {
        while (running()) close_order(*p.state, id);
      });
    }
    // Registers and closes new projects all the while, so both maps change under the six threads
    // above. The counter keeps each folder name unique.
    threads.emplace_back([&] {
      for (int n = 0; running(); ++n) {
        auto view = pc::register_project(
            p.state, testing::create_project(p.tmp.path() / "more", "m" + std::to_string(n)));
        ASSERT_TRUE(view.ok());
        ASSERT_TRUE(pc::project_close(p.state, view->project_id).ok());
      }
    });
    for (auto& t : threads) t.join();
  });
  // Every short-lived project was closed again, which leaves only a and b.
  EXPECT_EQ(p.state->registry.size(), 2u);
}

TEST(Exit, IdleProjectsReleaseTheirLocksBusyOnesKeepThem) {
  Registered p;
  const std::string busy = p.add("busy");
  const fs::path busy_root = p.state->project_handle(busy)->project.store.root();
  std::promise<void> holding;
  std::promise<void> release;
  std::thread worker([&] {
    // Keeps the busy project's lock until release is set.
    EXPECT_TRUE(p.state->with_open_project(busy, [&](OpenProject&) {
      holding.set_value();
      release.get_future().wait();
    }));
  });
  holding.get_future().wait();
  // Must skip the busy project rather than wait for it: the worker is released only after this
  // call returns, so a blocking lock here would never end.
  release_idle_locks(*p.state);
  EXPECT_FALSE(fs::exists(p.root / "lock"));
  EXPECT_TRUE(fs::exists(busy_root / "lock"));
  release.set_value();
  worker.join();
  auto after = p.state.persist(p.id);
  ASSERT_FALSE(after.ok()) << "a released project no longer counts as open";
}

}  // namespace
}  // namespace tavrel::commands
