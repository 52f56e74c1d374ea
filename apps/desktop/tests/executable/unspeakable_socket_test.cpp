// Slides whose words no voice of the deck's language can read, through the
// executable's socket: a deck imported with the real office converter and
// PDFium, drafted from its slide text, voiced with the speech fixture models
// and exported with Chromium and ffmpeg.
#include <gtest/gtest.h>
#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "tvrl_base/fs.hpp"
#include "tvrl_base/json.hpp"

#include "render_decks.hpp"
#include "support/app_process.hpp"
#include "support/e2e.hpp"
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

std::string slide_file(const fs::path& root, const char* folder, std::uint32_t n, const char* ext) {
  return (root / "cache" / folder / "en" / ("slide_00" + std::to_string(n) + ext)).string();
}

TEST(UnspeakableSocket, KoreanAndHebrewSlidesPlaySilentWithAWarningAndTheDeckExports) {
  tvrl_base::TempDir tmp = std::move(tvrl_base::TempDir::create("tvrl-unspeakable-socket-").value());
  tavrel::synthesize::testing::SpeechEnv speech;
  const fs::path dir = tmp.path();
  fs::create_directories(dir / "home");
  ASSERT_TRUE(tavrel::testing::installed(
      {"/usr/bin/soffice", "/usr/bin/chromium", "/usr/bin/ffmpeg", "/usr/bin/ffprobe"}));
  // Mostly English, so the deck is taken for English; no language model, so
  // each slide is narrated from its own text.
  const std::string made = render_decks::make_pptx(
      dir, {{"Mixed", render_decks::fodp(25.4, 14.2875,
                                         {{"Quarterly results", "Revenue grew"},
                                          {"분기 실적", "모든 지역에서 매출이 늘었습니다"},
                                          {"Outlook", "Steady growth ahead"},
                                          {"תוצאות רבעוניות", "ההכנסות גדלו בכל האזורים"}})}});
  ASSERT_EQ(made, "");
  AppProcess app(TVRL_TAVREL_EXE, tavrel::testing::office_env(dir));
  ASSERT_TRUE(app.ok()) << app.stderr_text();
  ShellClient client = app.client();
  auto p = tavrel::testing::create_and_import(client, dir / "Mixed.pptx", dir / "out");
  ASSERT_TRUE(p);
  EXPECT_EQ(Json::parse(read_text(p->root / "project.json"))["settings"]["lang"], "en");

  auto [generated, summary] = client.invoke("project_generate", {{"project_id", p->id}}, 600s);
  ASSERT_TRUE(generated) << summary.dump() << app.stderr_text();
  const Json warnings =
      Json::parse(R"([{"slide":2,"message_key":"warning.tts.unspeakable","detail":"Hangul"},)"
                  R"({"slide":4,"message_key":"warning.tts.unspeakable","detail":"Hebrew"}])");
  EXPECT_EQ(summary["slides"], 4);
  EXPECT_EQ(summary["voiced"], 4);
  EXPECT_EQ(summary["warnings"], warnings);
  // Each slide's "ready" event: voiced, and the warning on the two slides.
  std::vector<std::string> ready;
  while (auto e = client.next_event("project:progress", 500ms)) {
    if ((*e)["stage"] != "ready") continue;
    ready.push_back(std::to_string((*e)["slide"].get<int>()) + " " + compact((*e)["voicing"]) + " " +
                    compact((*e)["message_key"]) + " " + compact((*e)["detail"]));
  }
  EXPECT_EQ(ready,
            (std::vector<std::string>{"1 true null null", "2 true \"warning.tts.unspeakable\" \"Hangul\"",
                                      "3 true null null", "4 true \"warning.tts.unspeakable\" \"Hebrew\""}));

  // The two slides hold silence as long as the estimate of their words.
  for (std::uint32_t n : {2u, 4u}) {
    SCOPED_TRACE(n);
    const std::string wav = read_text(slide_file(p->root, "audio", n, ".wav"));
    ASSERT_GT(wav.size(), 44u + 48000u / 2);
    EXPECT_EQ(wav.find_first_not_of('\0', 44), std::string::npos);
    const Json timeline = Json::parse(read_text(slide_file(p->root, "timeline", n, ".json")));
    EXPECT_EQ(timeline["audio"]["duration_ms"].get<std::uint64_t>() * 48, wav.size() - 44);
  }

  const fs::path video = dir / "Mixed.mp4";
  auto [exported, result] =
      client.invoke("export_render", {{"project_id", p->id}, {"output_path", video.string()}}, 900s);
  ASSERT_TRUE(exported) << result.dump() << app.stderr_text();
  std::uint64_t frames = 0;
  for (std::uint32_t n : {1u, 2u, 3u, 4u}) {
    frames += Json::parse(read_text(slide_file(p->root, "timeline", n, ".json")))["duration_frames"]
                  .get<std::uint64_t>();
  }
  const auto streams = tavrel::testing::probe_video(video);
  EXPECT_EQ(streams.codecs, (std::vector<std::string>{"h264", "aac"}));
  EXPECT_EQ(streams.frames, frames);
  EXPECT_EQ(result["frames"], frames);
  EXPECT_EQ(Json::parse(read_text(p->root / "cache" / "render_job.json"))["slides"].size(), 4u);
}

}  // namespace
}  // namespace tavrel
