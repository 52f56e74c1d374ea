/*
 * Tests a video export in its two halves: prepare_project voices the slides, stores their audio
 * and timelines and writes render_job.json, and run_prepared takes the PreparedExport it returns,
 * looks up the helpers and hands the job to a renderer. Speech comes from fixture models, while
 * the renderers are functions made here that report progress or return a chosen error in place of
 * Chromium and ffmpeg. A RecordingHandle collects the events both halves send. The model slot is
 * shared by the whole process and an engine may still be closing after prepare_project returns, so
 * checks on the slot wait for that close first.
 */
#include "jobs/export.hpp"

#include <gtest/gtest.h>
#include <sys/mount.h>

#include <atomic>
#include <cerrno>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "tvrl_base/fs.hpp"
#include "tvrl_base/hash.hpp"
#include "tvrl_host/model_slot.hpp"
#include "tvrl_project/layout.hpp"
#include "tvrl_renderd/export_record.hpp"
#include "tvrl_voicevox/whitelist.hpp"
#include "tvrl_voicing/synthesize.hpp"

#include "shell/about.hpp"
#include "support/llama_standin.hpp"
#include "support/private_mounts.hpp"
#include "support/recording_handle.hpp"
#include "support/voice_fixture.hpp"

namespace tavrel::export_ {
namespace {

namespace fs = std::filesystem;
using tavrel::synthesize::testing::slide_input;
using tavrel::synthesize::testing::SpeechEnv;
using tavrel::synthesize::testing::TempProject;
using tavrel::testing::RecordingHandle;
using tvrl_base::json::compact;
using tvrl_renderd::error::RenderError;
using tvrl_renderd::pipeline::Progress;
using tvrl_renderd::pipeline::RenderSummary;

// Registered while static objects are initialised, so it is in place before the tests run.
// Googletest takes ownership of the object, so nothing here may delete it.
[[maybe_unused]] ::testing::Environment* const kPrivateMounts =
    ::testing::AddGlobalTestEnvironment(new tvrl_renderd::testing::PrivateMounts);

constexpr const char* kEnglish = "Quarterly revenue grew steadily across every region.";
constexpr const char* kJapanese = "今期の売上は着実に増加しました。";

// Numbers the slides from 1 and gives all of them the same sentence; tests that need a changed
// slide replace one entry.
std::vector<ir::SynthesisInput> english_inputs(std::uint32_t count) {
  std::vector<ir::SynthesisInput> out;
  for (std::uint32_t s = 1; s <= count; ++s) out.push_back(slide_input(Lang::En, s, kEnglish));
  return out;
}

// Both helpers found at made-up paths.
std::optional<fs::path> found(tavrel::sidecars::Helper helper) {
  // The names come out as Chrome and Ffmpeg, and fake_render checks for exactly these paths.
  // Nothing has to exist there, as no renderer in these tests starts them.
  return fs::path("/helpers") / tavrel::sidecars::debug_name(helper);
}

// A render that reports half the frames, then all, and writes nothing.
Renderer fake_render(RenderSummary summary) {
  // The summary is captured by value because the returned function outlives this call. It also
  // checks that the two helper paths arrive in the right order, which their shared type would not
  // reveal.
  return
      [summary](const tvrl_renderd::model::RenderJob&, const fs::path&, const fs::path&,
                const fs::path& chrome, const fs::path& ffmpeg, const Progress& progress,
                const tvrl_renderd::pipeline::CancelCheck&) -> tvrl_base::Result<RenderSummary, RenderError> {
        EXPECT_EQ(chrome, "/helpers/Chrome");
        EXPECT_EQ(ffmpeg, "/helpers/Ffmpeg");
        // Whole-number division: 90 frames are reported as 45 of 90 and then 90 of 90.
        progress(summary.frames / 2, summary.frames);
        progress(summary.frames, summary.frames);
        return summary;
      };
}

// Returns the same error on each call and reports no progress, so what a test sees afterwards
// comes from run_prepared's handling of that error.
Renderer failing_render(RenderError e) {
  return [e](const auto&, const auto&, const auto&, const auto&, const auto&, const Progress&,
             const tvrl_renderd::pipeline::CancelCheck&) -> tvrl_base::Result<RenderSummary, RenderError> {
    return tvrl_base::err(e);
  };
}

// Whether the model slot is free once the sessions handed to the closer have closed.
bool slot_free_once_closed() {
  // The wait comes first, because a session still closing holds the slot. The guard taken with a
  // zero timeout is a temporary and is let go at once, so asking leaves the slot free.
  return tavrel::synthesize::wait_for_closing(std::chrono::minutes(2)) &&
         tavrel::translate::model_guard_within(std::chrono::milliseconds(0)).has_value();
}

// A slide counts as stored only when both its audio and its timeline exist; one of them alone does
// not make it voiced.
bool stored(const TempProject& p, Lang lang, std::uint32_t slide) {
  const tvrl_project::layout::Layout layout(p.root());
  return fs::exists(layout.slide_audio(lang, slide)) && fs::exists(layout.slide_timeline(lang, slide));
}

// Compares code, key and detail, and wants no diagnostics. The params are not looked at, so tests
// that expect a named folder check them separately.
void expect_error(const AppError& e, const AppError& expected) {
  EXPECT_EQ(e.code, expected.code);
  EXPECT_EQ(e.message_key, expected.message_key);
  EXPECT_EQ(e.detail, expected.detail);
  EXPECT_TRUE(e.diagnostics.empty());
}

// The step decides the shape of a progress event: with an empty step, the step, times and overall
// share are all left out. With a step set, an unknown remaining time is written as null and not
// dropped, so readers can tell "not known yet" from "not measured".
TEST(ExportRecords, JsonKeysInOrder) {
  EXPECT_EQ(compact(to_json(ExportProgress{"p-1", 0, 0, "rendering", "", 0, std::nullopt})),
            R"({"project_id":"p-1","done":0,"total":0,"stage":"rendering"})");
  EXPECT_EQ(
      compact(to_json(ExportProgress{"p-1", 2, 3, "synthesizing", "voicing", 1500, 750, 0.5})),
      R"({"project_id":"p-1","done":2,"total":3,"stage":"synthesizing","step":"voicing","elapsed_ms":1500,)"
      R"("remaining_ms":750,"overall":0.5})");
  EXPECT_EQ(
      compact(to_json(ExportProgress{"p-1", 5, 90, "rendering", "capturing", 20, std::nullopt, 0.25})),
      R"({"project_id":"p-1","done":5,"total":90,"stage":"rendering","step":"capturing","elapsed_ms":20,)"
      R"("remaining_ms":null,"overall":0.25})");
  EXPECT_EQ(compact(to_json(ExportResult{"/v/out.mp4", 90, 60, 30, 2, {"VOICEVOX:a", "VOICEVOX:b"}})),
            R"({"output":"/v/out.mp4","frames":90,"captured":60,"reused":30,"workers":2,)"
            R"("credits":["VOICEVOX:a","VOICEVOX:b"]})");
  EXPECT_EQ(compact(to_json(ExportResult{})),
            R"({"output":"","frames":0,"captured":0,"reused":0,"workers":0,"credits":[]})");
  // Only the text reaches the detail; the error number 13 beside it does not appear.
  expect_error(io_error({"write /x: Permission denied", 13}),
               AppError::make("E701", "error.project.io", "write /x: Permission denied"));
}

TEST(Export, OneSlideSendsEachStageInOrder) {
  SpeechEnv env;
  TempProject project(tavrel::synthesize::testing::plain_slides(1));
  const std::string id = project.store().meta().project_id;
  RecordingHandle app;
  // The videos folder does not exist yet. Preparing must create it, which is checked below before
  // any rendering.
  const fs::path output = project.root().parent_path() / "videos" / "talk.mp4";

  auto prepared =
      prepare_project(app, project.store(), english_inputs(1), Lang::En, output, "data_focus_v1", {});
  ASSERT_TRUE(prepared) << prepared.error().text();
  EXPECT_TRUE(fs::is_directory(output.parent_path()));
  EXPECT_EQ(prepared->output, output);
  EXPECT_EQ(prepared->work, project.root() / "cache" / "render_frames");
  EXPECT_EQ(prepared->project_id, id);
  EXPECT_EQ(prepared->voices, (std::vector<std::string>{"af_heart"}));
  EXPECT_EQ(prepared->slide_count, 1u);
  EXPECT_TRUE(slot_free_once_closed());  // the session let go of the slot

  // The resumed count and the frame hash are set as well, though ExportResult has no place for
  // them. The five other values must each reach their own field, and the credits stay empty
  // because af_heart is no VOICEVOX voice.
  RenderSummary summary;
  summary.frames = 90;
  summary.captured = 60;
  summary.reused = 30;
  summary.resumed = 5;
  summary.workers = 2;
  summary.frame_hash = "abc";
  summary.output = output.string();
  auto result = run_prepared(app, std::move(*prepared), {}, found, fake_render(summary));
  ASSERT_TRUE(result) << result.error().text();
  EXPECT_EQ(*result, (ExportResult{output.string(), 90, 60, 30, 2, {}}));

  const std::string head = R"({"project_id":")" + id + R"(",)";
  // The times vary: each voicing event is compared without them.
  std::vector<std::string> payloads = app.payloads("export:progress");
  ASSERT_FALSE(payloads.empty());
  auto voicing = tvrl_base::json::parse(payloads.front());
  ASSERT_TRUE(voicing);
  EXPECT_TRUE(voicing->value["elapsed_ms"].is_number_unsigned());
  // The render to come is still unmeasured: no time left is told, and its share lies ahead.
  EXPECT_TRUE(voicing->value["remaining_ms"].is_null());
  // All slides are voiced at this point, yet the share must stay below 1 because the render still
  // lies ahead.
  EXPECT_GT(voicing->value["overall"].get<double>(), 0.0);
  EXPECT_LT(voicing->value["overall"].get<double>(), 1.0);
  // With the varying fields taken out, the rest of the event can be compared as exact text, its
  // key order included.
  voicing->value.erase("elapsed_ms");
  voicing->value.erase("remaining_ms");
  voicing->value.erase("overall");
  payloads.front() = compact(voicing->value);
  EXPECT_EQ(payloads, (std::vector<std::string>{
                          head + R"("done":1,"total":1,"stage":"synthesizing","step":"voicing"})",
                          head + R"("done":0,"total":0,"stage":"rendering"})",
                          head + R"("done":45,"total":90,"stage":"rendering"})",
                          head + R"("done":90,"total":90,"stage":"rendering"})",
                          head + R"("done":1,"total":1,"stage":"done"})",
                      }));
  // Counts events of every name, so an event sent under another name than export:progress would
  // show here.
  EXPECT_EQ(app.events().size(), 5u);
}

TEST(Export, JobFileOfAJapaneseSlideSeven) {
  SpeechEnv env;
  TempProject project(tavrel::synthesize::testing::plain_slides(1));
  // The project asks for 60 frames a second, but the job below is expected to say 30: this setting
  // does not reach it. The subtitles switch, set next, does.
  project.store().meta().settings.fps = 60;
  ASSERT_TRUE(project.store().set_subtitles(false));
  RecordingHandle app;
  const fs::path output = project.root() / "out.mp4";

  auto prepared = prepare_project(app, project.store(), {slide_input(Lang::Ja, 7, kJapanese)}, Lang::Ja,
                                  output, "corporate_clean_v1", {});
  ASSERT_TRUE(prepared) << prepared.error().text();
  EXPECT_TRUE(stored(project, Lang::Ja, 7));

  const std::string root = project.root().string();
  const std::string expected =
      "{\n"
      "  \"schema_version\": \"1.0\",\n"
      "  \"root\": \"" +
      root +
      "\",\n"
      "  \"fps\": 30,\n"
      "  \"subtitles\": false,\n"
      "  \"template\": \"corporate_clean_v1\",\n"
      "  \"lang\": \"ja\",\n"
      "  \"slides\": [\n"
      "    {\n"
      "      \"slide\": 7,\n"
      "      \"png\": \"source/slides_png/slide_007.png\",\n"
      "      \"timeline\": \"cache/timeline/ja/slide_007.json\",\n"
      "      \"audio\": \"cache/audio/ja/slide_007.wav\",\n"
      "      \"actions\": []\n"
      "    }\n"
      "  ]\n"
      "}";
  // The file is compared byte for byte, indentation and the missing final newline included. The
  // next checks tie the same text to to_pretty() and load it back, so writing, printing and
  // reading must agree on one form.
  auto text = tvrl_base::read_file(project.root() / "cache" / "render_job.json");
  ASSERT_TRUE(text);
  EXPECT_EQ(*text, expected);
  EXPECT_EQ(tvrl_renderd::model::to_pretty(prepared->job), expected);
  auto loaded = tvrl_renderd::model::RenderJob::load(project.root() / "cache" / "render_job.json");
  ASSERT_TRUE(loaded) << loaded.error().display();
  EXPECT_EQ(*loaded, prepared->job);

  // The VOICEVOX voice used names its character's credit line.
  ASSERT_EQ(prepared->voices.size(), 1u);
  EXPECT_EQ(prepared->voices[0].substr(0, prepared->voices[0].find(':')), "玄野武宏");
  RenderSummary summary;
  summary.frames = 2;
  // Two frames make fake_render report 1 of 2 and then 2 of 2. Only the voice names matter here,
  // as the credit is worked out from the part before the colon.
  auto result = run_prepared(app, std::move(*prepared), {}, found, fake_render(summary));
  ASSERT_TRUE(result) << result.error().text();
  EXPECT_EQ(result->credits, (std::vector<std::string>{"VOICEVOX:玄野武宏"}));
}

// Slide numbers are padded to three digits, as in slide_007, but must not be cut to three. Number
// 1000 needs a fourth digit, and the job's three paths and the stored files have to agree on it.
TEST(Export, SlideNumbersAreWrittenWithAllTheirDigits) {
  SpeechEnv env;
  TempProject project(tavrel::synthesize::testing::plain_slides(1));
  RecordingHandle app;
  auto prepared = prepare_project(app, project.store(), {slide_input(Lang::En, 1000, kEnglish)}, Lang::En,
                                  project.root() / "out.mp4", "data_focus_v1", {});
  ASSERT_TRUE(prepared) << prepared.error().text();
  ASSERT_EQ(prepared->job.slides.size(), 1u);
  const auto& slide = prepared->job.slides[0];
  const std::string stem = tvrl_project::layout::slide_stem(1000);
  EXPECT_EQ(stem, "slide_1000");
  EXPECT_EQ(slide.png, "source/slides_png/" + stem + ".png");
  EXPECT_EQ(slide.timeline, "cache/timeline/en/" + stem + ".json");
  EXPECT_EQ(slide.audio, "cache/audio/en/" + stem + ".wav");
  EXPECT_TRUE(stored(project, Lang::En, 1000));
  // This project leaves the subtitles setting alone, so the value shows the default.
  EXPECT_TRUE(prepared->job.subtitles);
}

// Slide 2's plan highlights in a colour the renderer refuses.
std::vector<ir::SynthesisInput> bad_colour_on_slide_two() {
  // Only the second input is spoiled. Slide 1 can therefore be voiced and stored before the colour
  // is refused, which the table of failures relies on.
  auto inputs = english_inputs(2);
  tvrl_binder::model::Action a;
  a.type = tvrl_binder::model::ActionType::ZoomAndHighlight;
  a.target_bbox = tvrl_binder::model::Box{0.1, 0.1, 0.5, 0.5};
  a.highlight = tvrl_binder::model::Highlight{tvrl_binder::model::HighlightStyle::PulseBorderTeal, "#FFF"};
  inputs[1].plan.actions.push_back(a);
  return inputs;
}

// Each case stops the export at a different point and states what must remain. Slides voiced
// before the failure keep their files, the job file exists only if preparing got to its end, and
// no case may send the event with stage done.
TEST(Export, FailuresLeaveNoJobAndSendNoDone) {
  SpeechEnv env;
  const auto none = [](tavrel::sidecars::Helper) { return std::optional<fs::path>(); };
  const auto no_ffmpeg = [](tavrel::sidecars::Helper h) {
    return h == tavrel::sidecars::Helper::Ffmpeg ? std::nullopt : found(h);
  };
  // A render that waits for the cancel check, as the pipeline polls it per frame.
  std::atomic<bool> render_cancel{false};
  // Sets the flag that the test's cancel check reads and then asks the check it was handed. If
  // run_prepared did not pass the check on, this would return a summary and the case would fail as
  // a successful export.
  const Renderer cancelled_render = [&](const auto&, const auto&, const auto&, const auto&, const auto&,
                                        const Progress& progress,
                                        const tvrl_renderd::pipeline::CancelCheck& cancel)
      -> tvrl_base::Result<RenderSummary, RenderError> {
    progress(1, 30);
    render_cancel = true;
    if (cancel()) return tvrl_base::err(RenderError::cancelled());
    return RenderSummary{};
  };

  struct Case {
    const char* name;
    std::vector<ir::SynthesisInput> inputs;
    std::uint32_t cancel_after;  // the cancel check turns true once this slide is voiced (0: never)
    bool blocked_output;
    HelperLookup locate;
    Renderer render;
    AppError expected;
    std::vector<std::uint32_t> voiced;
    // True for the cases that fail in run_prepared, since the job is written at the end of
    // preparing; false for those that fail earlier.
    bool job_written;
  } cases[] = {
      {"no inputs", {}, 0, false, found, {}, AppError::make("E501", "error.export.no_slides"), {}, false},
      {"cancel before slide 2",
       english_inputs(2),
       1,
       false,
       found,
       {},
       AppError::make("E505", "error.export.cancelled"),
       {1},
       false},
      {"bad highlight colour on slide 2",
       bad_colour_on_slide_two(),
       0,
       false,
       found,
       {},
       AppError::make("E501", "error.render.failed", R"(CDP protocol error: bad highlight color "#FFF")"),
       {1},
       false},
      {"no output folder",
       english_inputs(1),
       0,
       true,
       found,
       {},
       AppError::make("E701", "error.project.io"),
       {1},
       false},
      {"no helpers at all",
       english_inputs(1),
       0,
       false,
       none,
       {},
       AppError::make("E506", "error.export.helper_missing", "Chrome"),
       {1},
       true},
      {"no ffmpeg",
       english_inputs(1),
       0,
       false,
       no_ffmpeg,
       {},
       AppError::make("E506", "error.export.helper_missing", "Ffmpeg"),
       {1},
       true},
      {"cancel during the render",
       english_inputs(1),
       0,
       false,
       found,
       cancelled_render,
       AppError::make("E505", "error.export.cancelled"),
       {1},
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempProject project(tavrel::synthesize::testing::plain_slides(2));
    RecordingHandle app;
    // The flag is shared by all cases and set by the cancelling render, so without this reset a
    // case added after that one would start out cancelled.
    render_cancel = false;
    // Asked before each slide and between model runs inside one.
    const CancelCheck cancel = [&] {
      // With cancel_after at 1, the check turns true as soon as slide 1 has both files on disk.
      // The export then stops before slide 2, with no timing involved.
      return render_cancel || (c.cancel_after != 0 && stored(project, Lang::En, c.cancel_after));
    };
    fs::path output = project.root().parent_path() / "videos" / "out.mp4";
    if (c.blocked_output) {
      // A plain file stands where a folder is needed, so creating videos below it fails whatever
      // rights the user running the test has.
      ASSERT_TRUE(tvrl_base::write_file_atomic(project.root().parent_path() / "plain", "x"));
      output = project.root().parent_path() / "plain" / "videos" / "out.mp4";
    }
    // Runs both halves and returns the error of whichever failed first. An export that succeeds is
    // reported here, and the empty error then fails the comparison as well.
    auto failure = [&]() -> AppError {
      auto prepared =
          prepare_project(app, project.store(), c.inputs, Lang::En, output, "data_focus_v1", cancel);
      if (!prepared) return prepared.error();
      // An empty renderer in the table means the case should fail before rendering, so fake_render
      // stands in for it.
      auto result =
          run_prepared(app, std::move(*prepared), cancel, c.locate, c.render ? c.render : fake_render({}));
      if (!result) return result.error();
      ADD_FAILURE() << "the export succeeded";
      return {};
    }();
    // The wording of this detail comes from the system, so only the path in it is checked.
    if (c.expected.code == "E701") {
      EXPECT_EQ(failure.code, "E701");
      EXPECT_EQ(failure.message_key, "error.project.io");
      EXPECT_NE(failure.detail.find((project.root().parent_path() / "plain").string()), std::string::npos)
          << failure.detail;
    } else {
      expect_error(failure, c.expected);
    }
    for (std::uint32_t s = 1; s <= 2; ++s) {
      const bool voiced = std::find(c.voiced.begin(), c.voiced.end(), s) != c.voiced.end();
      EXPECT_EQ(stored(project, Lang::En, s), voiced) << "slide " << s;
    }
    EXPECT_EQ(fs::exists(project.root() / "cache" / "render_job.json"), c.job_written);
    for (const auto& [name, payload] : app.events()) EXPECT_NE(payload.value("stage", ""), "done");
    EXPECT_TRUE(slot_free_once_closed());
  }
}

TEST(Export, SlidesWithNothingToSayNeedNoEngineAndTheExportGoesOn) {
  // No usable speech models: opening a session fails.
  auto empty = tvrl_base::TempDir::create().value();
  // The override lasts until the end of the test and covers both exports, the silent one that must
  // succeed and the one with words that must not.
  tavrel::sidecars::testing::ScopedEnv models("TVRL_MODELS", empty.path().string());
  TempProject project(tavrel::synthesize::testing::plain_slides(3));
  RecordingHandle app;
  const fs::path output = project.root().parent_path() / "videos" / "out.mp4";
  // Slide 1 has no text at all. Slide 2 has only directives, which leave nothing to speak once
  // they are taken out.
  const std::vector<ir::SynthesisInput> silent = {
      slide_input(Lang::En, 1, ""), slide_input(Lang::En, 2, "[transition: dip 900ms]\n[pause: 1.5s]")};
  auto prepared = prepare_project(app, project.store(), silent, Lang::En, output, "data_focus_v1", {});
  ASSERT_TRUE(prepared.ok()) << prepared.error().text();
  // There is one voice entry per slide even when nothing was spoken, left empty so that it leads
  // to no credit.
  EXPECT_EQ(prepared->voices, (std::vector<std::string>{"", ""}));
  const tvrl_project::layout::Layout layout(project.root());
  // Silence of at least 3 s each, so the slides can be read.
  EXPECT_EQ(fs::file_size(layout.slide_audio(Lang::En, 1)), 44u + 2u * 72000u);
  EXPECT_EQ(fs::file_size(layout.slide_audio(Lang::En, 2)), 44u + 2u * 72000u);
  auto result = run_prepared(app, std::move(*prepared), {}, found, fake_render({}));
  EXPECT_TRUE(result.ok());

  // A slide with words still needs the engine, and its failure is the export's.
  auto mixed = silent;
  // The silent slides are the same as before, so the failure can only come from slide 3, which is
  // left without files.
  mixed.push_back(slide_input(Lang::En, 3, kEnglish));
  auto refused = prepare_project(app, project.store(), mixed, Lang::En, output, "data_focus_v1", {});
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().code, "E403");
  EXPECT_FALSE(stored(project, Lang::En, 3));
}

// The first export of a run (forget_paces: as a fresh process) starts from the paces an export of
// an earlier run kept in the user's data folder; a file that cannot be read leaves the defaults.
TEST(Export, TheFirstExportOfARunStartsFromThePacesKeptInTheDataFolder) {
  SpeechEnv env;
  auto data = tvrl_base::TempDir::create("tvrl-export-data-");
  ASSERT_TRUE(data);
  // Points the data folder at a temporary one, so the paces kept by the user running the test are
  // neither read nor overwritten.
  tavrel::sidecars::testing::ScopedEnv home("XDG_DATA_HOME", data->path().string());
  const fs::path kept = data->path() / "Tavrel" / "renders" / "paces.json";
  TempProject project(tavrel::synthesize::testing::plain_slides(1));
  const fs::path output = project.root().parent_path() / "videos" / "talk.mp4";
  // Gives the paces the estimate holds right after preparing, before any render could have
  // measured new ones. If there is no estimate it gives the defaults.
  const auto first_estimate = [&] {
    // Paces are also remembered inside the process. Without forgetting them, the second and third
    // calls could answer from memory and the state of the file would go untested.
    forget_paces();
    RecordingHandle app;
    auto prepared =
        prepare_project(app, project.store(), english_inputs(1), Lang::En, output, "data_focus_v1", {});
    EXPECT_TRUE(prepared) << prepared.error().text();
    return prepared && prepared->estimate ? prepared->estimate->paces() : tvrl_renderd::progress::Paces{};
  };

  const tvrl_renderd::progress::Paces measured{48.0, 3.5, 4.0, 160.0};
  ASSERT_TRUE(tvrl_renderd::progress::write_paces(kept, measured));
  EXPECT_EQ(first_estimate(), measured);
  // The JSON breaks off after the first key, as a file cut short would. It must count as no file
  // at all, and the export must still be prepared.
  ASSERT_TRUE(tvrl_base::write_file_atomic(kept, "{\"shot_ms\":"));
  EXPECT_EQ(first_estimate(), tvrl_renderd::progress::Paces{});
  fs::remove(kept);
  EXPECT_EQ(first_estimate(), tvrl_renderd::progress::Paces{});
  // Clears what the last call left in memory, so that the tests that follow do not depend on this
  // one.
  forget_paces();
}

TEST(Export, NoInputsOpensNothing) {
  // With the slot taken, opening a session would wait for it.
  tavrel::translate::ModelGuard held(tavrel::translate::MODEL_GATE);
  TempProject project(tavrel::synthesize::testing::plain_slides(1));
  RecordingHandle app;
  const fs::path output = project.root().parent_path() / "videos" / "out.mp4";
  auto prepared = prepare_project(app, project.store(), {}, Lang::En, output, "data_focus_v1", {});
  ASSERT_FALSE(prepared);
  expect_error(prepared.error(), AppError::make("E501", "error.export.no_slides"));
  // An empty list is refused before anything else happens: no output folder, no audio folder and
  // no event.
  EXPECT_FALSE(fs::exists(output.parent_path()));
  EXPECT_FALSE(fs::exists(project.root() / "cache" / "audio"));
  EXPECT_TRUE(app.events().empty());
}

TEST(Export, AHeldSlotIsUsedAndFreedWhateverTheOutcome) {
  SpeechEnv env;
  TempProject project(tavrel::synthesize::testing::plain_slides(2));
  RecordingHandle app;
  const fs::path output = project.root() / "out.mp4";
  // Takes the slot anew for each call, since prepare_project receives the guard and lets go of it
  // itself. This only works once the slot is free again, so the checks between the calls are also
  // needed for the next one.
  const auto take = [] { return tavrel::translate::ModelGuard(tavrel::translate::MODEL_GATE); };

  auto prepared =
      prepare_project(app, project.store(), english_inputs(2), Lang::En, output, "data_focus_v1", {}, take());
  ASSERT_TRUE(prepared) << prepared.error().text();
  EXPECT_EQ(prepared->voices.size(), 2u);
  EXPECT_TRUE(slot_free_once_closed());

  auto empty = prepare_project(app, project.store(), {}, Lang::En, output, "data_focus_v1", {}, take());
  ASSERT_FALSE(empty);
  expect_error(empty.error(), AppError::make("E501", "error.export.no_slides"));
  EXPECT_TRUE(slot_free_once_closed());

  // The audio of both slides is stored from the first call, yet a check that is true from the
  // start still ends the export as cancelled.
  auto cancelled = prepare_project(
      app, project.store(), english_inputs(2), Lang::En, output, "data_focus_v1", [] { return true; },
      take());
  ASSERT_FALSE(cancelled);
  expect_error(cancelled.error(), AppError::make("E505", "error.export.cancelled"));
  EXPECT_TRUE(slot_free_once_closed());

  // A guard that does not own the slot is refused like a busy slot.
  auto unowned = prepare_project(app, project.store(), english_inputs(1), Lang::En, output, "data_focus_v1",
                                 {}, tavrel::translate::ModelGuard());
  // The slot is free here, so the refusal comes from the guard itself: one passed without owning
  // the slot is an error, not a request to wait for it.
  ASSERT_FALSE(unowned);
  expect_error(unowned.error(), AppError::make("E404", "error.tts.busy", "model slot"));
}

// Slides whose audio is stored cost no engine: with the engine unable to
// open, an export of unchanged slides is voiced all the same.
TEST(Export, StoredAudioIsVoicedWithoutTheEngine) {
  SpeechEnv env;
  TempProject project(tavrel::synthesize::testing::plain_slides(2));
  RecordingHandle app;
  const fs::path output = project.root().parent_path() / "videos" / "out.mp4";
  auto full = prepare_project(app, project.store(), english_inputs(2), Lang::En, output, "data_focus_v1", {});
  ASSERT_TRUE(full) << full.error().text();
  // Without the model file an engine cannot open, so from here on any call that succeeds has done
  // without one.
  fs::remove(env.models() / "kokoro" / "kokoro-v1.0.onnx");
  auto again =
      prepare_project(app, project.store(), english_inputs(2), Lang::En, output, "data_focus_v1", {});
  ASSERT_TRUE(again) << again.error().text();
  // The voices must be named again even though nothing was spoken, because the credits are derived
  // from them.
  EXPECT_EQ(again->voices, full->voices);
  // A slide that must be spoken still needs the engine.
  auto changed = english_inputs(2);
  // Slide 1 keeps its words and its stored audio; one changed slide is enough to need the engine.
  changed[1] = slide_input(Lang::En, 2, "Costs fell in every region.");
  auto spoken = prepare_project(app, project.store(), changed, Lang::En, output, "data_focus_v1", {});
  ASSERT_FALSE(spoken);
  EXPECT_EQ(spoken.error().message_key, "error.tts.failed");
  EXPECT_NE(spoken.error().detail.find("kokoro-v1.0.onnx"), std::string::npos) << spoken.error().detail;
  EXPECT_TRUE(slot_free_once_closed());
}

// Whether the export will capture, told before anything is voiced: a first
// export (no piece of the language recorded) and one with a slide to voice
// anew do; one whose timelines all stand and whose pieces are recorded leaves
// it to the render.
TEST(Export, AnExportExpectsToCaptureOnlyWhatItsRecordAndTimelinesDoNotCover) {
  SpeechEnv env;
  TempProject project(tavrel::synthesize::testing::plain_slides(2));
  const fs::path work = project.root() / "cache" / "render_frames";
  const tvrl_project::layout::Layout layout(project.root());
  // A record with a single made-up piece, whose hashes match nothing real. The unchanged case is
  // still expected not to capture, so for this question the language of a piece is what counts and
  // not its hashes.
  const auto record_of = [](const char* lang) {
    tvrl_renderd::pipeline::ExportRecord record;
    record.pieces.push_back(
        {lang, 1, std::string(64, 'a'), 90, std::string(64, 'b'), {1000, std::string(64, 'c')}});
    return record;
  };
  // The project is voiced from the unchanged inputs in each round, so these words for slide 2 have
  // no stored timeline that fits them.
  auto changed = english_inputs(2);
  changed[1] = slide_input(Lang::En, 2, "Costs fell in every region.");
  const struct {
    const char* name;
    std::function<void()> before;  // run on the project voiced and recorded in English
    std::vector<ir::SynthesisInput> inputs;
    bool expected;
  } cases[] = {
      {"unchanged", [] {}, english_inputs(2), false},
      {"no record", [&] { fs::remove(work / tvrl_renderd::pipeline::kExportRecordFile); }, english_inputs(2),
       true},
      {"a record that does not read",
       [&] {
         ASSERT_TRUE(tvrl_base::write_file_atomic(work / tvrl_renderd::pipeline::kExportRecordFile, "{"));
       },
       english_inputs(2), true},
      {"pieces of another language only",
       [&] { ASSERT_TRUE(tvrl_renderd::pipeline::write_export_record(work, record_of("ja"))); },
       english_inputs(2), true},
      {"a slide's words changed", [] {}, changed, true},
      {"a slide's timeline gone", [&] { fs::remove(layout.slide_timeline(Lang::En, 2)); }, english_inputs(2),
       true},
      {"a slide's timeline broken",
       [&] { ASSERT_TRUE(tvrl_base::write_file_atomic(layout.slide_timeline(Lang::En, 1), "[]")); },
       english_inputs(2), true},
  };
  RecordingHandle app;
  const fs::path output = project.root().parent_path() / "videos" / "out.mp4";
  // Asked before the loop, while the project has neither timelines nor a record; the rounds that
  // follow leave files behind.
  EXPECT_TRUE(expects_capture(project.store(), english_inputs(2), Lang::En)) << "nothing voiced or recorded";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Voices and records the project anew in each round, which repairs what the case before
    // removed or broke. Each case then differs from the good state in one point only.
    auto voiced =
        prepare_project(app, project.store(), english_inputs(2), Lang::En, output, "data_focus_v1", {});
    ASSERT_TRUE(voiced) << voiced.error().text();
    ASSERT_TRUE(tvrl_renderd::pipeline::write_export_record(work, record_of("en")));
    c.before();
    EXPECT_EQ(expects_capture(project.store(), c.inputs, Lang::En), c.expected);
  }
}

// The last slide counts as voiced at once: the engine closes beside what
// follows (here a close made to take 3 s by the VOICEVOX stand-in), holding
// the model slot until it has closed.
TEST(Export, TheLastSlideIsToldBeforeTheEngineHasClosed) {
  SpeechEnv env;
  TempProject project(tavrel::synthesize::testing::plain_slides(2));
  const fs::path output = project.root().parent_path() / "videos" / "out.mp4";
  const std::vector<ir::SynthesisInput> inputs = {slide_input(Lang::Ja, 1, kJapanese),
                                                  slide_input(Lang::Ja, 2, kJapanese)};
  {
    RecordingHandle first;
    // Voices slide 2 alone beforehand, so that in the export under test only slide 1 is spoken and
    // the last slide comes from storage.
    ASSERT_TRUE(prepare_project(first, project.store(), {inputs[1]}, Lang::Ja, output, "data_focus_v1", {}));
  }
  // The first export's engine has to be gone before the log is cleared. Otherwise its delete call
  // could land in the new log and be counted against the export under test.
  ASSERT_TRUE(tavrel::synthesize::wait_for_closing(std::chrono::minutes(2)));
  env.core().clear_log();
  std::vector<std::size_t> closed_at;  // the engines closed when each slide was told
  std::vector<bool> slot_free_at;
  RecordingHandle app([&](std::string_view name, const tvrl_base::json::Json& payload) {
    // Other events, such as those of the render, would add entries to the two lists, which must
    // hold one value for each slide.
    if (name != "export:progress" || payload.value("step", "") != "voicing") return;
    // Slide 1 was spoken; slide 2 is stored, so no synthesizer call comes
    // before the close: from here on each one, the delete among them, waits 3 s.
    if (payload.value("done", 0) == 1) env.core().set("DELAY_US", "3000000");
    closed_at.push_back(env.core().calls("voicevox_synthesizer_delete").size());
    bool free = false;
    // Asks for the slot from a separate thread, because this callback may be running on the very
    // thread that holds it. A guard that is obtained is released at once, so the question does not
    // disturb the export.
    std::thread([&] {
      free = tavrel::translate::model_guard_within(std::chrono::milliseconds(0)).has_value();
    }).join();
    slot_free_at.push_back(free);
  });
  auto prepared = prepare_project(app, project.store(), inputs, Lang::Ja, output, "data_focus_v1", {});
  ASSERT_TRUE(prepared) << prepared.error().text();
  // Had the export waited for the close before telling the last slide, the second count would be
  // 1. The slot must also still be taken at both moments, because the engine is alive.
  EXPECT_EQ(closed_at, (std::vector<std::size_t>{0, 0}));
  EXPECT_EQ(slot_free_at, (std::vector<bool>{false, false}));
  EXPECT_TRUE(slot_free_once_closed());
  // One engine served the whole export. The unload must come last in the log, after the delete, or
  // the library would be gone while its synthesizer still existed.
  EXPECT_EQ(env.core().calls("voicevox_synthesizer_delete").size(), 1u);
  EXPECT_EQ(env.core().log().back(), "unload");
}

TEST(Export, RenderErrorsMapByKind) {
  SpeechEnv env;
  TempProject project(tavrel::synthesize::testing::plain_slides(1));
  RecordingHandle app;
  auto first = prepare_project(app, project.store(), english_inputs(1), Lang::En, project.root() / "out.mp4",
                               "data_focus_v1", {});
  ASSERT_TRUE(first) << first.error().text();
  // Kept const so that each run_prepared call below works on a copy: one voicing serves all the
  // cases, and none can change what the next one gets.
  const PreparedExport prepared = std::move(*first);

  // The code follows the kind of failure: E402 for a job or its files, E501 for the browser, E502
  // for ffmpeg, E503 for reading and writing, E504 for network use and E505 for a cancel.
  // Cancelling alone has a message key of its own and no detail.
  struct Case {
    RenderError error;
    const char* code;
    const char* key;
    std::string detail;
  } cases[] = {
      {RenderError::invalid("/j.json", "no slides"), "E402", "error.render.failed",
       "invalid render job at /j.json: no slides"},
      {RenderError::template_not_found("nope"), "E402", "error.render.failed", "template not found: nope"},
      {RenderError::asset_outside_root("../x.png"), "E402", "error.render.failed",
       "asset outside project root: ../x.png"},
      {RenderError::json("/t.json", "bad"), "E402", "error.render.failed", "JSON at /t.json: bad"},
      {RenderError::io("/f.jpg", std::make_error_code(std::errc::permission_denied)), "E503",
       "error.render.failed", "I/O on /f.jpg: Permission denied (os error 13)"},
      {RenderError::chromium("exited"), "E501", "error.render.failed", "Chromium failed: exited"},
      {RenderError::cdp("timeout"), "E501", "error.render.failed", "CDP protocol error: timeout"},
      {RenderError::ffmpeg("broken pipe"), "E502", "error.render.failed", "ffmpeg failed: broken pipe"},
      {RenderError::external_network("https://x.test/"), "E504", "error.render.failed",
       "renderer requested external network: https://x.test/"},
      {RenderError::cancelled(), "E505", "error.export.cancelled", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.detail);
    auto result = run_prepared(app, prepared, {}, found, failing_render(c.error));
    ASSERT_FALSE(result);
    expect_error(result.error(), AppError::make(c.code, c.key, c.detail));
  }
  for (const auto& [name, payload] : app.events()) EXPECT_NE(payload.value("stage", ""), "done");
}

// A full disk is one failure whichever writer met it: its code, and the key of
// the folder the file it could not write lies in, with that folder named.
TEST(Export, AFullDiskNamesTheFolderOfTheFileItsWriterCouldNotWrite) {
  SpeechEnv env;
  auto data = tvrl_base::TempDir::create("tvrl-export-data-");
  ASSERT_TRUE(data);
  tavrel::sidecars::testing::ScopedEnv home("XDG_DATA_HOME", data->path().string());
  const fs::path tavrel_data = data->path() / "Tavrel";
  TempProject project(tavrel::synthesize::testing::plain_slides(1));
  const fs::path videos = project.root().parent_path() / "videos";
  RecordingHandle app;
  auto first = prepare_project(app, project.store(), english_inputs(1), Lang::En, videos / "talk.mp4",
                               "data_focus_v1", {});
  ASSERT_TRUE(first) << first.error().text();
  const PreparedExport prepared = std::move(*first);
  // Taken from the job and not from the project, so the expected folder is spelled exactly as the
  // code under test sees it.
  const fs::path root = prepared.job.root;

  // Builds the error a writer gives when the disk is full; only the path differs between the cases
  // that use it.
  const auto no_space = [](const fs::path& at) {
    return RenderError::io(at, std::error_code(ENOSPC, std::generic_category()));
  };
  // The path of the file decides the key: below the project root, in the output folder or below
  // the data folder. A full disk elsewhere stays a plain render failure, as does ffmpeg's message
  // without a path, while an exceeded quota (EDQUOT) counts as a full disk.
  struct Case {
    const char* name;
    RenderError error;
    const char* code;
    const char* key;
    fs::path folder;  // named; empty: none
  } cases[] = {
      {"a frame file", no_space(root / "cache" / "render_frames" / "frame_000001.jpg"), "E503",
       "error.export.project_disk_full", root},
      {"a piece encoder",
       RenderError::no_space(
           root / "cache" / "render_frames" / ".piece_ab.mp4.tmp-Ab12Cd",
           "ffmpeg failed: Could not write header for output file #0: No space left on device"),
       "E503", "error.export.project_disk_full", root},
      {"the join",
       RenderError::no_space(videos / ".talk.mp4.tmp-Ab12Cd", "ffmpeg failed: Error writing trailer"), "E503",
       "error.export.output_disk_full", videos},
      {"the outside record, over quota",
       RenderError::io(tavrel_data / "renders" / "x.leftovers", tvrl_base::IoError{"quota", EDQUOT}), "E503",
       "error.export.data_disk_full", tavrel_data},
      {"a file elsewhere", no_space("/elsewhere/profile/chrome.log"), "E503", "error.render.failed", ""},
      {"ffmpeg's words alone", RenderError::ffmpeg("No space left on device"), "E502", "error.render.failed",
       ""},
      {"another failure to write", RenderError::io(root / "x", std::make_error_code(std::errc::io_error)),
       "E503", "error.render.failed", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto result = run_prepared(app, prepared, {}, found, failing_render(c.error));
    ASSERT_FALSE(result);
    // The detail keeps the renderer's own message even when the key changes, so the file that
    // failed can still be found.
    expect_error(result.error(), AppError::make(c.code, c.key, c.error.display()));
    if (c.folder.empty()) {
      EXPECT_TRUE(result.error().params.empty());
    } else {
      // The folder named is the top one, not the one directly around the file: for a frame below
      // cache/render_frames it is the project root.
      EXPECT_EQ(result.error().params, (std::map<std::string, std::string>{{"folder", c.folder.string()}}));
    }
  }
}

// A slide whose audio cannot be written on a full project disk is that disk's
// failure, as any other writer's; a write that fails with room left stays the
// voicing's own error.
TEST(Export, AVoicingThatMeetsAFullProjectDiskSaysTheProjectsDiskIsFull) {
  SpeechEnv env;
  auto tmp = tvrl_base::TempDir::create("tvrl-export-voicing-");
  ASSERT_TRUE(tmp);
  // A small file system of its own can be filled completely without touching the machine's real
  // disk. Where mounting is not permitted, the test is skipped.
  const fs::path disk = tmp->path() / "disk";
  tvrl_renderd::testing::TmpfsMount mount(disk, MS_NOSUID | MS_NODEV, "size=64m,mode=0700");
  if (!mount.mounted()) GTEST_SKIP() << "no file system can be mounted here: " << mount.why();
  // Has to be set before the projects are made, as their temporary folders must land on the small
  // disk. The tmp folder above was created earlier and therefore lies outside it.
  tavrel::sidecars::testing::ScopedEnv temp("TMPDIR", disk.string());

  struct Case {
    const char* name;
    bool fill;             // the disk filled before the export
    bool audio_is_a_file;  // the language's audio folder is a file: a write that fails with room left
    const char* code;
    const char* key;
  } cases[] = {
      {"a full disk", true, false, "E503", "error.export.project_disk_full"},
      {"room left", false, true, "E701", "error.project.io"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempProject project(tavrel::synthesize::testing::plain_slides(1));
    const tvrl_project::layout::Layout layout(project.root());
    const fs::path audio = layout.slide_audio(Lang::En, 1).parent_path();
    if (c.audio_is_a_file) {
      // Only the parent is created, and a file then takes the place of the audio folder. Writing a
      // slide's audio below it fails although there is room.
      fs::create_directories(audio.parent_path());
      ASSERT_TRUE(tvrl_base::write_file_atomic(audio, "not a folder"));
    }
    const fs::path filler = disk / "filler";
    if (c.fill) {
      // The disk is filled only after the project exists, because creating the project needs room
      // too.
      ASSERT_TRUE(tvrl_renderd::testing::fill_disk(filler));
    }
    RecordingHandle app;
    auto result = prepare_project(app, project.store(), english_inputs(1), Lang::En,
                                  tmp->path() / "videos" / "talk.mp4", "data_focus_v1", {});
    // Removed before the first check, so that the next case finds room for its project.
    fs::remove(filler);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().code, c.code) << result.error().text();
    EXPECT_EQ(result.error().message_key, c.key);
    EXPECT_NE(result.error().detail.find(audio.string()), std::string::npos) << result.error().detail;
    using Params = std::map<std::string, std::string>;
    // A folder is named only for the full disk, and it is the project's, although the file that
    // failed lies deeper in the audio folder, which the detail names.
    const Params named = c.fill ? Params{{"folder", project.root().string()}} : Params{};
    EXPECT_EQ(result.error().params, named);
    EXPECT_FALSE(stored(project, Lang::En, 1));
  }
}

// Taking the characters from the list keeps the test valid when entries are added or their rules
// change, as long as two are allowed and one is not.
TEST(Credits, OnlyAllowedVoicevoxSpeakersEachOnce) {
  // Names from the embedded list itself: two allowed characters, one that is not.
  std::vector<const tvrl_voicevox::Character*> allowed;
  const tvrl_voicevox::Character* refused = nullptr;
  for (const auto& c : tvrl_voicevox::characters()) {
    if (c.allowed && allowed.size() < 2) allowed.push_back(&c);
    if (!c.allowed && refused == nullptr) refused = &c;
  }
  // Both checks must end the test on failure, since the lines below read the entries found.
  ASSERT_EQ(allowed.size(), 2u);
  ASSERT_NE(refused, nullptr);
  const std::string a = allowed[0]->name;
  const std::string b = allowed[1]->name;
  std::vector<std::string> both{allowed[0]->credit, allowed[1]->credit};
  // Credits are returned in sorted order, which need not be the order of the list, so the expected
  // pair is sorted too.
  std::sort(both.begin(), both.end());

  struct Case {
    const char* name;
    std::vector<std::string> voices;
    std::vector<std::string> credits;
  } cases[] = {
      {"nothing", {}, {}},
      {"one speaker, two styles", {a + ":ノーマル", a + ":あまあま"}, {allowed[0]->credit}},
      {"two speakers, sorted", {b + ":ノーマル", a + ":ノーマル", b + ":ノーマル"}, both},
      {"Kokoro names", {"af_heart", "zf_001"}, {}},
      {"no colon", {a}, {}},
      {"a speaker the list does not allow", {refused->name + ":ノーマル"}, {}},
      {"an unknown speaker", {"Nobody:ノーマル", ":" + a}, {}},
      {"only the part before the first colon", {a + ":x:y"}, {allowed[0]->credit}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(about::credits_for_voices(c.voices), c.credits);
  }
}

}  // namespace
}  // namespace tavrel::export_
