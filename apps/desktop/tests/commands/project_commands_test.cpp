/*
 * Exercises the project commands against real folders: finding a fonts folder, reducing a path to
 * its project root, opening, closing, changing a setting and describing a project. Every test
 * makes its own temporary directory, and those that need application state build a fresh AppState,
 * so they can run in any order. The Close and Settings tests create a project on disk, register
 * it, and then address it by the project_id of the returned view; the Open test goes through
 * project_open instead. Results are checked in the answers and in what is left behind: the lock
 * file in the project folder and the state's handles, workspaces and jobs.
 */
#include "commands/project_commands.hpp"

#include <gtest/gtest.h>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <future>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "tvrl_base/fs.hpp"

#include "support/llama_standin.hpp"
#include "support/project_fixture.hpp"

namespace tavrel::commands::project_commands {
namespace {

namespace fs = std::filesystem;
using tvrl_project::store::ProjectStore;

tvrl_base::TempDir temp() { return std::move(tvrl_base::TempDir::create().value()); }

// Must exist on the machine running the tests: copy_file throws when its source is missing, which
// would end the FontsDir test at its first case.
const fs::path kNotoCjk = "/usr/share/fonts/opentype/noto/NotoSansCJK-Regular.ttc";

// A lookup that sees only the given variables, with no helper programs around.
tavrel::sidecars::Host lookup(const fs::path& scratch, std::map<std::string, std::string> vars) {
  tavrel::sidecars::Host host;
  // Captures the map by value because the lambda outlives this function's parameters. A name not
  // in the map gives nullopt, not an empty string, so it reads as unset.
  host.env = [vars](const std::string& name) -> std::optional<std::string> {
    auto it = vars.find(name);
    if (it == vars.end()) return std::nullopt;
    return it->second;
  };
  // Neither this program nor the no-bin folder below is created, so a search around them finds
  // nothing.
  host.executable = [scratch] { return std::optional<fs::path>(scratch / "bin" / "tavrel"); };
  host.system_bin = scratch / "no-bin";
  return host;
}

TEST(FontsDir, LocatedFolderThenAModelsFontsFolderHoldingAFont) {
  auto tmp = temp();
  const fs::path models = tmp.path() / "models";
  const fs::path located = tmp.path() / "located";
  fs::create_directories(located);
  struct Case {
    const char* name;
    std::function<void(const fs::path& fonts)> make;  // fills models/fonts
    bool set_fonts_dir;
    std::optional<fs::path> expected;
  };
  // In the first case both sources are usable, so it passes only when the variable takes
  // precedence. The located folder is empty, which also shows that a folder named by the variable
  // is accepted without holding a font.
  const Case cases[] = {
      {"variable wins",
       [](const fs::path& f) {
         fs::create_directories(f);
         fs::copy_file(kNotoCjk, f / "A.OTF");
       },
       true, located},
      {"models fonts with A.OTF",
       [](const fs::path& f) {
         fs::create_directories(f);
         // The upper-case extension matters: a match on lower-case .otf alone would miss this
         // file.
         fs::copy_file(kNotoCjk, f / "A.OTF");
       },
       false, models / "fonts"},
      {"only a readme",
       [](const fs::path& f) {
         fs::create_directories(f);
         tavrel::translate::testing::write_text(f / "readme.txt", "x");
       },
       false, std::nullopt},
      {"not a listable folder",
       [](const fs::path& f) {
         // Creates just the parent, so that fonts itself becomes a regular file. The lookup has to
         // answer nullopt for it instead of failing while listing it.
         fs::create_directories(f.parent_path());
         tavrel::translate::testing::write_text(f, "x");
       },
       false, std::nullopt},
      {"no fonts folder", [](const fs::path& f) { fs::create_directories(f.parent_path()); }, false,
       std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Clears what the previous case left; otherwise the case that writes a file named fonts would
    // meet a directory there.
    fs::remove_all(models);
    c.make(models / "fonts");
    std::map<std::string, std::string> vars{{"TVRL_MODELS", models.string()}};
    if (c.set_fonts_dir) vars["TVRL_FONTS_DIR"] = located.string();
    EXPECT_EQ(fonts_dir(lookup(tmp.path(), vars)), c.expected);
  }
}

TEST(Import, NoConverterAnswersE104BeforeTheProjectIsLookedUp) {
  auto tmp = temp();
  const AppState state = AppState::with_demo();
  // No models folder either: nothing is downloaded.
  auto answer = project_import(state, "unknown", lookup(tmp.path(), {}));
  ASSERT_FALSE(answer.ok());
  // The id is unknown too, so a lookup made first would have answered with a not-found error
  // instead of E104.
  EXPECT_EQ(answer.error(), AppError::make("E104", "error.project.soffice_missing", ""));
}

TEST(CanonicalRoot, EveryPathToTheFolderGivesTheSameFolder) {
  auto tmp = temp();
  const fs::path root = tmp.path() / "p.tavpro";
  fs::create_directories(root);
  tavrel::translate::testing::write_text(root / "project.json", "{}");
  tavrel::translate::testing::write_text(root / "notes.txt", "x");
  fs::create_directory_symlink(root, tmp.path() / "link");
  // Canonical form on the expected side as well, since the temporary directory may itself be
  // reached through a symlink.
  const fs::path expected = fs::canonical(root);
  for (const fs::path& p : {root, fs::path(root.string() + "/"), root / "project.json", root / "notes.txt",
                            tmp.path() / "link", tmp.path() / "link" / "project.json"}) {
    SCOPED_TRACE(p.string());
    EXPECT_EQ(canonical_root(p), expected);
  }
  // With nothing on disk to resolve, a path comes back as given, except that a final project.json
  // is still dropped: missing/x stays, missing/project.json becomes missing.
  const fs::path missing = tmp.path() / "missing" / "x";
  EXPECT_EQ(canonical_root(missing), missing);
  EXPECT_EQ(canonical_root(tmp.path() / "missing" / "project.json"), tmp.path() / "missing");
}

TEST(Close, ACommandHoldingTheHandleAnswersNotFoundAtItsNextLock) {
  auto tmp = temp();
  const AppState state = AppState::with_demo();
  auto view = register_project(state, testing::create_project(tmp.path()));
  ASSERT_TRUE(view.ok());
  // Taken before the close, like a command that has looked up its project but not yet locked it.
  const ProjectHandle held = state->project_handle(view->project_id);
  ASSERT_NE(held, nullptr);
  ASSERT_TRUE(project_close(state, view->project_id).ok());
  EXPECT_FALSE(fs::exists(fs::path(view->project_path) / "lock"));
  EXPECT_EQ(state->project_handle(view->project_id), nullptr);
  EXPECT_EQ(state->workspaces.count(view->project_id), 0u);
  {
    std::lock_guard<std::mutex> guard(held->mutex);
    EXPECT_TRUE(held->project.closed);
  }
  const AppError gone = AppError::make("E402", "error.project.not_found", "project_id=" + view->project_id);
  auto again = project_close(state, view->project_id);
  ASSERT_FALSE(again.ok());
  EXPECT_EQ(again.error(), gone);
  auto subtitles = project_set_subtitles(state, view->project_id, false);
  ASSERT_FALSE(subtitles.ok());
  EXPECT_EQ(subtitles.error(), gone);
  // The demo has a workspace but is answered as not found, and the refused close must leave that
  // workspace in place.
  auto demo = project_close(state, "demo");
  ASSERT_FALSE(demo.ok());
  EXPECT_EQ(demo.error(), AppError::make("E402", "error.project.not_found", "project_id=demo"));
  EXPECT_EQ(state->workspaces.count("demo"), 1u);
}

// A close stops the project's running jobs and waits for them before it
// answers; a job that does not end holds the close no longer than its wait.
TEST(Close, StopsTheProjectsJobsAndWaitsForThem) {
  auto tmp = temp();
  const AppState state = AppState::with_demo();
  auto first = register_project(state, testing::create_project(tmp.path() / "one"));
  auto second = register_project(state, testing::create_project(tmp.path() / "two"));
  ASSERT_TRUE(first.ok() && second.ok());

  std::atomic<bool> ended{false};
  std::promise<void> registered;
  std::thread job([&] {
    auto ticket = state->project_jobs.start(first->project_id);
    ASSERT_TRUE(ticket.has_value());
    // Signals that the ticket exists. A close made earlier would find no job to wait for.
    registered.set_value();
    while (!ticket->stopped()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    // Ending takes the project's lock, as a job recording its outcome does.
    (void)project_set_subtitles(state, first->project_id, false);
    // Set after the locking command above, so the close sees true only if it waits without keeping
    // the project's lock; holding it would block the job until the wait ran out.
    ended = true;
  });
  auto other = state->project_jobs.start(second->project_id);
  ASSERT_TRUE(other.has_value());
  registered.get_future().wait();
  ASSERT_TRUE(project_close(state, first->project_id).ok());
  EXPECT_TRUE(ended.load()) << "the close answers once the job has ended";
  job.join();
  EXPECT_FALSE(other->stopped()) << "another project's job goes on";
  // The job's ticket went out of scope when its lambda ended, before join returned.
  EXPECT_EQ(state->project_jobs.running(first->project_id), 0u);

  // A job that never looks at its flag: the close still answers, after its wait.
  auto stuck = state->project_jobs.start(second->project_id);
  const auto started = std::chrono::steady_clock::now();
  ASSERT_TRUE(project_close(state, second->project_id).ok());
  const auto took = std::chrono::steady_clock::now() - started;
  // The lower bound shows that the close gave the job its full wait; the upper one leaves five
  // seconds of slack for a slow machine.
  EXPECT_GE(took, kCloseWait);
  EXPECT_LT(took, kCloseWait + std::chrono::seconds(5));
  EXPECT_TRUE(stuck->stopped());
  EXPECT_FALSE(fs::exists(fs::path(second->project_path) / "lock"));
}

// Two opens of one folder that overlap in one process both answer the open
// project, whichever path names it; neither is refused for the lock this
// process holds.
TEST(Open, OverlappingOpensOfOneFolderBothAnswerTheProject) {
  auto tmp = temp();
  const AppState state = AppState::with_demo();
  fs::path root;
  {
    // The inner scope destroys the store, which releases its lock file before the opens start.
    ProjectStore made = testing::create_project(tmp.path());
    root = made.root();
  }
  ASSERT_FALSE(fs::exists(root / "lock"));
  const std::string paths[] = {root.string(), (root / "project.json").string()};
  // Whether two opens really overlap depends on thread timing, so the race is repeated.
  for (int round = 0; round < 40; ++round) {
    SCOPED_TRACE(round);
    std::atomic<int> ready{0};
    // Placeholder errors, overwritten by the threads. Each thread writes its own element and the
    // results are read after the joins, so no lock is needed.
    tvrl_base::Result<ProjectView, AppError> answers[2] = {tvrl_base::err(project_not_found("")),
                                                           tvrl_base::err(project_not_found(""))};
    std::vector<std::thread> threads;
    for (int k = 0; k < 2; ++k) {
      threads.emplace_back([&, k] {
        ready.fetch_add(1);
        while (ready.load() < 2) std::this_thread::yield();
        // Swaps the paths between rounds: in round 0 thread 0 opens the folder and thread 1 its
        // project.json, in round 1 the reverse.
        answers[k] = project_open(state, paths[(round + k) % 2]);
      });
    }
    for (auto& t : threads) t.join();
    ASSERT_TRUE(answers[0].ok()) << answers[0].error().text();
    ASSERT_TRUE(answers[1].ok()) << answers[1].error().text();
    EXPECT_EQ(answers[0]->project_id, answers[1]->project_id);
    EXPECT_EQ(answers[0]->project_path, answers[1]->project_path);
    // One close is enough for both opens, and it lets the next round start from an unopened
    // project.
    ASSERT_TRUE(project_close(state, answers[0]->project_id).ok());
    EXPECT_FALSE(fs::exists(root / "lock"));
  }
}

TEST(Settings, TemplateReachesEveryLanguageDocument) {
  auto tmp = temp();
  const AppState state = AppState::with_demo();
  auto view = register_project(state, testing::create_project(tmp.path()));
  ASSERT_TRUE(view.ok());
  {
    // The block frees the mutex before the next command runs; std::mutex cannot be locked twice by
    // one thread, so a command taking it would hang.
    std::lock_guard<std::mutex> guard(state->workspaces_mutex);
    ASSERT_TRUE(
        state->workspaces.at(view->project_id).add_language(tvrl_binder::story::Lang::Ja, false).ok());
  }
  auto changed = project_set_template(state, view->project_id, "corporate_clean_v1");
  ASSERT_TRUE(changed.ok()) << changed.error().text();
  EXPECT_EQ(changed->template_default, "corporate_clean_v1");
  for (const auto& [lang, variant] : state->workspaces.at(view->project_id).variants) {
    SCOPED_TRACE(workspace::lang_name(lang));
    EXPECT_NE(variant.project.storyboard().to_yaml().find("corporate_clean_v1"), std::string::npos);
  }
  // Reads the setting from the registered store, so the change is checked in the project itself
  // and not just in the returned view.
  auto reopened = state->with_project(view->project_id, [](ProjectStore& store) {
    return tvrl_base::Result<std::string, tvrl_project::error::ProjectError>(
        store.meta().settings.template_default);
  });
  EXPECT_EQ(*reopened, "corporate_clean_v1");
}

TEST(ViewOf, InvalidUtf8InTheFolderNameBecomesAReplacementCharacter) {
  auto tmp = temp();
  fs::path root;
  {
    ProjectStore store = testing::create_project(tmp.path());
    root = store.root();
  }
  // The byte 0xFF never occurs in valid UTF-8. The dot after it ends the hex escape, as it is not
  // a hex digit.
  const fs::path odd = tmp.path() / "bad\xff.tavpro";
  fs::rename(root, odd);
  auto opened = ProjectStore::open(odd);
  ASSERT_TRUE(opened.ok()) << opened.error().display();
  const ProjectView view = view_of(*opened);
  // EF BF BD is the UTF-8 form of U+FFFD, the replacement character. The folder on disk keeps its
  // raw byte; the substitution appears in the view's text.
  EXPECT_EQ(view.project_path, tmp.path().string() + "/bad\xEF\xBF\xBD.tavpro");
  EXPECT_EQ(to_json(view)["project_path"].get<std::string>(), view.project_path);
}

}  // namespace
}  // namespace tavrel::commands::project_commands
