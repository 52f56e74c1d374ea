// Pauses and silent slides through a real export: a deck imported with the
// real office converter and PDFium, voiced with the speech fixture models and
// rendered to MP4s with Chromium and ffmpeg.
#include <gtest/gtest.h>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "tvrl_base/fs.hpp"
#include "tvrl_base/process.hpp"
#include "tvrl_ir/project.hpp"
#include "tvrl_project/layout.hpp"

#include "jobs/export.hpp"
#include "render_decks.hpp"
#include "support/e2e.hpp"
#include "support/recording_handle.hpp"
#include "support/voice_fixture.hpp"

namespace tavrel::export_ {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using tavrel::testing::RecordingHandle;

// Builds one story section with its front matter. The closing blank line lets sections be joined
// by plain concatenation.
std::string section(std::uint32_t slide, const char* lang, const std::string& body) {
  return "---\nslide: " + std::to_string(slide) + "\ntitle: Slide " + std::to_string(slide) +
         "\nvoice_style: warm\nlang: " + lang + "\n---\n" + body + "\n\n";
}

// A project imported from a generated deck of `count` slides.
struct Imported {
  // Declared before the store, so it is destroyed after it and the project's folder outlasts the
  // store that uses it.
  tvrl_base::TempDir tmp = std::move(tvrl_base::TempDir::create("tvrl-export-audio-").value());
  // Empty until the deck has been made, and left empty when the project cannot be created, which
  // is why the tests assert on it before going on.
  std::optional<tvrl_project::store::ProjectStore> store;
  std::vector<tvrl_binder::bind::SlideGeometry> geometry;

  // Makes the deck, creates a project from it and runs the first import stage. Failures are
  // recorded without stopping, as GoogleTest's fatal checks cannot be used in a constructor.
  explicit Imported(std::size_t count) {
    std::vector<render_decks::Slide> slides;
    for (std::size_t i = 0; i < count; ++i) slides.push_back({"Title " + std::to_string(i + 1), "Body text"});
    // 25.4 by 14.2875 is a 16:9 page. An empty string is the answer for a deck that was made.
    const std::string made =
        render_decks::make_pptx(tmp.path(), {{"Deck", render_decks::fodp(25.4, 14.2875, slides)}});
    EXPECT_EQ(made, "");
    auto created = tvrl_project::store::ProjectStore::create(tmp.path() / "Deck.pptx", tmp.path() / "out");
    EXPECT_TRUE(created) << created.error().display();
    if (!created) return;
    store.emplace(std::move(created).value());
    EXPECT_TRUE(store->transition(tvrl_project::state::ProjectState::Importing));
    auto stage1 =
        store->import_stage1(render_decks::soffice(), tavrel::testing::pdfium_library(), std::nullopt);
    EXPECT_TRUE(stage1) << stage1.error().display();
    auto g = store->binder_geometry();
    EXPECT_TRUE(g) << g.error().display();
    if (g) geometry = std::move(g).value();
  }

