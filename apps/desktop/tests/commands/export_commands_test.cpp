/*
 * These tests drive a project's export from start to end: voicing the visible slides, writing the
 * render job, rendering through a replaceable function and committing the result. Helper lookup
 * and renderer are passed in as seams, so no browser or encoder is needed. A running export has an
 * entry with a cancel flag in the shared state, and much of the code checks who may raise, outlive
 * or remove that flag. A gate holds an export inside one of its own progress events while other
 * calls are made. Later tests go through the command rows and check what pages are told, and
 * previews are checked against stored audio.
 */
#include "commands/export_commands.hpp"

#include <gtest/gtest.h>
#include <unistd.h>
#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <future>
#include <mutex>
#include <optional>
#include <thread>

#include "tvrl_base/hash.hpp"
#include "tvrl_host/model_slot.hpp"

#include "commands/project_commands.hpp"
#include "commands/voice_commands.hpp"
#include "jobs/stop.hpp"
#include "support/open_project.hpp"
#include "support/recording_handle.hpp"

namespace tavrel::commands {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using tavrel::testing::OpenDeck;
using tavrel::testing::OpenSlide;
using tavrel::testing::RecordingHandle;
using tvrl_binder::story::Lang;
using tvrl_renderd::error::RenderError;
using tvrl_renderd::pipeline::RenderSummary;

// Answers a made-up path for whichever helper is asked for, so the lookup succeeds although
// nothing is there. This works because the fake renderer starts no program.
std::optional<fs::path> found(tavrel::sidecars::Helper helper) {
  return fs::path("/helpers") / tavrel::sidecars::debug_name(helper);
}

// A render that reports all frames at once and writes nothing.
const export_::Renderer kFakeRender = [](const auto&, const fs::path& output, const auto&, const auto&,
                                         const auto&, const tvrl_renderd::pipeline::Progress& progress,
                                         const auto&) -> tvrl_base::Result<RenderSummary, RenderError> {
  // Goes straight to 10 of 10 frames. The summary's count of 10 is what the first test reads back
  // from the export's answer.
  progress(10, 10);
  RenderSummary s;
  s.frames = 10;
  s.captured = 10;
  s.workers = 1;
  s.output = output.string();
  return s;
};
// The default pair for tests that are not about a missing helper or a particular render.
const ExportSeams kSeams{found, kFakeRender};

// Compares the three parts one by one, so a failure shows which of them is off.
void expect_error(const AppError& e, const std::string& code, const std::string& key,
                  const std::string& detail) {
  EXPECT_EQ(e.code, code);
  EXPECT_EQ(e.message_key, key);
  EXPECT_EQ(e.detail, detail);
}

bool no_entry(const OpenDeck& p) { return p.shared->exports.empty(); }

// Looks for the closing "done" event. Payloads without a stage read as an empty string and are
// passed over.
bool sent_done(const RecordingHandle& app) {
  for (const auto& [name, payload] : app.events()) {
    if (payload.value("stage", "") == "done") return true;
  }
  return false;
}

// Blocks the emitting thread on the first "synthesizing" event until released.
struct Gate {
  std::mutex m;
  std::condition_variable cv;
  bool reached = false;
  bool released = false;

