/*
 * Tests the record of what a project is working on: at most one export and one generation, each
 * held from its start until its outcome is shown, replaced or dropped by a close. Runs carry
 * growing numbers, and a call that names the wrong run or an ended one changes nothing. Starts,
 * cancels, ends and closes are broadcast as whole views of the project, while progress steps only
 * change what a view returns. The fixture collects those broadcasts, so most tests compare the
 * view with what was told. Threads are used where a caller waits for a generation, and where an
 * end races with a close.
 */
#include "state/project_work.hpp"

#include <gtest/gtest.h>
#include <atomic>
#include <chrono>
#include <future>
#include <optional>
#include <thread>

#include "state/app_state.hpp"
#include "support/recording_handle.hpp"

namespace tavrel::commands {
namespace {

using namespace std::chrono_literals;
using tavrel::testing::RecordingHandle;
using tvrl_base::json::Json;
using Step = ProjectWork::Step;

// A work record broadcasting through a recording handle.
struct Fixture {
  // Must come before work, which is built from it.
  HandleCell cell;
  std::shared_ptr<RecordingHandle> app = std::make_shared<RecordingHandle>();
  ProjectWork work{cell};
  Fixture() { cell.set(app); }
  // The payloads of the work events alone, in the order they were sent; other events that reach
  // the handle are left out.
  std::vector<Json> told() const {
    std::vector<Json> out;
    for (const auto& [name, payload] : app->events()) {
      if (name == kWorkEvent) out.push_back(payload);
    }
    return out;
  }
};

// Builds one generation step of project "p". A missing slide, key or detail is sent as null.
Json progress(std::optional<std::uint32_t> slide, std::uint32_t total, const char* stage, bool voicing = false,
              const char* key = nullptr, const char* detail = nullptr, const char* text_draft = nullptr) {
  Json p = {{"project_id", "p"},
            {"slide", slide ? Json(*slide) : Json(nullptr)},
            {"total", total},
            {"stage", stage},
            {"voicing", voicing},
            {"message_key", key ? Json(key) : Json(nullptr)},
            {"detail", detail ? Json(detail) : Json(nullptr)}};
  // Unlike the other fields, this one is left out altogether when there is none.
  if (text_draft) p["text_draft"] = text_draft;
  return p;
}

TEST(ProjectWork, AnExportIsHeldFromItsStartUntilAPageHasShownWhatItEndedWith) {
  Fixture f;
  // A project with nothing recorded still gets a full view, with null for both runs.
  EXPECT_EQ(f.work.view("p"), (Json{{"project_id", "p"}, {"export", nullptr}, {"generation", nullptr}}));
  const auto run = f.work.begin_export("p", "/out/Talk.mp4");
  // A started run has a number above 0. An empty answer means an export is already running, and 0
  // means that the project is closing, as the test of the close shows.
  ASSERT_TRUE(run && *run > 0);
  EXPECT_FALSE(f.work.begin_export("p", "/out/Other.mp4")) << "a second export while one runs";
  EXPECT_TRUE(f.work.begin_export("q", "/out/Q.mp4")) << "another project's export";

  const Json step = {{"project_id", "p"}, {"done", 40}, {"total", 90}, {"stage", "rendering"},
                     {"step", "capturing"}, {"elapsed_ms", 1200}, {"remaining_ms", 3000}, {"overall", 0.4}};
  // The step is kept as it came and returned unchanged as the view's progress.
  f.work.export_progress("p", *run, step);
  f.work.export_progress("p", *run + 99, {{"project_id", "p"}, {"done", 1}});  // not this run's
  // A stage's mark without a share keeps the step before it.
  f.work.export_progress("p", *run, {{"project_id", "p"}, {"done", 0}, {"total", 0}, {"stage", "rendering"}});
  f.work.export_cancel("p", "asked");
  // Progress still equals the first step: the one with another run number was ignored, and the
  // mark without an overall share did not replace it.
  const Json running = f.work.view("p")["export"];
  EXPECT_EQ(running, (Json{{"run", *run}, {"running", true}, {"output", "/out/Talk.mp4"}, {"progress", step},
                           {"cancel", "asked"}, {"result", nullptr}, {"error", nullptr}}));
  f.work.export_cancel("p", "written");
  f.work.export_cancel("p", "asked");  // a refusal is not taken back
  EXPECT_EQ(f.work.view("p")["export"]["cancel"], "written");

  const Json result = {{"output", "/out/Talk.mp4"}, {"frames", 90}};
  // The first end wins. The failure on the next line finds the run ended and leaves both the
  // result and the null error as they are.
  f.work.end_export("p", *run, result);
  f.work.fail_export("p", *run, AppError::make("E505", "error.export.cancelled"));  // ended already
  const Json ended = f.work.view("p")["export"];
  EXPECT_EQ(ended["running"], false);
  EXPECT_EQ(ended["result"], result);
  EXPECT_EQ(ended["error"], nullptr);

  // Every change but a step is told: the start, the cancel, the refusal, the end.
  const auto told = f.told();
  // The refused second start, the repeated "asked" and the late failure told nothing, or the count
  // would be higher.
  ASSERT_EQ(told.size(), 5u);  // p's start, q's start, asked, written, the end
  EXPECT_EQ(told.back(), f.work.view("p"));

  // The first number names an export run and the second a generation run. An outcome is dropped
  // only when its own number is given, so a page that shows an old result cannot remove a newer
  // one.
  f.work.seen("p", *run + 1, std::nullopt);
  EXPECT_EQ(f.work.view("p")["export"], ended) << "another run's outcome was shown";
  f.work.seen("q", f.work.view("q")["export"]["run"].get<ProjectWork::Run>(), std::nullopt);
  EXPECT_EQ(f.work.view("q")["export"]["running"], true) << "a running export is not forgotten";
  f.work.seen("p", *run, std::nullopt);
  EXPECT_EQ(f.work.view("p")["export"], nullptr);

  // A failed one is held the same way; the next export replaces it.
  const auto failing = f.work.begin_export("p", "/out/Talk.mp4");
  ASSERT_TRUE(failing);
  // Numbers are not used again after an outcome is forgotten.
  EXPECT_GT(*failing, *run);
  f.work.fail_export("p", *failing, AppError::make("E502", "error.render.failed", "disk full"));
  EXPECT_EQ(f.work.view("p")["export"]["error"],
            error::to_json(AppError::make("E502", "error.render.failed", "disk full")));
  // The failed export was not reported as seen; a new start replaces a held outcome anyway.
  const auto next = f.work.begin_export("p", "/out/Again.mp4");
  ASSERT_TRUE(next);
  EXPECT_EQ(f.work.view("p")["export"]["error"], nullptr);
  EXPECT_EQ(f.work.view("p")["export"]["output"], "/out/Again.mp4");
}

TEST(ProjectWork, AGenerationsStepsAreFoldedAsAPageFoldsThem) {
  Fixture f;
  const auto begun = f.work.begin_generation("p", Step::Generate);
  ASSERT_GT(begun.run, 0u);
  // The rows build on each other: each event is applied to what the rows before it left, and the
  // expected values are the state after it.
  struct Case {
    Json event;
    Json total, stage, current, done, voiced, warnings, text_drafts;
  };
  const Json none = Json::array();
  // A list with one warning. Slide 2 first gets this one and then the next, and the list must stay
  // at one entry.
  const Json w2 = {{{"slide", 2}, {"message_key", "error.tts.busy"}, {"detail", "model slot"}}};
  const Json w2_again = {{{"slide", 2}, {"message_key", "error.tts.engine"}, {"detail", nullptr}}};
  const Json td1 = {{{"slide", 1}, {"message_key", "error.llm.server_missing"}, {"detail", nullptr}}};
  // A step without a slide sets only total and stage. "ready" clears the current slide and adds it
  // to done, and to voiced when the flag is set; a message key becomes a warning. Slide 2 is first
  // ready without a voice, giving done [1, 2] and voiced [1], then ready with one, giving voiced
  // [1, 2] while done stays the same. Slide 1's text draft survives a repeated event that does not
  // mention it.
  const Case cases[] = {
      // The whole deck's event: its total alone.
      {progress(std::nullopt, 3, "scripting"), 3, "scripting", nullptr, none, none, none, none},
      {progress(1, 3, "scripting"), 3, "scripting", 1, none, none, none, none},
      {progress(1, 3, "voicing"), 3, "voicing", 1, none, none, none, none},
      {progress(1, 3, "ready", true, nullptr, nullptr, "error.llm.server_missing"), 3, "ready", nullptr,
       Json::array({1}), Json::array({1}), none, td1},
      // A repeated event adds nothing.
      {progress(1, 3, "ready", true), 3, "ready", nullptr, Json::array({1}), Json::array({1}), none, td1},
      {progress(2, 3, "voicing"), 3, "voicing", 2, Json::array({1}), Json::array({1}), none, td1},
      {progress(2, 3, "ready", false, "error.tts.busy", "model slot"), 3, "ready", nullptr, Json::array({1, 2}),
       Json::array({1}), w2, td1},
      // A later warning of the slide replaces its earlier one.
      {progress(2, 3, "ready", true, "error.tts.engine"), 3, "ready", nullptr, Json::array({1, 2}), Json::array({1, 2}),
       w2_again, td1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.event.dump());
    // Takes no run number, unlike an export's progress; the step goes to the generation the
    // project has running.
    f.work.generation_progress("p", c.event);
    const Json g = f.work.view("p")["generation"];
    EXPECT_EQ(g["running"], true);
    EXPECT_EQ(g["step"], "generate");
    EXPECT_EQ(g["total"], c.total);
    EXPECT_EQ(g["stage"], c.stage);
    EXPECT_EQ(g["current"], c.current);
    EXPECT_EQ(g["done"], c.done);
    EXPECT_EQ(g["voiced"], c.voiced);
    EXPECT_EQ(g["warnings"], c.warnings);
    EXPECT_EQ(g["text_drafts"], c.text_drafts);
  }
  // Only the start was told; the steps go out as their own events.
  EXPECT_EQ(f.told().size(), 1u);

  const Json summary = {{"slides", 3}, {"voiced", 2}, {"warnings", w2_again}};
  f.work.end_generation("p", begun.run, summary);
  const Json g = f.work.view("p")["generation"];
  EXPECT_EQ(g["running"], false);
  EXPECT_EQ(g["stage"], "ready");
  EXPECT_EQ(g["summary"], summary);
  EXPECT_EQ(g["error"], nullptr);
  EXPECT_EQ(f.told().back(), f.work.view("p"));
  // Slide 3 would become the current one if this step were taken.
  f.work.generation_progress("p", progress(3, 3, "voicing"));
  EXPECT_EQ(f.work.view("p")["generation"], g) << "an ended run takes no step";
}

TEST(ProjectWork, AFirstRunsGenerationKeepsWhatItsImportAnsweredAndASecondOneJoinsIt) {
  Fixture f;
  // Import and generation share one slot of the project, told apart by their step.
  const auto import = f.work.begin_generation("p", Step::Import);
  ASSERT_GT(import.run, 0u);
  EXPECT_EQ(f.work.view("p")["generation"]["stage"], "importing");
  // Here 0 means that nothing was started, so the caller must not do the work.
  EXPECT_EQ(f.work.begin_generation("p", Step::Import).run, 0u) << "an import while one runs";
  const Json answered = {{"pages", 3}, {"warnings", Json::array({{{"code", "E103"}, {"message", "font"}}})}};
  // An import's answer is kept under "imported" and not as a summary, and its page count becomes
  // the total, here 3.
  f.work.end_generation("p", import.run, answered);
  Json g = f.work.view("p")["generation"];
  EXPECT_EQ(g["step"], "import");
  EXPECT_EQ(g["running"], false);
  EXPECT_EQ(g["imported"], answered);
  EXPECT_EQ(g["summary"], nullptr);
  EXPECT_EQ(g["total"], 3);

  const auto generation = f.work.begin_generation("p", Step::Generate);
  // Numbers go on rising from the import to the generation.
  ASSERT_GT(generation.run, import.run);
  EXPECT_FALSE(generation.joins);
  g = f.work.view("p")["generation"];
  EXPECT_EQ(g["step"], "generate");
  // The successful import's answer and total are carried over, so a page that opens during the
  // generation can still show the import's warnings.
  EXPECT_EQ(g["imported"], answered);
  EXPECT_EQ(g["total"], 3);
  EXPECT_EQ(f.work.begin_generation("p", Step::Import).run, 0u) << "an import while a generation runs";

  // A second generation waits for the first and answers what it ended with.
  const auto second = f.work.begin_generation("p", Step::Generate);
  // With run 0 and joins set, the caller owns no run and should wait for the one named.
  EXPECT_EQ(second.run, 0u);
  ASSERT_EQ(second.joins, generation.run);
  // Blocks until the run ends, hence the second thread; the end is recorded from this one.
  auto waiting = std::async(std::launch::async, [&] { return f.work.wait_generation("p", *second.joins); });
  EXPECT_EQ(waiting.wait_for(50ms), std::future_status::timeout);
  const Json summary = {{"slides", 3}, {"voiced", 3}, {"warnings", Json::array()}};
  f.work.end_generation("p", generation.run, summary);
  ASSERT_EQ(waiting.wait_for(10s), std::future_status::ready);
  auto joined = waiting.get();
  // The answer has two layers: the outer one is empty when the run was dropped, and the inner one
  // holds either the summary or the error.
  ASSERT_TRUE(joined && *joined);
  EXPECT_EQ(**joined, summary);

  // A failed import's answer is not carried into the next run; a failure is what a waiter gets.
  const auto again = f.work.begin_generation("p", Step::Import);
  f.work.fail_generation("p", again.run, AppError::make("E101", "error.project.import_failed", "soffice"));
  EXPECT_EQ(f.work.view("p")["generation"]["stage"], "failed");
  const auto retry = f.work.begin_generation("p", Step::Generate);
  // Only an answer is carried over; the failed import left none, and the successful one from
  // before it is gone as well.
  EXPECT_EQ(f.work.view("p")["generation"]["imported"], nullptr);
  f.work.fail_generation("p", retry.run, AppError::make("E204", "error.project.draft_failed", "x"));
  // The run has ended already, so this answers at once from the held outcome and needs no second
  // thread.
  auto failed = f.work.wait_generation("p", retry.run);
  ASSERT_TRUE(failed && !*failed);
  EXPECT_EQ(failed->error().message_key, "error.project.draft_failed");
}

TEST(ProjectWork, AProjectsCloseDropsItsRunsAndRecordsNothingOfItUntilItEnds) {
  Fixture f;
  const auto exported = f.work.begin_export("p", "/out/Talk.mp4");
  const auto generated = f.work.begin_generation("p", Step::Generate);
  const auto other = f.work.begin_export("q", "/out/Q.mp4");
  ASSERT_TRUE(exported && other);
  auto waiting = std::async(std::launch::async, [&] { return f.work.wait_generation("p", generated.run); });
  EXPECT_EQ(waiting.wait_for(50ms), std::future_status::timeout);
  // Taken after the starts, so that anything told from here on belongs to the close.
  const std::size_t before = f.told().size();

  // Drops both runs at once and wakes the waiter, without waiting for the work itself to stop.
  f.work.closing("p");
  ASSERT_EQ(waiting.wait_for(10s), std::future_status::ready);
  // The outer layer is empty, which differs from a failure: there is no error to show.
  EXPECT_FALSE(waiting.get()) << "the waiter is told the run is gone";
  // What the stopped runs end with is neither kept nor told.
  f.work.fail_export("p", *exported, AppError::make("E505", "error.export.cancelled"));
  f.work.end_generation("p", generated.run, Json::object());
  // The answer holds 0 and is not empty, so a caller that tests only for a value would take it for
  // a started run.
  EXPECT_EQ(f.work.begin_export("p", "/out/Talk.mp4"), ProjectWork::Run{0});
  EXPECT_EQ(f.work.begin_generation("p", Step::Import).run, 0u);
  EXPECT_EQ(f.work.view("p"), (Json{{"project_id", "p"}, {"export", nullptr}, {"generation", nullptr}}));
  // Neither the start of the close, nor the late ends, nor the refused starts were told.
  EXPECT_EQ(f.told().size(), before);
  EXPECT_EQ(f.work.view("q")["export"]["running"], true) << "another project keeps its export";

  // Once done, the close is told: the project with no run, closed.
  f.work.closed("p");
  ASSERT_EQ(f.told().size(), before + 1);
  // The closed mark is only in this one message; the view on the next line does not have it.
  EXPECT_EQ(f.told().back(),
            (Json{{"project_id", "p"}, {"export", nullptr}, {"generation", nullptr}, {"closed", true}}));
  EXPECT_EQ(f.work.view("p"), (Json{{"project_id", "p"}, {"export", nullptr}, {"generation", nullptr}}));
  const auto reopened = f.work.begin_export("p", "/out/Talk.mp4");
  ASSERT_TRUE(reopened);
  // Greater than the run of project q as well, so the close did not set the numbering back and an
  // old number cannot match the new run.
  EXPECT_GT(*reopened, *other);
}

// A page's word that it has shown an outcome is told to every page (a start screen drops the
// project's mark), only when it made the core forget one.
TEST(ProjectWork, AnOutcomeShownIsToldWithTheViewWithoutIt) {
  struct Case {
    const char* name;
    bool export_ends, generation_ends;  // else still running
    int seen_export, seen_generation;   // the run's offset from the recorded one; 0: not given
    bool told;
    bool export_kept, generation_kept;  // else forgotten
  };
  // Offset 1 names the recorded run and 2 the one after it, which is not held. An outcome is
  // forgotten only when its number matches and it has ended. In "a running export" the generation
  // has ended but was not named, so it is kept too and nothing is told.
  const Case cases[] = {
      {"an ended export", true, false, 1, 0, true, false, true},
      {"an ended generation", false, true, 0, 1, true, true, false},
      {"both at once", true, true, 1, 1, true, false, false},
      {"another export run", true, true, 2, 0, false, true, true},
      {"a running export", false, true, 1, 0, false, true, true},
      {"a running generation", true, false, 0, 1, false, true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    const auto exported = f.work.begin_export("p", "/out/Talk.mp4");
    const auto generated = f.work.begin_generation("p", Step::Generate);
    ASSERT_TRUE(exported);
    if (c.export_ends) f.work.end_export("p", *exported, {{"output", "/out/Talk.mp4"}});
    if (c.generation_ends) f.work.end_generation("p", generated.run, {{"slides", 3}});
    const Json before = f.work.view("p");
    const std::size_t told = f.told().size();
    const auto run = [](int offset, ProjectWork::Run recorded) {
      // For a recorded run 7, offset 1 gives 7 and offset 2 gives 8.
      return offset == 0 ? std::nullopt : std::optional<ProjectWork::Run>(recorded + offset - 1);
    };
    f.work.seen("p", run(c.seen_export, *exported), run(c.seen_generation, generated.run));
    const Json after = f.work.view("p");
    // What was not forgotten must be equal to the view before, not merely present.
    EXPECT_EQ(after["export"], c.export_kept ? before["export"] : Json(nullptr));
    EXPECT_EQ(after["generation"], c.generation_kept ? before["generation"] : Json(nullptr));
    // Two outcomes forgotten in one call are told once, as "both at once" expects.
    ASSERT_EQ(f.told().size(), told + (c.told ? 1 : 0));
    if (c.told) {
      EXPECT_EQ(f.told().back(), after);
    }
  }
  Fixture f;
  // No run was ever started for this name, so there is nothing to forget and nothing to tell.
  f.work.seen("nothing", 1, 1);
  EXPECT_TRUE(f.told().empty()) << "a project with nothing held";
}

TEST(ProjectWork, NoEndIsToldAfterTheProjectsCloseHasBegun) {
  // The end of a run and the close race: an end told at all is told before the close goes on.
  for (int round = 0; round < 200; ++round) {
    SCOPED_TRACE(round);
    HandleCell cell;
    // Raised once closing has returned; a work event that arrives after that is counted as late.
    std::atomic<bool> closed{false};
    std::atomic<int> late{0};
    auto app = std::make_shared<RecordingHandle>([&](std::string_view name, const Json&) {
      if (name == kWorkEvent && closed.load()) ++late;
    });
    cell.set(app);
    ProjectWork work(cell);
    const auto run = work.begin_export("p", "/out/Talk.mp4");
    ASSERT_TRUE(run);
    // Either side may win. If the end comes first, it is told before closing returns; if the close
    // comes first, the end finds no run and tells nothing. Many rounds are run so that both orders
    // get a chance.
    std::thread ending([&] { work.end_export("p", *run, Json::object()); });
    work.closing("p");
    closed = true;
    // Joined before the count is read, since the end may still be on its way, and before the
    // locals the thread uses go away.
    ending.join();
    EXPECT_EQ(late.load(), 0);
    // Holds in both orders: the close drops an ended export just as it drops a running one.
    EXPECT_EQ(work.view("p")["export"], nullptr);
  }
}

}  // namespace
}  // namespace tavrel::commands
