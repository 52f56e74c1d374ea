// Loads a render job file, renders it and prints the summary as one JSON line.
// Usage: tvrl_renderd_render JOB OUTPUT WORK [CHROME [FFMPEG]]
#include <chrono>
#include <csignal>
#include <cstdio>
#include <iostream>

#include "tvrl_renderd/leftovers.hpp"
#include "tvrl_renderd/model.hpp"
#include "tvrl_renderd/pipeline.hpp"

namespace {

volatile std::sig_atomic_t g_stop = 0;
void on_signal(int) { g_stop = 1; }

}  // namespace

int main(int argc, char** argv) {
  if (argc < 4 || argc > 6) {
    std::cerr << "usage: " << argv[0] << " JOB OUTPUT WORK [CHROME [FFMPEG]]\n";
    return 2;
  }
  // The browsers and ffmpeg lead their own process groups, so a terminal's
  // Ctrl-C reaches only this process: it becomes the render's cancel check.
  std::signal(SIGINT, on_signal);
  std::signal(SIGTERM, on_signal);
  auto job = tvrl_renderd::model::RenderJob::load(argv[1]);
  if (!job) {
    std::cerr << job.error().display() << "\n";
    return 1;
  }
  std::optional<std::filesystem::path> chrome;
  std::optional<std::filesystem::path> ffmpeg;
  if (argc > 4) chrome = argv[4];
  if (argc > 5) ffmpeg = argv[5];
  auto summary = tvrl_renderd::pipeline::render(
      {.job = *job,
       .output = argv[2],
       .work = argv[3],
       .chrome = chrome,
       .ffmpeg = ffmpeg,
       .progress = [](std::uint32_t done,
                      std::uint32_t total) { std::cerr << "frames " << done << "/" << total << "\n"; },
       .cancel = [] { return g_stop != 0; }});
  (void)tvrl_renderd::pipeline::wait_for_removals(std::chrono::minutes(10));
  if (!summary) {
    std::cerr << summary.error().display() << "\n";
    return 1;
  }
  std::cout << tvrl_renderd::pipeline::to_compact(*summary) << "\n";
  return 0;
}