  // Runs on the thread that emits the event. That thread stops inside its own progress report,
  // which freezes the export at a known step.
  void hold() {
    std::unique_lock lock(m);
    if (reached) return;
    reached = true;
    cv.notify_all();
    // Waiting gives the mutex up, so release can take it. The predicate covers a wake-up without a
    // cause.
    cv.wait(lock, [&] { return released; });
  }
  void wait_reached() {
    std::unique_lock lock(m);
    // Bounded, so an export that ends before it reaches the gate fails the test instead of hanging
    // it.
    ASSERT_TRUE(cv.wait_for(lock, 120s, [&] { return reached; }));
  }
  void release() {
    std::lock_guard lock(m);
    released = true;
    cv.notify_all();
  }
};

TEST(ExportCommands, ASecondExportOfTheProjectIsRefusedWhileTheFirstRuns) {
  OpenDeck p({{}, {}});
  Gate gate;
  RecordingHandle app([&](std::string_view, const tvrl_base::json::Json& payload) {
    if (payload.value("stage", "") == "synthesizing") gate.hold();
  });
  const std::string output = (p.tmp.path() / "out.mp4").string();
  // The async policy matters: a deferred call would not start before get, and the wait on the gate
  // below would have nothing to wait for.
  auto first = std::async(std::launch::async,
                          [&] { return export_render(app, p.state(), p.id, output, std::nullopt, kSeams); });
  gate.wait_reached();
  // A handle of its own for the second export shows that a refused one sends no events at all.
  RecordingHandle other;
  auto second = export_render(other, p.state(), p.id, output, std::nullopt, kSeams);
  ASSERT_FALSE(second);
  expect_error(second.error(), "E507", "error.export.in_progress", p.id);
  EXPECT_TRUE(other.events().empty());
  // Leaving the refused call must not clear the project's entry, or a third export could start
  // beside the first.
  EXPECT_FALSE(no_entry(p));  // the first export keeps its entry
  gate.release();
  auto result = first.get();
  ASSERT_TRUE(result) << result.error().text();
  EXPECT_EQ(result->frames, 10u);
  EXPECT_TRUE(sent_done(app));
  EXPECT_TRUE(no_entry(p));
}

TEST(ExportCommands, CancelWhileSynthesizingStopsBeforeTheNextSlide) {
  OpenDeck p({{}, {}});
  // Atomic, as it is set from inside an event hook, which need not run on the test's own thread.
  std::atomic<bool> cancel_answer{false};
  RecordingHandle app([&](std::string_view, const tvrl_base::json::Json& payload) {
    // The first event already counts slide 1 of 2 as done 1, so the cancel arrives while that
    // slide is in hand. It is still finished; slide 2 is not begun, and no render job is written.
    if (payload.value("stage", "") == "synthesizing" && payload.value("done", 0) == 1) {
      cancel_answer = export_cancel(p.state(), p.id);
    }
  });
  auto result =
      export_render(app, p.state(), p.id, (p.tmp.path() / "out.mp4").string(), std::nullopt, kSeams);
  ASSERT_FALSE(result);
  expect_error(result.error(), "E505", "error.export.cancelled", "");
  EXPECT_TRUE(cancel_answer);
  EXPECT_TRUE(p.voiced(Lang::En, 1));
  EXPECT_FALSE(p.voiced(Lang::En, 2));
  EXPECT_FALSE(fs::exists(p.root / "cache" / "render_job.json"));
  EXPECT_FALSE(sent_done(app));
  // The entry went with the export, so a second cancel finds nothing to stop.
  EXPECT_FALSE(export_cancel(p.state(), p.id));
  EXPECT_TRUE(no_entry(p));
}

TEST(ExportCommands, ACancelAnsweredTrueAlwaysEndsTheExportCancelled) {
  // The render finishes after the cancel: the answer must still be a cancel.
  OpenDeck p({{}, {}});
  std::atomic<bool> cancel_answer{false};
  // Renders to the end first and then cancels from inside the renderer, the last moment at which
  // this code can still get in before the export takes up the result.
  const export_::Renderer cancelled_at_the_end = [&](const auto& job, const fs::path& output,
                                                     const auto& work, const auto& chrome, const auto& ffmpeg,
                                                     const auto& progress, const auto& cancel) {
    auto done = kFakeRender(job, output, work, chrome, ffmpeg, progress, cancel);
    cancel_answer = export_cancel(p.state(), p.id);
    return done;
  };
  RecordingHandle app;
  auto result = export_render(app, p.state(), p.id, (p.tmp.path() / "out.mp4").string(), std::nullopt,
                              ExportSeams{found, cancelled_at_the_end});
  // Checked first, because the rest is a promise tied to this answer: once a caller has been told
  // true, the export may not report success.
  ASSERT_TRUE(cancel_answer);
  ASSERT_FALSE(result);
  expect_error(result.error(), "E505", "error.export.cancelled", "");
  EXPECT_FALSE(sent_done(app));
  EXPECT_TRUE(no_entry(p));
}

TEST(ExportCommands, ARenderThatFailsAfterACancelEndsCancelled) {
  // Stopping tears the capture and encoders down: what they meet then is no failure of the export.
  OpenDeck p({{}, {}});
  const export_::Renderer failing_after_cancel =
      [&](const auto&, const fs::path&, const auto& work, const auto&, const auto&, const auto&,
          const auto&) -> tvrl_base::Result<RenderSummary, RenderError> {
    // The cancel comes before the error, so the flag is up when the export looks at why the render
    // failed.
    EXPECT_TRUE(export_cancel(p.state(), p.id));
    // Without the cancel this would be reported as a failed render. Here it has to give way to
    // E505, with an empty detail instead of the file's path.
    return tvrl_base::err(RenderError::io(work / "frame_000000.jpg",
                                          std::make_error_code(std::errc::no_such_file_or_directory)));
  };
  RecordingHandle app;
  auto result = export_render(app, p.state(), p.id, (p.tmp.path() / "out.mp4").string(), std::nullopt,
                              ExportSeams{found, failing_after_cancel});
  ASSERT_FALSE(result);
  expect_error(result.error(), "E505", "error.export.cancelled", "");
  EXPECT_FALSE(sent_done(app));
  EXPECT_TRUE(no_entry(p));
}

// Works on the flags alone, without an export: a commit and a cancel race for the same entry, and
// whichever comes first decides.
TEST(ExportCommands, TheCommitAndACancelExcludeEachOther) {
  const AppState state(std::make_shared<Shared>());
  auto first = state->exports.insert("a");
  auto second = state->exports.insert("b");
  // Committing first: the cancel is refused and the export goes on.
  ASSERT_TRUE(begin_commit(*state, first));
  EXPECT_FALSE(export_cancel(state, "a"));
  // The refused cancel leaves the flag down, so code that polls it goes on undisturbed.
  EXPECT_FALSE(*first);
  // Committing again gives the same answer, so a repeated check does no harm. The refusal below is
  // just as stable.
  EXPECT_TRUE(begin_commit(*state, first));
  // Cancelled first: the commit is refused.
  EXPECT_TRUE(export_cancel(state, "b"));
  EXPECT_FALSE(begin_commit(*state, second));
  EXPECT_FALSE(begin_commit(*state, second));
  // The guard forgets the committing export with its entry.
  { const ExportGuard guard(state.shared(), "a", first); }
  EXPECT_FALSE(state->exports.has("a"));
  // A later export under the same id starts afresh. If the old commit mark had stayed behind, this
  // one could not be cancelled.
  auto again = state->exports.insert("a");
  EXPECT_TRUE(export_cancel(state, "a"));
  EXPECT_TRUE(*again);
}

// Two cancels that answer false mean different things: too late, or nothing to cancel. The event
// tells them apart, so it is sent in the first case alone.
TEST(ExportCommands, ACancelRefusedOnceTheVideoIsWrittenSaysSo) {
  const AppState state(std::make_shared<Shared>());
  auto app = std::make_shared<RecordingHandle>();
  const CommandRows rows = export_rows(state, app);
  const auto row =
      std::find_if(rows.begin(), rows.end(), [](const CommandRow& r) { return r.name == "export_cancel"; });
  ASSERT_NE(row, rows.end());
  // Runs the command's row as a page's call would, with the arguments read from JSON.
  const auto cancel = [&](const std::string& id) {
    const tvrl_base::json::Json args = {{"project_id", id}};
    return row->body(ArgReader("export_cancel", args));
  };
  auto committing = state->exports.insert("a");
  auto running = state->exports.insert("b");
  // Puts "a" past its last check, while "b" stays an export that can be cancelled.
  ASSERT_TRUE(begin_commit(*state, committing));
  const struct {
    const char* id;
    bool answer;
    std::vector<std::string> events;
  } cases[] = {
      {"a", false, {R"({"project_id":"a","reason":"written"})"}},  // past its last check
      {"b", true, {}},                                             // cancelled
      {"c", false, {}},                                            // no export at all
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    // One handle collects the events of the three cases, so just those added after this count
    // belong to the current one.
    const std::size_t before = app->payloads("export:cancel_refused").size();
    auto answered = cancel(c.id);
    ASSERT_TRUE(answered);
    EXPECT_EQ(*answered, tvrl_base::json::Json(c.answer));
    const auto sent = app->payloads("export:cancel_refused");
    EXPECT_EQ(std::vector<std::string>(sent.begin() + static_cast<std::ptrdiff_t>(before), sent.end()),
              c.events);
  }
}

// Plays through an export whose entry was replaced while its guard was still alive. The guard
// compares the flag as well as the id, so its end leaves the newer entry in place.
TEST(ExportCommands, GuardRemovesOnlyItsOwnFlag) {
  auto shared = std::make_shared<Shared>();
  auto old_flag = shared->exports.insert("p");
  CancelFlag new_flag;
  {
    const ExportGuard guard(shared, "p", old_flag);
    // The old entry is taken out by hand and a new one put under the same id, so at the end of
    // this block the guard finds a flag that is not its own.
    shared->exports.remove("p", old_flag);
    new_flag = shared->exports.insert("p");
  }
  ASSERT_TRUE(shared->exports.has("p"));
  EXPECT_TRUE(shared->exports.cancel("p"));
  // The cancel reaches the new export's flag and leaves the one of the replaced export down.
  EXPECT_TRUE(*new_flag);
  EXPECT_FALSE(*old_flag);
  { const ExportGuard guard(shared, "p", new_flag); }
  EXPECT_TRUE(shared->exports.empty());
}

TEST(ExportCommands, HiddenSlidesStayOutAndTheTemplateIsForThisExportOnly) {
  // The first field of a slide hides it, so slide 2 of three is left out.
  OpenDeck p({{}, {true}, {}});
  RecordingHandle app;
  auto result = export_render(app, p.state(), p.id, (p.tmp.path() / "out.mp4").string(),
                              std::string("corporate_clean_v1"), kSeams);
  ASSERT_TRUE(result) << result.error().text();
  auto job = tvrl_renderd::model::RenderJob::load(p.root / "cache" / "render_job.json");
  ASSERT_TRUE(job) << job.error().display();
  // Hidden slides are skipped, not renumbered: the job has two entries that keep the numbers 1 and
  // 3.
  ASSERT_EQ(job->slides.size(), 2u);
  EXPECT_EQ(job->slides[0].slide, 1u);
  EXPECT_EQ(job->slides[1].slide, 3u);
  EXPECT_EQ(job->template_id, "corporate_clean_v1");
  EXPECT_EQ(job->lang, "en");
  EXPECT_FALSE(p.voiced(Lang::En, 2));
  // The project's setting is still its old template, although the job just written names the one
  // from the argument.
  EXPECT_EQ(p.with_store([](auto& s) { return s.meta().settings.template_default; }), "data_focus_v1");
  // Compares the start of the first progress payload. The total is 2 for three slides, so hidden
  // ones are not counted, and done begins at 1, not 0.
  EXPECT_EQ(app.payloads("export:progress")
                .front()
                .rfind(R"({"project_id":")" + p.id +
                           R"(","done":1,"total":2,"stage":"synthesizing","step":"voicing",)",
                       0),
            0u);

  // Without a template argument: the project's own.
  ASSERT_TRUE(export_render(app, p.state(), p.id, (p.tmp.path() / "out.mp4").string(), std::nullopt, kSeams));
  job = tvrl_renderd::model::RenderJob::load(p.root / "cache" / "render_job.json");
  ASSERT_TRUE(job);
  EXPECT_EQ(job->template_id, "data_focus_v1");
  EXPECT_TRUE(no_entry(p));
}

// Each case puts a project into a state, records an export and checks three places: the returned
// view, the stored project file and the lines added to the journal.
TEST(ExportCommands, AnExportRecordedMovesAGeneratedProjectToDone) {
  using tvrl_project::state::ProjectState;
  struct Case {
    ProjectState from;
    ProjectState want;
    std::vector<std::string> journaled;  // the details of the records added
    bool journal_broken = false;
  };
  // A project that has been generated, even if a later run failed or was cancelled, passes through
  // rendering to done and leaves two records. One that is done already adds none, and earlier
  // phases are not touched.
  const Case cases[] = {
      {ProjectState::TimelineReady, ProjectState::Done, {"rendering", "done"}},
      {ProjectState::Failed, ProjectState::Done, {"rendering", "done"}},
      {ProjectState::Cancelled, ProjectState::Done, {"rendering", "done"}},
      {ProjectState::Done, ProjectState::Done, {}},
      // A generation left unfinished is taken up again when the project opens.
      {ProjectState::Storyboarding, ProjectState::Storyboarding, {}},
      {ProjectState::Created, ProjectState::Created, {}},
      // A move that cannot be journaled is taken back.
      {ProjectState::TimelineReady, ProjectState::TimelineReady, {}, true},
  };
  // Takes the detail of each journal line, one JSON record to a line.
  const auto details = [](const fs::path& journal) {
    std::vector<std::string> out;
    std::ifstream in(journal);
    for (std::string line; std::getline(in, line);) out.push_back(tvrl_base::json::Json::parse(line)["detail"]);
    return out;
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(tvrl_project::state::name(c.from)) + (c.journal_broken ? " (journal broken)" : ""));
    OpenDeck p({OpenSlide{}});
    // The state is set directly and written to disk, so each case starts where it wants without
    // walking through the phases before it.
    ASSERT_TRUE(p.with_store([&](auto& s) {
      s.meta().state = c.from;
      return s.write_meta();
    }));
    const fs::path journal = p.root / "journal.jsonl";
    if (c.journal_broken) {
      // A folder under the journal's name makes appending impossible whatever the user's rights
      // are.
      fs::remove(journal);
      fs::create_directory(journal);
    }
    const std::vector<std::string> before = c.journal_broken ? std::vector<std::string>{} : details(journal);
    const auto view = record_exported(p.state(), p.id);
    ASSERT_TRUE(view);
    EXPECT_EQ(view->project_id, p.id);
    EXPECT_EQ(view->state, tvrl_project::state::name(c.want));
    // Read from the file and not from memory, so a state that was changed but not stored, or not
    // taken back on disk, would be seen.
    const auto stored = tvrl_base::json::Json::parse(tvrl_base::read_file(p.root / "project.json").value());
    EXPECT_EQ(stored["state"], tvrl_project::state::name(c.want));
    if (c.journal_broken) continue;
    std::vector<std::string> added = details(journal);
    // Drops the records that were there before, leaving those that this call added.
    added.erase(added.begin(), added.begin() + static_cast<std::ptrdiff_t>(before.size()));
    EXPECT_EQ(added, c.journaled);
  }
  // An unknown project gives no view at all, rather than an error.
  EXPECT_EQ(record_exported(AppState::with_demo(), "nope"), std::nullopt);
}

