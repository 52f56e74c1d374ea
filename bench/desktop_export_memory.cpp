// The memory the application keeps after voiced exports: the tavrel
// executable, headless, driven over its socket as a person's page drives it,
// on a project imported from an office-made deck of 3 slides. Before each
// export every slide's words change, so that each export voices every slide
// with the speech stand-in models and renders every slide anew with Chromium
// and ffmpeg.
// - BM_MemoryAfterExports/<n>: n exports in a row in the one process, each
//   checked to have voiced all 3 slides. The figures are the process's
//   resident memory in MiB (VmRSS of /proc/<pid>/status): start_mb with the
//   project imported, before any export; after_1_mb, after_12_mb and
//   after_<n>_mb once that export has answered and the process has settled
//   (its thread count back to what it was before the exports: the speech
//   engine's close, which runs beside the render, has ended); peak_mb the
//   highest of the settled figures; export_s the mean seconds of an export,
//   from its command to its answer.
// TVRL_BENCH_EXPORTS caps the exports (the smoke entry uses 2).
#include <benchmark/benchmark.h>
#include <sys/prctl.h>
#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "tvrl_base/fs.hpp"
#include "tvrl_base/json.hpp"

#include "render_decks.hpp"
#include "support/app_process.hpp"
#include "support/socket_project.hpp"
#include "support/voice_fixture.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using tavrel::testing::AppProcess;
using tavrel::testing::ShellClient;
using tvrl_base::json::Json;

constexpr std::uint32_t kSlides = 3;

std::size_t export_cap(std::size_t wanted) {
  const char* s = std::getenv("TVRL_BENCH_EXPORTS");
  const int cap = s != nullptr ? std::atoi(s) : 0;
  return cap >= 1 ? std::min<std::size_t>(wanted, static_cast<std::size_t>(cap)) : wanted;
}

// A field of /proc/<pid>/status as a number (kB for the memory fields); none when absent.
std::optional<double> status_field(pid_t pid, const std::string& name) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind(name + ":", 0) == 0) return std::strtod(line.c_str() + name.size() + 1, nullptr);
  }
  return std::nullopt;
}

double rss_mb(pid_t pid) { return status_field(pid, "VmRSS").value_or(0) / 1024; }

// Waits until the process runs no more threads than `threads` (at most two
// minutes); false when it never does.
bool settled(pid_t pid, double threads) {
  const auto deadline = Clock::now() + 120s;
  while (Clock::now() < deadline) {
    const auto now = status_field(pid, "Threads");
    if (!now) return false;
    if (*now <= threads) return true;
    std::this_thread::sleep_for(20ms);
  }
  return false;
}

std::string narration(std::uint32_t slide, std::size_t round) {
  return "In round " + std::to_string(round) + ", slide " + std::to_string(slide) +
         " shows how revenue grew in every region while costs fell, and the teams kept every promise "
         "they made this quarter.";
}

// The deck, made and imported through the application; the project's id, or an error.
struct Imported {
  std::string id;
  std::string error;
};

Imported import_deck(ShellClient& client, const fs::path& dir) {
  std::vector<render_decks::Slide> texts;
  std::vector<render_decks::Block> blocks;
  for (std::uint32_t i = 0; i < kSlides; ++i) {
    texts.push_back({"Quarter " + std::to_string(i + 1) + ": results by region",
                     "Revenue grew in every region; margins held at " + std::to_string(20 + i) + "%"});
    blocks.push_back({i, 0.1, 0.7, 0.35, 0.2, i % 2 == 0 ? "#2a6f97" : "#c8553d"});
  }
  if (const std::string made =
          render_decks::make_pptx(dir, {{"Deck", render_decks::fodp(25.4, 14.2875, texts, blocks)}});
      !made.empty()) {
    return {"", made};
  }
  auto [created, view] = client.invoke(
      "project_create", {{"pptx_path", (dir / "Deck.pptx").string()}, {"output_dir", (dir / "out").string()}},
      60s);
  if (!created) return {"", "project_create: " + view.dump()};
  const std::string id = view["project_id"].get<std::string>();
  auto [imported, summary] = client.invoke("project_import", {{"project_id", id}}, 300s);
  if (!imported) return {"", "project_import: " + summary.dump()};
  return {id, ""};
}

