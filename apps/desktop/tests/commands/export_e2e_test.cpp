// A project imported from a generated deck with the real office converter and
// PDFium, narrated by the speech fixture models and rendered to an MP4 with
// Chromium and ffmpeg; a second export of the unchanged project reuses
// everything.
#include <gtest/gtest.h>
#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <vector>

#include "tvrl_base/fs.hpp"
#include "tvrl_ir/project.hpp"
#include "tvrl_project/layout.hpp"
#include "tvrl_renderd/capture.hpp"
#include "tvrl_renderd/leftovers.hpp"

#include "commands/edit_commands.hpp"
#include "commands/project_commands.hpp"
#include "jobs/export.hpp"
#include "render_decks.hpp"
#include "support/e2e.hpp"
#include "support/recording_handle.hpp"
#include "support/render_steps.hpp"
#include "support/voice_fixture.hpp"

namespace tavrel::export_ {
namespace {

namespace fs = std::filesystem;
using tavrel::testing::RecordingHandle;

// Builds one slide's section of a story: a front matter block between "---" lines, then the body.
// section(2, "Hi.") gives slide 2, title "Slide 2", voice style warm, language en and the body
// "Hi.". The blank line at the end lets sections be joined with a plain +.
std::string section(std::uint32_t slide, const std::string& body) {
  return "---\nslide: " + std::to_string(slide) + "\ntitle: Slide " + std::to_string(slide) +
         "\nvoice_style: warm\nlang: en\n---\n" + body + "\n\n";
}

// Holds a file's bytes together with its modification time, so that the comparison also notices a
// file that was written again with the same content.
struct StoredFile {
  std::string bytes;
  fs::file_time_type mtime;
  bool operator==(const StoredFile&) const = default;
};

// A file that can't be read is recorded as a test failure and compared as empty bytes. A file that
// does not exist makes last_write_time throw, which ends the test there.
StoredFile stored(const fs::path& p) {
  auto bytes = tvrl_base::read_file(p);
  EXPECT_TRUE(bytes) << p;
  return {bytes ? *bytes : std::string(), fs::last_write_time(p)};
}

// Declared after a test's temporary folder: waits, when dropped, for the frame
// folders the exports delete in the background, so that the folder goes whole.
struct BackgroundRemovals {
  // Removals that have not finished after 120 seconds fail the test. It has to be an EXPECT,
  // because the ASSERT macros return from the function and can't be used in a destructor.
  ~BackgroundRemovals() { EXPECT_TRUE(tvrl_renderd::pipeline::wait_for_removals(std::chrono::seconds(120))); }
};

TEST(ExportEndToEnd, TwoSlidesToAnMp4AndAgainWithoutWork) {
  // A missing program fails the test at once instead of skipping it, so a machine without the
  // tools can't pass unnoticed.
  ASSERT_TRUE(fs::is_regular_file("/usr/bin/chromium") && fs::is_regular_file("/usr/bin/ffmpeg"))
      << "Chromium or ffmpeg is missing: run scripts/install-deps";
  tavrel::synthesize::testing::SpeechEnv speech;
  auto tmp = tvrl_base::TempDir::create("tvrl-export-e2e-");
  ASSERT_TRUE(tmp);
  const BackgroundRemovals removals;
  const fs::path dir = tmp->path();
  // The user's data folder, where the export keeps what it measured for the next run.
  tavrel::sidecars::testing::ScopedEnv data("XDG_DATA_HOME", (dir / "data").string());
  forget_paces();

  const std::string made = render_decks::make_pptx(
      dir, {{"Review", render_decks::fodp(25.4, 14.2875,
                                          {{"Quarterly results", "Revenue grew in every region"},
                                           {"Costs and margins", "Costs fell while margins rose"}})}});
  // make_pptx answers with a text that is empty on success, so a failure prints its reason here.
  ASSERT_EQ(made, "");
  auto store = tvrl_project::store::ProjectStore::create(dir / "Review.pptx", dir / "out");
  ASSERT_TRUE(store) << store.error().display();
  ASSERT_TRUE(store->transition(tvrl_project::state::ProjectState::Importing));
  auto stage1 =
      store->import_stage1(render_decks::soffice(), tavrel::testing::pdfium_library(), std::nullopt);
  ASSERT_TRUE(stage1) << stage1.error().display();
  // The loops below name slides 1 and 2 outright, so the import has to give exactly these two
  // pages.
  ASSERT_EQ(stage1->pages, 2u);

  auto geometry = store->binder_geometry();
  ASSERT_TRUE(geometry) << geometry.error().display();
  ASSERT_EQ(geometry->size(), 2u);
  // The next line calls back(), which is undefined on an empty vector, so an import without
  // elements has to stop the test here.
  ASSERT_FALSE((*geometry)[0].elements.empty());
  // The focus target is taken from the imported geometry rather than written out, so the story
  // names an element that is really on slide 1, whatever ids the import hands out.
  const std::string focus = (*geometry)[0].elements.back().id;
  const std::string story = section(1, "[focus: " + focus + "] Revenue grew in every region this quarter.") +
                            section(2, "[transition: fade_cross 600ms] Costs fell while margins rose.");
  // The document is built in memory from the story text; the store supplies the project id and the
  // geometry.
  const ir::Project doc(store->meta().project_id, "Review", story, *geometry, {}, "data_focus_v1");

  std::vector<ir::SynthesisInput> inputs;
  for (std::uint32_t slide : {1u, 2u}) {
    auto in = doc.synthesis_input(slide);
    ASSERT_TRUE(in) << in.error().text();
    inputs.push_back(std::move(*in));
  }
  ASSERT_FALSE(inputs[0].plan.actions.empty()) << "the focus directive gives slide 1 an action";
  EXPECT_EQ(inputs[1].plan.transition.effect, tvrl_binder::model::TransitionEffect::FadeCross);
  // The fade belongs to slide 2 but also reaches into the end of slide 1: half of its 600 ms, so
  // 300 ms, is told to slide 1's input.
  EXPECT_EQ(inputs[0].next_transition_half_ms, 300u);

  const fs::path output = dir / "videos" / "review.mp4";
  const tvrl_project::layout::Layout layout(store->root());
  // Runs both halves of an export on the same store, inputs and output path, so that two calls
  // differ in nothing but what the first left on disk. A lambda that returns a value can't use
  // ASSERT, so a failure is recorded and an empty result returned, which the caller's checks then
  // compare. The text after << is evaluated on failure alone, so error() is not asked of a
  // success.
  auto export_once = [&](RecordingHandle& app) -> ExportResult {
    auto prepared = prepare_project(app, *store, inputs, Lang::En, output, "data_focus_v1", {});
    EXPECT_TRUE(prepared) << prepared.error().text();
    if (!prepared) return {};
    auto result = run_prepared(app, std::move(*prepared), {});
    EXPECT_TRUE(result) << result.error().text();
    return result ? *result : ExportResult{};
  };

  RecordingHandle first_app;
  const ExportResult first = export_once(first_app);
  // What it measured is kept for the first export of the next run: the join's pace at least (the
  // capture's and the encoders' need half a second of their steps, which a short export may not take).
  const auto kept = tvrl_renderd::progress::read_paces(dir / "data" / "Tavrel" / "renders" / "paces.json");
  // The data folder lies in this test's new temporary folder, so values found there were written
  // by the export above and not by an earlier run.
  EXPECT_TRUE(kept.join_ms && kept.join_mb_ms);
  // The expected length comes from the timelines the export wrote, not from a fixed number, since
  // it follows the spoken audio. Timelines of 100 and 80 frames would ask for 180 in the probed
  // video, in first.frames and in captured plus reused.
  std::uint64_t frames = 0;
  for (std::uint32_t slide : {1u, 2u}) {
    auto timeline = tvrl_base::read_file(layout.slide_timeline(Lang::En, slide));
    ASSERT_TRUE(timeline);
    frames += nlohmann::json::parse(*timeline).at("duration_frames").get<std::uint64_t>();
  }
  const auto video = tavrel::testing::probe_video(output);
  EXPECT_EQ(video.codecs, (std::vector<std::string>{"h264", "aac"}));
  EXPECT_EQ(video.frames, frames);
  EXPECT_EQ(first.output, output.string());
  EXPECT_EQ(first.frames, frames);
  // A frame is either captured now or reused, so the two counts have to add up to the whole video
  // without gap or overlap.
  EXPECT_EQ(first.captured + first.reused, frames);
  EXPECT_GE(first.workers, 1u);
  EXPECT_TRUE(first.credits.empty());
  // The eleven characters {"output":" are the start of the JSON, which pins output as the first
  // key while leaving the path itself out.
  EXPECT_EQ(tvrl_base::json::compact(to_json(first)).substr(0, 11), R"({"output":")");

  // voicing 1/2, 2/2, rendering 0/0, each render step with its count, done 2/2.
  std::vector<nlohmann::json> events;
  for (const auto& [name, payload] : first_app.events()) {
    EXPECT_EQ(name, "export:progress");
    // Written out and parsed again into a plain nlohmann::json, which sorts its keys, so the dumps
    // compared below don't depend on the order in which the payload was filled.
    events.push_back(nlohmann::json::parse(tvrl_base::json::compact(payload)));
  }
  // Two voicing events, one rendering event without a step, at least one render step and the final
  // one make five. The check also keeps the indexes used below in range.
  ASSERT_GE(events.size(), 5u);
  const std::string id = store->meta().project_id;
  // Compares one event as a whole, so an unexpected extra field fails too. An empty step stands
  // for an event that has neither a step nor times. With a step, the fields that depend on the
  // machine's speed are taken out of a copy first; elapsed_ms must be an unsigned number, while
  // the other two may be absent, since erasing a missing key does nothing.
  auto expect_event = [&](std::size_t i, std::uint64_t done, std::uint64_t total, const char* stage,
                          const char* step) {
    SCOPED_TRACE(i);
    nlohmann::json e = events[i];
    if (*step != '\0') {
      EXPECT_TRUE(e["elapsed_ms"].is_number_unsigned());
      e.erase("elapsed_ms");
      e.erase("remaining_ms");
      e.erase("overall");
    }
    nlohmann::json want = {{"project_id", id}, {"done", done}, {"total", total}, {"stage", stage}};
    if (*step != '\0') want["step"] = step;
    EXPECT_EQ(e.dump(), want.dump());
  };
  expect_event(0, 1, 2, "synthesizing", "voicing");
  expect_event(1, 2, 2, "synthesizing", "voicing");
  expect_event(2, 0, 0, "rendering", "");
  // Each step of the render in order, its count moving up to its total.
  tavrel::testing::expect_render_steps(events, 3, frames);
  // The last event counts slides again, 2 of 2, and not the frames that the render steps count.
  expect_event(events.size() - 1, 2, 2, "done", "");

  // Unchanged project: nothing voiced again, nothing captured.
  std::vector<StoredFile> before;
  // Audio and timeline are stored slide by slide, in the same order as in the loop after the
  // second export, because the two vectors are compared position by position.
  for (std::uint32_t slide : {1u, 2u}) {
    before.push_back(stored(layout.slide_audio(Lang::En, slide)));
    before.push_back(stored(layout.slide_timeline(Lang::En, slide)));
  }
  RecordingHandle second_app;
  const ExportResult second = export_once(second_app);
  std::vector<StoredFile> after;
  for (std::uint32_t slide : {1u, 2u}) {
    after.push_back(stored(layout.slide_audio(Lang::En, slide)));
    after.push_back(stored(layout.slide_timeline(Lang::En, slide)));
  }
  EXPECT_TRUE(before == after);
  // The result still reports the full length although nothing was captured, and the file at the
  // output path is probed again to have it.
  EXPECT_EQ(second.frames, frames);
  EXPECT_EQ(second.captured, 0u);
  EXPECT_EQ(second.workers, 0u);
  EXPECT_EQ(tavrel::testing::probe_video(output).frames, frames);
}

// Only an export that expects to capture starts its first browser ahead of
// the voicing: the first one and one after an edit do, and an unchanged one
// starts no browser at all.
TEST(ExportEndToEnd, AnUnchangedExportStartsNoBrowser) {
  ASSERT_TRUE(fs::is_regular_file("/usr/bin/chromium") && fs::is_regular_file("/usr/bin/ffmpeg"))
      << "Chromium or ffmpeg is missing: run scripts/install-deps";
  tavrel::synthesize::testing::SpeechEnv speech;
  auto tmp = tvrl_base::TempDir::create("tvrl-export-ahead-");
  ASSERT_TRUE(tmp);
  const BackgroundRemovals removals;
  const fs::path dir = tmp->path();
  const std::string made = render_decks::make_pptx(
      dir, {{"Brief", render_decks::fodp(25.4, 14.2875,
                                         {{"Quarterly results", "Revenue grew in every region"},
                                          {"Costs and margins", "Costs fell while margins rose"}})}});
  ASSERT_EQ(made, "");
  auto store = tvrl_project::store::ProjectStore::create(dir / "Brief.pptx", dir / "out");
  ASSERT_TRUE(store) << store.error().display();
  ASSERT_TRUE(store->transition(tvrl_project::state::ProjectState::Importing));
  auto stage1 =
      store->import_stage1(render_decks::soffice(), tavrel::testing::pdfium_library(), std::nullopt);
  ASSERT_TRUE(stage1) << stage1.error().display();
  // Language, metadata and story are written before the store is moved into register_project.
  // After that the local store must not be used, and the project is reached by its id.
  store->meta().settings.lang = Lang::En;
  ASSERT_TRUE(store->write_meta());
  ASSERT_TRUE(store->write_story(Lang::En, section(1, "Revenue grew in every region this quarter.") +
                                               section(2, "Costs fell while margins rose.")));
  const commands::AppState state(commands::AppState::with_demo().shared());
  auto view = commands::project_commands::register_project(state, std::move(*store));
  ASSERT_TRUE(view) << view.error().text();
  const std::string id = view->project_id;

  // Atomic, so the count stays right if the export calls the seam from another thread.
  std::atomic<unsigned> ahead{0};
  commands::ExportSeams seams;
  // Counts the call and then starts the real browser, so the export behaves as it does without the
  // seam.
  seams.start_browser = [&ahead](const fs::path& chrome) {
    ++ahead;
    return tvrl_renderd::pipeline::early_chrome_browser(chrome);
  };
  const std::string output = (dir / "videos" / "brief.mp4").string();
  const auto export_once = [&]() -> ExportResult {
    RecordingHandle app;
    auto result = commands::export_render(app, state, id, output, std::nullopt, seams);
    EXPECT_TRUE(result) << result.error().text();
    return result ? *result : ExportResult{};
  };
  const ExportResult first = export_once();
  EXPECT_EQ(ahead.load(), 1u);
  EXPECT_GE(first.workers, 1u);
  EXPECT_GT(first.captured, 0u);

  const ExportResult unchanged = export_once();
  // The counter runs on through the whole test, so a value that is still 1 means this export added
  // none.
  EXPECT_EQ(ahead.load(), 1u) << "the unchanged export started a browser ahead";
  EXPECT_EQ(unchanged.workers, 0u);
  EXPECT_EQ(unchanged.captured, 0u);
  EXPECT_EQ(unchanged.frames, first.frames);

  // Changes the text of slide 2 alone, so slide 1's frames can be kept while the export has
  // something new to capture.
  ASSERT_TRUE(commands::ir_update_story(state, id, 2, "Costs fell again while margins rose.", std::nullopt));
  const ExportResult edit = export_once();
  EXPECT_EQ(ahead.load(), 2u);
  EXPECT_GE(edit.workers, 1u);
  EXPECT_GT(edit.captured, 0u);
  // Together with the check above this puts the count strictly between nothing and everything: if
  // the first export captured 200 frames, this one must capture 1 to 199.
  EXPECT_LT(edit.captured, first.captured) << "the first slide's piece is kept";
}

}  // namespace
}  // namespace tavrel::export_