TEST(ExportCommands, FailuresAnswerTheirErrorAndLeaveNoEntry) {
  // Finds no helper at all, for the case in which the browser is missing.
  const auto no_browser = [](tavrel::sidecars::Helper) { return std::optional<fs::path>(); };
  struct Case {
    const char* name;
    std::vector<OpenSlide> slides;
    std::string project;  // empty: the fixture's id
    ExportSeams seams;
    std::string code, key, detail;  // detail "<id>" stands for the fixture's id
  } cases[] = {
      {"all hidden", {{true}, {true}}, "", kSeams, "E501", "error.export.no_slides", ""},
      {"a visible slide without a plan",
       {{}, {false, std::nullopt}},
       "",
       kSeams,
       "E402",
       "error.ir.slide_not_found",
       "slide=2"},
      {"a slide whose directives are wrong",
       {{}, {false, std::string("Revenue grew. [bogus: 1]")}},
       "",
       kSeams,
       "E401",
       "error.ir.story_invalid",
       "未知指令 [bogus]"},
      {"no browser", {{}}, "", {no_browser, kFakeRender}, "E506", "error.export.helper_missing", "Chrome"},
      {"an unknown project", {{}}, "nope", kSeams, "E402", "error.project.not_found", "project_id=nope"},
      {"the demo project", {{}}, "demo", kSeams, "E402", "error.project.not_found", "project_id=demo"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    OpenDeck p(c.slides);
    RecordingHandle app;
    const std::string id = c.project.empty() ? p.id : c.project;
    auto result =
        export_render(app, p.state(), id, (p.tmp.path() / "out.mp4").string(), std::nullopt, c.seams);
    ASSERT_FALSE(result);
    expect_error(result.error(), c.code, c.key, c.detail);
    // The missing browser is noticed after voicing and after the job is written, so that case
    // alone leaves audio and a job behind. A bad slide 2 is found before slide 1 is voiced.
    EXPECT_EQ(p.voiced(Lang::En, 1), c.code == "E506");
    EXPECT_EQ(fs::exists(p.root / "cache" / "render_job.json"), c.code == "E506");
    EXPECT_FALSE(sent_done(app));
    EXPECT_TRUE(no_entry(p));
    EXPECT_FALSE(export_cancel(p.state(), id));
  }
}

// Fixes the lock order: the model slot first, the project's lock second. A command that took them
// the other way round would hold the project while waiting for the slot, and the slot's holder
// would wait for the project.
TEST(ExportCommands, TheSlotIsTakenBeforeTheProjectLock) {
  OpenDeck p(std::vector<OpenSlide>(1));
  // A slot holder that then wants the project's lock, as the translation worker's save does.
  auto against = [&](auto command) {
    std::atomic<bool> held{false};
    std::thread holder([&] {
      tavrel::translate::ModelGuard slot(tavrel::translate::MODEL_GATE);
      // Raised once the slot is taken. The command is not started before that, so it is sure to
      // meet a slot in use.
      held = true;
      // Gives the command time to get as far as waiting for the slot, with whatever locks it has
      // taken by then.
      std::this_thread::sleep_for(300ms);
      p.with_store([](auto&) { return 0; });
    });
    while (!held) std::this_thread::sleep_for(1ms);
    auto done = std::async(std::launch::async, command);
    // A time limit turns a deadlock into a failed check at this point.
    ASSERT_EQ(done.wait_for(60s), std::future_status::ready) << "deadlock";
    holder.join();
    done.get();
  };
  RecordingHandle app;
  against([&] {
    auto voiced = project_synthesize(p.state(), p.id, 1);
    EXPECT_TRUE(voiced) << voiced.error().text();
  });
  // The export goes through the same trial, since it voices slides under the slot too.
  against([&] {
    auto exported =
        export_render(app, p.state(), p.id, (p.tmp.path() / "out.mp4").string(), std::nullopt, kSeams);
    EXPECT_TRUE(exported) << exported.error().text();
  });
}

// Voices slide 1 once, then rebuilds its two files for each case, whole, missing or damaged. The
// preview may use the audio just when timeline and WAV are both usable, and otherwise falls back
// to an estimate.
TEST(SlidePreview, StoredAudioOnlyWhenFresh) {
  OpenDeck p({{}, {}});
  ASSERT_TRUE(project_synthesize(p.state(), p.id, 1));
  const std::string wav = tvrl_base::read_file(p.audio(Lang::En, 1)).value();
  const std::string timeline = tvrl_base::read_file(p.timeline(Lang::En, 1)).value();
  std::string stale = timeline;
  const auto at = stale.find("\"story_hash\": \"");
  ASSERT_NE(at, std::string::npos);
  // The searched text is 15 characters long, so this is the first character of the hash. Swapping
  // it between 0 and 1 always changes it, while the file stays readable JSON of the same length.
  stale[at + 15] = stale[at + 15] == '0' ? '1' : '0';

  struct Case {
    const char* name;
    std::optional<std::string> timeline;  // none: deleted
    std::optional<std::string> wav;       // none: deleted
    bool audio;
  } cases[] = {
      {"fresh pair", timeline, wav, true},
      {"missing timeline", std::nullopt, wav, false},
      {"unparsable timeline", std::string("{not json"), wav, false},
      {"stale timeline", stale, wav, false},
      {"missing WAV", timeline, std::nullopt, false},
      {"empty WAV", timeline, std::string(), false},
      {"truncated WAV", timeline, wav.substr(0, wav.size() / 2 + 1), false},
      {"WAV header claiming more samples", timeline,
       wav.substr(0, 40) + std::string("\xff\xff\xff\x0f", 4) + wav.substr(44), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Both files are removed first, so nothing from the case before can pass for this one's.
    fs::remove(p.timeline(Lang::En, 1));
    fs::remove(p.audio(Lang::En, 1));
    if (c.timeline) {
      ASSERT_TRUE(tvrl_base::write_file_atomic(p.timeline(Lang::En, 1), *c.timeline));
    }
    if (c.wav) {
      ASSERT_TRUE(tvrl_base::write_file_atomic(p.audio(Lang::En, 1), *c.wav));
    }
    auto preview = slide_preview(p.state(), p.id, 1);
    ASSERT_TRUE(preview) << preview.error().text();
    EXPECT_EQ(preview->estimated, !c.audio);
    if (c.audio) {
      EXPECT_EQ(preview->audio_url, "data:audio/wav;base64," + tvrl_base::base64_encode(wav));
    } else {
      EXPECT_EQ(preview->audio_url, std::nullopt);
    }
    // Beside the fresh timeline, the audio state agrees with the preview on the WAV.
    if (c.timeline != timeline) continue;
    auto state = project_audio_state(p.state(), p.id, std::vector<std::uint32_t>{1});
    ASSERT_TRUE(state) << state.error().text();
    // An empty answer means that slide 1 has nothing to report. The question is limited to that
    // slide because slide 2 has not been voiced.
    EXPECT_EQ(state->empty(), c.audio);
  }
}

// The estimate for a slide that will be silent is its real length, so voicing it later does not
// shift the preview.
TEST(SlidePreview, WordsTheVoiceCannotReadAreEstimatedAsTheSilenceTheyPlay) {
  OpenDeck p({{false, std::string("분기 실적")}, {false, std::string("Revenue grew.")}});
  auto before = slide_preview(p.state(), p.id, 1);
  ASSERT_TRUE(before) << before.error().text();
  EXPECT_TRUE(before->estimated);
  EXPECT_EQ(before->audio_url, std::nullopt);
  // The same 3000 ms as after voicing below: the preview already knows that this text will not be
  // spoken.
  EXPECT_EQ(before->timeline.audio.duration_ms, 3000u);
  EXPECT_FALSE(fs::exists(p.audio(Lang::En, 1)));  // nothing written

  ASSERT_TRUE(project_synthesize(p.state(), p.id, 1));
  auto after = slide_preview(p.state(), p.id, 1);
  ASSERT_TRUE(after) << after.error().text();
  EXPECT_FALSE(after->estimated);
  EXPECT_EQ(after->timeline.duration_frames, before->timeline.duration_frames);
  EXPECT_EQ(after->timeline.audio.duration_ms, 3000u);

  // A slide with words its voice reads keeps the character estimate.
  auto spoken = slide_preview(p.state(), p.id, 2);
  ASSERT_TRUE(spoken) << spoken.error().text();
  EXPECT_TRUE(spoken->estimated);
  // The short sentence stays below 3 s, so the 3000 ms of the silent slide is not a minimum for
  // spoken ones.
  EXPECT_LT(spoken->timeline.audio.duration_ms, 3000u);
}

TEST(SlidePreview, SubtitlesDemoAndErrors) {
  OpenDeck p({{}, {}});
  // Turned off in the project's settings; the preview has to follow them, while the demo's below
  // has its subtitles on.
  ASSERT_TRUE(p.with_store([](auto& s) { return s.set_subtitles(false); }));
  auto off = slide_preview(p.state(), p.id, 1);
  ASSERT_TRUE(off) << off.error().text();
  EXPECT_FALSE(off->timeline.subtitles.enabled);

  auto demo = slide_preview(p.state(), "demo", 1);
  ASSERT_TRUE(demo) << demo.error().text();
  EXPECT_TRUE(demo->timeline.subtitles.enabled);
  EXPECT_TRUE(demo->estimated);

  auto missing = slide_preview(p.state(), p.id, 9);
  ASSERT_FALSE(missing);
  expect_error(missing.error(), "E402", "error.ir.slide_not_found", "slide=9");

  // A second project, so the faulty directive does not disturb the first, which is used again for
  // the closing check.
  OpenDeck wrong({{false, std::string("Revenue grew. [bogus: 1]")}});
  auto invalid = slide_preview(wrong.state(), wrong.id, 1);
  ASSERT_FALSE(invalid);
  expect_error(invalid.error(), "E401", "error.ir.story_invalid", "未知指令 [bogus]");
  ASSERT_EQ(invalid.error().diagnostics.size(), 1u);
  EXPECT_EQ(invalid.error().diagnostics[0].code, "STORY003");

  // After the close, the id that worked a moment ago is answered like an unknown one.
  ASSERT_TRUE(project_commands::project_close(p.state(), p.id));
  auto closed = slide_preview(p.state(), p.id, 1);
  ASSERT_FALSE(closed);
  expect_error(closed.error(), "E402", "error.project.not_found", "project_id=" + p.id);
}

TEST(ExportCommands, ExitRaisesEveryFlag) {
  Shared shared;
  auto a = shared.exports.insert("a");
  auto b = shared.exports.insert("b");
  auto job = shared.project_jobs.start("c");
  ASSERT_TRUE(job.has_value());
  // Reaches exports and project jobs alike, two separate registries. It also closes the door
  // behind it: a job asked for afterwards is not started.
  jobs::stop_all(shared);
  EXPECT_TRUE(*a);
  EXPECT_TRUE(*b);
  EXPECT_TRUE(job->stopped());
  EXPECT_FALSE(shared.project_jobs.start("d").has_value()) << "no job starts once the exit has begun";
}

// The export and project rows of the fixture's state, its events going to `app`.
struct RowCalls {
  CommandRows rows;
  // The handle is set on the state before the rows are built, so events sent by way of the state
  // and by the export rows end up in the same recording.
  RowCalls(const OpenDeck& p, std::shared_ptr<RecordingHandle> app) {
    p.state().setup(app);
    rows = export_rows(p.state(), app, kSeams);
    for (CommandRow& row : project_rows(p.state())) rows.push_back(std::move(row));
  }
  Outcome call(const std::string& name, const tvrl_base::json::Json& args) const {
    // Finds the row by its name and runs its body, so argument reading and the outcome's shape are
    // tested along with the command.
    const auto row = std::find_if(rows.begin(), rows.end(), [&](const CommandRow& r) { return r.name == name; });
    EXPECT_NE(row, rows.end()) << name;
    return row->body(ArgReader(name, args));
  }
  // Asks what is running or has ended for a project, as a page does on loading. A failed call is
  // recorded and gives null.
  tvrl_base::json::Json work(const std::string& id) const {
    auto view = call("project_work", {{"project_id", id}});
    EXPECT_TRUE(view);
    return view ? *view : tvrl_base::json::Json();
  }
};

// Turns an outcome into JSON for comparing: null for a success, the error record for a failure,
// and a fixed text when the error is a bare message instead of a record.
tvrl_base::json::Json rejected(const Outcome& o) {
  if (o) return nullptr;
  const auto* e = std::get_if<AppError>(&o.error());
  return e ? error::to_json(*e) : tvrl_base::json::Json("not an error record");
}

// A handle whose export waits at the gate as it begins voicing.
std::shared_ptr<RecordingHandle> held_at_voicing(Gate& gate) {
  // The gate is captured by reference and has to outlive the handle, so the tests declare it
  // first.
  return std::make_shared<RecordingHandle>([&gate](std::string_view name, const tvrl_base::json::Json& payload) {
    if (name == "export:progress" && payload.value("step", "") == "voicing") gate.hold();
  });
}

// A page that loads while the export runs finds it with its last step and its cancel; what it
// ended with is kept (and told to every page) until a page says it has shown it.
TEST(ExportCommands, TheRowsExportIsFoundAsItStandsUntilAPageHasShownHowItEnded) {
  OpenDeck p({{}, {}});
  Gate gate;
  auto app = held_at_voicing(gate);
  const RowCalls rows(p, app);
  const std::string output = (p.tmp.path() / "out.mp4").string();
  const tvrl_base::json::Json args = {{"project_id", p.id}, {"output_path", output}};
  auto first = std::async(std::launch::async, [&] { return rows.call("export_render", args); });
  // From here the export stands inside its first voicing event until the release, so the calls
  // that follow all see the same moment.
  gate.wait_reached();

  tvrl_base::json::Json running = rows.work(p.id)["export"];
  EXPECT_EQ(running["running"], true);
  EXPECT_EQ(running["output"], output);
  // The step being told (held in its hook here) is the last one.
  EXPECT_EQ(running["progress"]["step"], "voicing");
  // The held event is already visible to others. Progress is therefore stored before it is told,
  // and without a lock that the waiting hook would keep closed.
  EXPECT_EQ(running["progress"]["done"], 1);
  EXPECT_EQ(running["progress"]["total"], 2);
  EXPECT_EQ(running["cancel"], nullptr);
  EXPECT_EQ(rejected(rows.call("export_render", args)),
            error::to_json(AppError::make("E507", "error.export.in_progress", p.id)));
  // Cancelling works while the export's thread is blocked. It leaves the export running, with the
  // cancel noted as asked, until that thread goes on and notices.
  auto cancelled = rows.call("export_cancel", {{"project_id", p.id}});
  ASSERT_TRUE(cancelled);
  EXPECT_EQ(*cancelled, true);
  EXPECT_EQ(rows.work(p.id)["export"]["cancel"], "asked");
  gate.release();
  auto answered = first.get();
  EXPECT_EQ(rejected(answered), error::to_json(AppError::make("E505", "error.export.cancelled")));

  const tvrl_base::json::Json ended = rows.work(p.id)["export"];
  EXPECT_EQ(ended["running"], false);
  // What is kept is the same error the caller of the export received, so a page that comes later
  // learns just as much.
  EXPECT_EQ(ended["error"], rejected(answered));
  // The start, the cancel and the end were told to every page, the last as it stands now.
  const auto told = app->payloads("project:work");
  ASSERT_EQ(told.size(), 3u);
  EXPECT_EQ(tvrl_base::json::Json::parse(told.back()), rows.work(p.id));
  // The run number names this one export. A page hands it back to say which outcome it has shown.
  const auto run = ended["run"].get<std::uint32_t>();
  ASSERT_TRUE(rows.call("project_work", {{"project_id", p.id}, {"seen_export", run}}));
  EXPECT_EQ(rows.work(p.id)["export"], nullptr);
  // A page's word that it has shown the outcome is told to every page, once.
  ASSERT_TRUE(rows.call("project_work", {{"project_id", p.id}, {"seen_export", run}}));
  ASSERT_EQ(app->payloads("project:work").size(), 4u);
  EXPECT_EQ(tvrl_base::json::Json::parse(app->payloads("project:work").back()), rows.work(p.id));

  // One that writes its video is kept with the answer, the project's view included.
  auto written = rows.call("export_render", args);
  ASSERT_TRUE(written);
  EXPECT_TRUE(written->contains("project"));
  const tvrl_base::json::Json done = rows.work(p.id)["export"];
  EXPECT_EQ(done["running"], false);
  EXPECT_EQ(done["result"], *written);
  // A later export gets a higher number, so a late word about the earlier one cannot be taken for
  // this one.
  EXPECT_GT(done["run"].get<std::uint32_t>(), run);
  EXPECT_EQ(tvrl_base::json::Json::parse(app->payloads("project:work").back()), rows.work(p.id));

  // No project that is open, nothing recorded.
  EXPECT_EQ(rejected(rows.call("export_render", {{"project_id", "nope"}, {"output_path", output}}))["code"], "E402");
  // Asking about an unknown project is no error: the id comes back with nothing running and
  // nothing kept.
  EXPECT_EQ(rows.work("nope"), (tvrl_base::json::Json{{"project_id", "nope"}, {"export", nullptr}, {"generation", nullptr}}));
}

// An import refused because the project's video is being exported never began: no run of it
// is recorded or told, so no page shows a generation that failed.
TEST(ExportCommands, AnImportRefusedDuringAnExportRecordsNoRun) {
  OpenDeck p({{}, {}});
  Gate gate;
  auto app = held_at_voicing(gate);
  const RowCalls rows(p, app);
  const tvrl_base::json::Json args = {{"project_id", p.id},
                                      {"output_path", (p.tmp.path() / "out.mp4").string()}};
  auto exporting = std::async(std::launch::async, [&] { return rows.call("export_render", args); });
  gate.wait_reached();
  // Counted while the export is held, so its own start is already included and its end cannot slip
  // in between the two counts.
  const std::size_t told = app->payloads("project:work").size();
  const Outcome refused = rows.call("project_import", {{"project_id", p.id}});
  const tvrl_base::json::Json generation = rows.work(p.id)["generation"];
  const std::size_t told_after = app->payloads("project:work").size();
  // Released before the fatal check: leaving the test with the gate closed would make the future's
  // destructor wait for an export that cannot end.
  gate.release();
  ASSERT_TRUE(exporting.get());
  EXPECT_EQ(rejected(refused), error::to_json(AppError::make("E702", "error.project.export_running", p.id)));
  // Null and not a failed generation. The refusal goes to the caller alone, and the events counted
  // before and after are the same.
  EXPECT_EQ(generation, nullptr);
  EXPECT_EQ(told_after, told);
}

// A page that knows only the project's folder (its address, its recent list) asks by the folder
// as the project's view names it: the work of the project open there, else no project. Nothing
// is opened, and another spelling of the folder names none.
TEST(ExportCommands, TheWorkIsFoundByTheFolderOfTheOpenProjectAlone) {
  OpenDeck p({{}, {}});
  Gate gate;
  auto app = held_at_voicing(gate);
  const RowCalls rows(p, app);
  // Taken from the project's own view, because that spelling is the one the lookup is compared
  // with.
  const std::string folder = p.with_store([](auto& s) { return project_commands::view_of(s); }).project_path;
  const tvrl_base::json::Json args = {{"project_id", p.id},
                                      {"output_path", (p.tmp.path() / "out.mp4").string()}};
  auto exporting = std::async(std::launch::async, [&] { return rows.call("export_render", args); });
  gate.wait_reached();
  // Asked while the export is held, checked once it has gone on.
  const Outcome found = rows.call("project_work", {{"project_path", folder}});
  const tvrl_base::json::Json by_id = rows.work(p.id);
  // A trailing slash, a file inside the project, the parent folder, a folder that is not there and
  // an empty path.
  const std::vector<std::string> others = {folder + "/", (p.root / "project.json").string(),
                                           p.tmp.path().string(), (p.tmp.path() / "other.tavpro").string(),
                                           std::string()};
  std::vector<Outcome> missed;
  for (const std::string& other : others)
    missed.push_back(rows.call("project_work", {{"project_path", other}}));
  // The id wins over the folder when both are given.
  const Outcome both = rows.call("project_work", {{"project_id", "nope"}, {"project_path", folder}});
  const Outcome neither = rows.call("project_work", tvrl_base::json::Json::object());
  gate.release();
  ASSERT_TRUE(exporting.get());

  ASSERT_TRUE(found);
  EXPECT_EQ((*found)["project_id"], p.id);
  EXPECT_EQ((*found)["export"]["running"], true);
  // Asked by folder or by id, the answer is the same, including the id that the page did not know.
  EXPECT_EQ(*found, by_id);
  const tvrl_base::json::Json none = {{"project_id", nullptr}, {"export", nullptr}, {"generation", nullptr}};
  for (std::size_t i = 0; i < others.size(); ++i) {
    ASSERT_TRUE(missed[i]) << others[i];
    EXPECT_EQ(*missed[i], none) << others[i];
  }
  EXPECT_EQ(p.shared->registry.size(), 1u) << "nothing else was opened";
  ASSERT_TRUE(both);
  EXPECT_EQ((*both)["project_id"], "nope");
  ASSERT_FALSE(neither);
  // With neither key, the message names the id as the missing one, and it is a bare string like
  // other argument errors.
  EXPECT_EQ(std::get<std::string>(neither.error()), "command project_work missing required key project_id");

  ASSERT_TRUE(rows.call("project_close", {{"project_id", p.id}}));
  // The folder still exists on disk, but no open project has it any more, so the answer is the
  // empty one and not an error.
  const Outcome closed = rows.call("project_work", {{"project_path", folder}});
  ASSERT_TRUE(closed);
  EXPECT_EQ(*closed, none);
}

// Closed while it exports: the export's end is neither kept nor told; the close is, once done.
TEST(ExportCommands, AnExportEndedByItsProjectsCloseLeavesNothingToJoin) {
  OpenDeck p({{}, {}});
  Gate gate;
  // What a page asking at the moment the close is told would find.
  std::optional<bool> open_when_told;
  std::size_t jobs_when_told = 0;
  auto app = std::make_shared<RecordingHandle>([&](std::string_view name, const tvrl_base::json::Json& payload) {
    // The hook does two things: it holds the export at its voicing step, and when the close is
    // told it notes what a page asking at that moment would find.
    if (name == "export:progress" && payload.value("step", "") == "voicing") gate.hold();
    if (name == "project:work" && payload.value("closed", false)) {
      open_when_told = p.shared->project_handle(p.id) != nullptr;
      jobs_when_told = p.shared->project_jobs.running(p.id);
    }
  });
  const RowCalls rows(p, app);
  const tvrl_base::json::Json args = {{"project_id", p.id}, {"output_path", (p.tmp.path() / "out.mp4").string()}};
  auto exporting = std::async(std::launch::async, [&] { return rows.call("export_render", args); });
  gate.wait_reached();
  ASSERT_EQ(app->payloads("project:work").size(), 1u);
  // On a thread of its own, because the close waits for the held export and would otherwise block
  // the test before it could open the gate.
  auto closing = std::async(std::launch::async, [&] { return rows.call("project_close", {{"project_id", p.id}}); });
  // The close waits for the event being sent; it is sent once released.
  while (p.shared->project_handle(p.id) && rows.work(p.id)["export"] != nullptr) std::this_thread::sleep_for(1ms);
  gate.release();
  ASSERT_TRUE(closing.get());
  // The close ended the export by cancelling it, and its own caller still hears so. Pages hear
  // nothing of that end.
  EXPECT_EQ(rejected(exporting.get())["code"], "E505");
  // The start, then the close: the project with no run, closed.
  const auto told = app->payloads("project:work");
  // An end told by the export itself would make this three.
  ASSERT_EQ(told.size(), 2u);
  EXPECT_EQ(tvrl_base::json::Json::parse(told.back()),
            (tvrl_base::json::Json{
                {"project_id", p.id}, {"export", nullptr}, {"generation", nullptr}, {"closed", true}}));
  EXPECT_EQ(open_when_told, false) << "told before the project left the registry";
  EXPECT_EQ(jobs_when_told, 0u) << "told before the export had stopped";
  EXPECT_EQ(rows.work(p.id)["export"], nullptr);
  // A close of a project that is not open tells nothing.
  EXPECT_FALSE(rows.call("project_close", {{"project_id", p.id}}));
  EXPECT_EQ(app->payloads("project:work").size(), 2u);
}

// This process's resident bytes.
std::uint64_t resident_bytes() {
  std::ifstream statm("/proc/self/statm");
  std::uint64_t size = 0, resident = 0;
  statm >> size >> resident;
  return resident * static_cast<std::uint64_t>(::sysconf(_SC_PAGESIZE));
}

// An export's threads leave what they freed in the allocator's arenas: here the
// render frees every other block of 64 MiB, holes the allocator keeps on its own,
// and the export's end hands them back whatever the outcome.
TEST(ExportCommands, WhatTheExportFreedGoesBackToTheSystemOnceItEnds) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "the sanitizer's allocator keeps freed memory on terms of its own";
#endif
  constexpr std::size_t kBlocks = 2048;
  // 2048 blocks of 32 KiB are 64 MiB, of which every second one, 32 MiB in all, is freed.
  constexpr std::size_t kBlock = 32 * 1024;  // below the allocator's threshold for a mapping of its own
  // Half of the 32 MiB freed has to come back, which leaves room for memory that the rest of the
  // export takes or keeps.
  constexpr std::uint64_t kBack = 16ull << 20;
  for (const bool renders : {true, false}) {
    SCOPED_TRACE(renders ? "the video written" : "the render failed");
    OpenDeck p({OpenSlide{}});
    std::vector<void*> kept;
    // Resident bytes just after the blocks were freed, while the holes still count as memory of
    // the process.
    std::uint64_t freed_at = 0;
    const export_::Renderer freeing =
        [&](const auto& job, const fs::path& output, const auto& work, const auto& chrome, const auto& ffmpeg,
            const tvrl_renderd::pipeline::Progress& progress,
            const auto& cancel) -> tvrl_base::Result<RenderSummary, RenderError> {
      std::vector<void*> freed;
      for (std::size_t i = 0; i < kBlocks; ++i) {
        void* b = std::malloc(kBlock);
        // Writing to the block makes its pages resident. Untouched memory would not show up in the
        // measurement.
        std::memset(b, 1, kBlock);
        (i % 2 == 0 ? freed : kept).push_back(b);
      }
      for (void* b : freed) std::free(b);
      freed_at = resident_bytes();
      if (!renders) return tvrl_base::err(RenderError::io(output, std::make_error_code(std::errc::io_error)));
      return kFakeRender(job, output, work, chrome, ffmpeg, progress, cancel);
    };
    auto app = std::make_shared<RecordingHandle>();
    p.state().setup(app);
    const CommandRows rows = export_rows(p.state(), app, ExportSeams{found, freeing});
    const auto row =
        std::find_if(rows.begin(), rows.end(), [](const CommandRow& r) { return r.name == "export_render"; });
    ASSERT_NE(row, rows.end());
    const auto answered = row->body(ArgReader(
        "export_render", {{"project_id", p.id}, {"output_path", (p.tmp.path() / "out.mp4").string()}}));
    EXPECT_EQ(answered.ok(), renders);
    // Half of the blocks are still held, which also confirms that the renderer ran to this point.
    EXPECT_EQ(kept.size(), kBlocks / 2);
    EXPECT_LT(resident_bytes() + kBack, freed_at);
    // Freed after the measurement, since these blocks are what keeps the holes apart; without
    // them, the allocator could give memory back on its own.
    for (void* b : kept) std::free(b);
  }
}

// A re-import while the project's video is being exported is refused in words: it can follow the export.
TEST(ExportCommands, AnImportDuringAnExportSaysAnExportRuns) {
  OpenDeck p({OpenSlide{}});
  // Put in a later phase on purpose: it is what makes the second import below fail for a different
  // reason than the first.
  ASSERT_TRUE(p.with_store([](auto& s) {
    s.meta().state = tvrl_project::state::ProjectState::TimelineReady;
    return s.write_meta();
  }));
  // A converter and a fonts folder at hand, no models folder: nothing is downloaded or converted.
  tavrel::sidecars::Host host = tavrel::sidecars::Host::system();
  host.env = [&](const std::string& name) -> std::optional<std::string> {
    if (name == "TVRL_SOFFICE") return "/bin/true";
    if (name == "TVRL_FONTS_DIR") return p.tmp.path().string();
    return std::nullopt;
  };
  // An entry in the registry is enough to stand for a running export; nothing is rendered here.
  auto flag = p.shared->exports.insert(p.id);
  auto refused = project_commands::project_import(p.state(), p.id, host);
  ASSERT_FALSE(refused);
  expect_error(refused.error(), "E702", "error.project.export_running", p.id);
  // The refusal came before anything was changed, so the project is still in the phase it was in.
  EXPECT_EQ(p.with_store([](auto& s) { return s.meta().state; }), tvrl_project::state::ProjectState::TimelineReady);
  p.shared->exports.remove(p.id, flag);
  // The same call once the entry is gone. It is refused for the project's phase now, so the export
  // was the first thing that had been checked.
  auto after = project_commands::project_import(p.state(), p.id, host);
  ASSERT_FALSE(after);
  EXPECT_EQ(after.error().message_key, "error.project.state") << "the phase decides once no export runs";
}

}  // namespace
}  // namespace tavrel::commands