  // Builds a document over the imported geometry with any story, so one slow import serves several
  // stories.
  ir::Project doc(const std::string& story) const {
    return ir::Project(store->meta().project_id, "Deck", story, geometry, {}, "data_focus_v1");
  }
};

std::vector<ir::SynthesisInput> inputs_of(const ir::Project& doc, std::uint32_t count) {
  std::vector<ir::SynthesisInput> out;
  // Slides are numbered from 1. One that gives no input is recorded as a failure and left out, so
  // the result can be shorter than count.
  for (std::uint32_t slide = 1; slide <= count; ++slide) {
    auto in = doc.synthesis_input(slide);
    EXPECT_TRUE(in) << in.error().text();
    if (in) out.push_back(std::move(*in));
  }
  return out;
}

// Exports and answers the events; adds a failure when the export fails.
std::vector<RecordingHandle::Event> export_to(const Imported& p, const std::vector<ir::SynthesisInput>& inputs,
                                              Lang lang, const fs::path& output) {
  // One handle serves both preparing and rendering, so the returned events cover the whole export
  // in order.
  RecordingHandle app;
  auto prepared = prepare_project(app, *p.store, inputs, lang, output, "data_focus_v1", {});
  EXPECT_TRUE(prepared) << prepared.error().text();
  if (!prepared) return {};
  // The prepared export is moved in and is spent after this. When the render fails, the events
  // sent so far are still returned.
  auto result = run_prepared(app, std::move(*prepared), {});
  EXPECT_TRUE(result) << result.error().text();
  return app.events();
}

json stored_timeline(const Imported& p, Lang lang, std::uint32_t slide) {
  const tvrl_project::layout::Layout layout(p.store->root());
  return json::parse(tavrel::testing::read_text(layout.slide_timeline(lang, slide)));
}

// The audio stream's length in seconds as ffprobe reads it.
double audio_seconds(const fs::path& video) {
  tvrl_base::Command cmd;
  cmd.program = "/usr/bin/ffprobe";
  // Picks the first audio stream and prints its duration alone, without a section name or a key,
  // so the output can be read as one number.
  cmd.args = {"-v", "error", "-select_streams", "a:0", "-show_entries", "stream=duration", "-of", "csv=p=0",
              video.native()};
  auto run = tvrl_base::run(cmd, tvrl_base::RunOptions{std::chrono::seconds(120)});
  EXPECT_TRUE(run.ok() && run->status.success());
  // A probe that could not be run has already been recorded as a failure, and 0 keeps the caller's
  // arithmetic going.
  return run.ok() ? std::atof(run->out.c_str()) : 0.0;
}

// The start of the first word of the last sentence, and of the last cue.
std::pair<std::int64_t, std::int64_t> two_starts(const json& timeline) {
  return {timeline["speech"].back()["words"].front()["start_ms"].get<std::int64_t>(),
          timeline["subtitles"]["cues"].back()["start_ms"].get<std::int64_t>()};
}

// Exports the same slide twice, with and without a five second pause, and compares the
// differences. What the voice adds by itself is in both and drops out.
TEST(ExportAudio, APauseIsSilenceInTheVideoWhereThePreviewShowsIt) {
  ASSERT_TRUE(tavrel::testing::installed({"/usr/bin/soffice", "/usr/bin/chromium", "/usr/bin/ffmpeg",
                                          "/usr/bin/ffprobe"}));
  tavrel::synthesize::testing::SpeechEnv speech;
  Imported p(1);
  ASSERT_TRUE(p.store);
  ASSERT_EQ(p.geometry.size(), 1u);

  struct Variant {
    std::string body;
    fs::path video;
    json timeline;
    std::uint64_t wav_bytes = 0;
    // The length expected before voicing, taken from the preview and later set against the length
    // of the finished video.
    std::int64_t estimate_ms = 0;
    std::pair<std::int64_t, std::int64_t> estimate_two;
  };
  Variant variants[2];
  variants[0].body = "One. Two.";
  variants[1].body = "One. [pause: 5000] Two.";
  const tvrl_project::layout::Layout layout(p.store->root());
  int n = 0;
  for (Variant& v : variants) {
    SCOPED_TRACE(v.body);
    const ir::Project doc = p.doc(section(1, "en", v.body));
    auto preview = doc.preview_with(1, true, std::nullopt);
    ASSERT_TRUE(preview) << preview.error().text();
    const json estimated = json::parse(preview->timeline.to_json_compact());
    v.estimate_ms = estimated["duration_ms"].get<std::int64_t>();
    v.estimate_two = two_starts(estimated);
    v.video = p.tmp.path() / ("video" + std::to_string(n++) + ".mp4");
    export_to(p, inputs_of(doc, 1), Lang::En, v.video);
    // Read before the next round, because both variants are exported from one project and slide,
    // so the second export writes to the same timeline and WAV paths.
    v.timeline = stored_timeline(p, Lang::En, 1);
    v.wav_bytes = fs::file_size(layout.slide_audio(Lang::En, 1));
  }
  const Variant& plain = variants[0];
  // Only the difference between the two WAV sizes is used, so headers of equal length cancel. At
  // 48000 bytes a second, a 5 s pause is 240000 bytes, and the tolerance of 0.05 s is 2400.
  const Variant& paused = variants[1];

  // The slide's audio is 5.0 s longer, in its WAV and in the video's sound.
  EXPECT_NEAR((static_cast<double>(paused.wav_bytes) - static_cast<double>(plain.wav_bytes)) / 48000.0, 5.0, 0.05);
  EXPECT_NEAR(audio_seconds(paused.video) - audio_seconds(plain.video), 5.0, 0.05);
  // "Two." is said and subtitled 5 s later.
  const auto [word0, cue0] = two_starts(plain.timeline);
  const auto [word1, cue1] = two_starts(paused.timeline);
  // Exact where the lengths are given a tolerance: the pause moves the second sentence by its own
  // 5000 ms and nothing else.
  EXPECT_EQ(word1 - word0, 5000);
  EXPECT_EQ(cue1 - cue0, 5000);
  // The estimate before voicing moves as the video does.
  const auto frames0 = tavrel::testing::probe_video(plain.video).frames;
  const auto frames1 = tavrel::testing::probe_video(paused.video).frames;
  // The video of a one-slide deck has just the frames its stored timeline counts.
  EXPECT_EQ(frames0, plain.timeline["duration_frames"].get<std::uint64_t>());
  EXPECT_EQ(frames1, paused.timeline["duration_frames"].get<std::uint64_t>());
  // At 30 frames a second, 150 more frames are 5000 ms. The tolerance of 100 ms that follows is
  // three frames.
  const double video_gain_ms = (static_cast<double>(frames1) - static_cast<double>(frames0)) * 1000.0 / 30.0;
  EXPECT_NEAR(static_cast<double>(paused.estimate_ms - plain.estimate_ms), video_gain_ms, 100.0);
  EXPECT_EQ(paused.estimate_two.first - plain.estimate_two.first, 5000);
  EXPECT_EQ(paused.estimate_two.second - plain.estimate_two.second, 5000);
}

TEST(ExportAudio, ASlideThatPlaysSilentHoldsLongEnoughAndWarns) {
  ASSERT_TRUE(tavrel::testing::installed({"/usr/bin/soffice", "/usr/bin/chromium", "/usr/bin/ffmpeg",
                                          "/usr/bin/ffprobe"}));
  tavrel::synthesize::testing::SpeechEnv speech;
  Imported p(3);
  ASSERT_TRUE(p.store);
  ASSERT_EQ(p.geometry.size(), 3u);

  // Each deck pairs words its voice can read with words in a script it cannot, and names the
  // script that the warning has to give as its detail.
  struct Deck {
    Lang lang;
    const char* code;
    const char* words;
    const char* unspeakable;
    const char* script;
  } decks[] = {
      {Lang::En, "en", "Revenue grew in every region.", "분기 실적", "Hangul"},
      {Lang::Ja, "ja", "売上が増えました。", "שלום", "Hebrew"},
  };
  for (const Deck& d : decks) {
    SCOPED_TRACE(d.code);
    // Slide 2 in a script the voice cannot read, slide 3 directives only; neither generated before.
    const std::string story = section(1, d.code, d.words) + section(2, d.code, d.unspeakable) +
                              section(3, d.code, "[transition: fade_cross 600ms]\n[next]");
    // One document per language over the same imported deck, with the videos kept apart by the
    // language code.
    const ir::Project doc = p.doc(story);
    const fs::path video = p.tmp.path() / (std::string(d.code) + ".mp4");
    const auto events = export_to(p, inputs_of(doc, 3), d.lang, video);

    // The warning reaches the slide as a generation's would.
    std::vector<json> warned;
    for (const auto& [name, payload] : events) {
      if (name == "project:progress") warned.push_back(json::parse(tvrl_base::json::compact(payload)));
    }
    // One warning for three slides: the slide with nothing but directives is silent as well, but
    // there are no words in it to warn about.
    ASSERT_EQ(warned.size(), 1u);
    EXPECT_EQ(warned[0]["slide"], 2);
    EXPECT_EQ(warned[0]["stage"], "ready");
    EXPECT_EQ(warned[0]["message_key"], "warning.tts.unspeakable");
    EXPECT_EQ(warned[0]["detail"], d.script);

    std::uint64_t frames = 0;
    for (std::uint32_t slide : {1u, 2u, 3u}) {
      SCOPED_TRACE(slide);
      const json t = stored_timeline(p, d.lang, slide);
      frames += t["duration_frames"].get<std::uint64_t>();
      // Slide 1 is spoken, so its length depends on the voice. Its frames are still added to the
      // sum before it is skipped.
      if (slide == 1) continue;
      // At least 3 s besides the lead-in and tail that carry the transitions.
      EXPECT_GE(t["audio"]["duration_ms"].get<std::uint64_t>(), 3000u);
      // Worked through with a lead-in of 600 ms and no tail: 3600 * 30 / 1000 is 108 frames. The
      // integer division rounds down, so the bound does not ask for a frame that is not complete.
      EXPECT_GE(t["duration_frames"].get<std::uint64_t>(),
                (3000 + t["lead_in_ms"].get<std::uint64_t>() + t["tail_ms"].get<std::uint64_t>()) * 30 / 1000);
      // The preview before voicing holds it as long (the directives-only slide).
      if (slide == 3) {
        auto preview = doc.preview_with(3, true, std::nullopt);
        ASSERT_TRUE(preview) << preview.error().text();
        EXPECT_EQ(preview->timeline.duration_frames, t["duration_frames"].get<std::uint32_t>());
      }
    }
    // The slides' frames add up to the video's. Transitions therefore take their time from the
    // lead-in and tail inside the slides and do not overlap two slides or add frames between them.
    EXPECT_EQ(tavrel::testing::probe_video(video).frames, frames);
  }
}

}  // namespace
}  // namespace tavrel::export_