// Every slide's words changed for the round; an error, or empty.
std::string rewrite(ShellClient& client, const std::string& id, std::size_t round) {
  for (std::uint32_t slide = 1; slide <= kSlides; ++slide) {
    auto [ok, answer] = client.invoke(
        "ir_update_story", {{"project_id", id}, {"slide", slide}, {"text", narration(slide, round)}}, 60s);
    if (!ok) return "ir_update_story: " + answer.dump();
  }
  return "";
}

// The "voicing" steps among the messages that came with an export.
std::size_t voicing_events(const std::vector<Json>& messages) {
  return static_cast<std::size_t>(std::count_if(messages.begin(), messages.end(), [](const Json& m) {
    return m.is_object() && m.value("event", "") == "export:progress" && m["payload"].is_object() &&
           m["payload"].value("step", "") == "voicing";
  }));
}

void BM_MemoryAfterExports(benchmark::State& state) {
  ::prctl(PR_SET_CHILD_SUBREAPER, 1);
  tavrel::synthesize::testing::SpeechEnv speech;
  const std::size_t exports = export_cap(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) {
    auto dir = tvrl_base::TempDir::create("bench-export-memory-");
    if (!dir) return state.SkipWithError(dir.error().message.c_str());
    fs::create_directories(dir->path() / "home");
    AppProcess app(TVRL_TAVREL_EXE, tavrel::testing::office_env(dir->path()));
    if (!app.ok())
      return state.SkipWithError(("the application did not start: " + app.stderr_text()).c_str());
    ShellClient client = app.client();
    const Imported project = import_deck(client, dir->path());
    if (!project.error.empty()) return state.SkipWithError(project.error.c_str());
    const pid_t pid = app.pid();
    const double threads = status_field(pid, "Threads").value_or(0);
    const double start = rss_mb(pid);
    double first = 0;
    double twelfth = 0;
    double last = 0;
    double peak = 0;
    double spent = 0;
    const fs::path video = dir->path() / "video.mp4";
    for (std::size_t round = 1; round <= exports; ++round) {
      if (const std::string failed = rewrite(client, project.id, round); !failed.empty()) {
        return state.SkipWithError(failed.c_str());
      }
      const auto began = Clock::now();
      auto [ok, answer] =
          client.invoke("export_render", {{"project_id", project.id}, {"output_path", video.string()}}, 600s);
      spent += std::chrono::duration<double>(Clock::now() - began).count();
      if (!ok) return state.SkipWithError(("export_render: " + answer.dump()).c_str());
      if (const std::size_t voiced = voicing_events(client.take_held()); voiced != kSlides) {
        const std::string why = "export " + std::to_string(round) + " voiced " + std::to_string(voiced) +
                                " of " + std::to_string(kSlides) + " slides";
        return state.SkipWithError(why.c_str());
      }
      if (!settled(pid, threads)) return state.SkipWithError("the application's threads did not end");
      last = rss_mb(pid);
      if (round == 1) first = last;
      if (round == 12) twelfth = last;
      peak = std::max(peak, last);
    }
    state.counters["exports"] = static_cast<double>(exports);
    state.counters["start_mb"] = start;
    state.counters["after_1_mb"] = first;
    if (exports > 12) state.counters["after_12_mb"] = twelfth;
    state.counters["after_" + std::to_string(exports) + "_mb"] = last;
    state.counters["peak_mb"] = peak;
    state.counters["export_s"] = spent / static_cast<double>(exports);
  }
}
BENCHMARK(BM_MemoryAfterExports)->Arg(20)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace
