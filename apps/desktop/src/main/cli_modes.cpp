#include "main/cli_modes.hpp"

#include <signal.h>
#include <unistd.h>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <iostream>
#include <system_error>
#include <utility>

#include "tvrl_base/fs.hpp"
#include "tvrl_probe/probe.hpp"
#include "tvrl_renderd/leftovers.hpp"
#include "tvrl_renderd/model.hpp"
#include "tvrl_renderd/output_file.hpp"
#include "tvrl_renderd/pipeline.hpp"
#include "tvrl_renderd/progress.hpp"

#include "jobs/export.hpp"
#include "main/options.hpp"

namespace tavrel {

namespace fs = std::filesystem;

namespace {

std::optional<fs::path> find(const HelperLookup& lookup, tavrel::sidecars::Helper helper) {
  return lookup ? lookup(helper) : tavrel::sidecars::locate(helper);
}

fs::path temp_dir() {
  std::error_code ec;
  fs::path dir = fs::temp_directory_path(ec);
  return ec ? fs::path("/tmp") : dir;
}

}  // namespace

fs::path executable_dir() {
  return tavrel::sidecars::running_executable().value_or(fs::path()).parent_path();
}

int probe(const std::vector<std::string>& args, const HelperLookup& lookup) {
  tvrl_probe::ProbeConfig config;
  const fs::path exe_dir = executable_dir();
  const auto work = cli::option_value(args, "--work");
  config.work = work ? fs::path(*work) : temp_dir() / "tavrel-probe";
  if (const auto dir = cli::option_value(args, "--sidecars")) {
    config.sidecars = *dir;
  } else {
    config.sidecars = exe_dir / "sidecars";
    const std::pair<const char*, tavrel::sidecars::Helper> helpers[] = {
        {"libreoffice", tavrel::sidecars::Helper::Soffice},
        {"chrome", tavrel::sidecars::Helper::Chrome},
        {"llama", tavrel::sidecars::Helper::LlamaServer},
        {"ffmpeg", tavrel::sidecars::Helper::Ffmpeg},
        {"fonts", tavrel::sidecars::Helper::Fonts},
        {"voicevox", tavrel::sidecars::Helper::VoicevoxLibs},
    };
    for (const auto& [name, helper] : helpers) {
      if (auto path = find(lookup, helper)) config.overrides[name] = *path;
    }
  }
  if (const auto models = cli::option_value(args, "--models")) {
    config.models = fs::path(*models);
  } else {
    config.models = tavrel::sidecars::models_dir();
  }
  const auto model = cli::option_value(args, "--model");
  const auto mmproj = cli::option_value(args, "--mmproj");
  if (model && mmproj) config.model = std::make_pair(fs::path(*model), fs::path(*mmproj));

  const tvrl_probe::Report report = tvrl_probe::run(config);
  const std::string text = tvrl_probe::report_text(report);
  const auto out = cli::option_value(args, "--out");
  const fs::path report_file = out ? fs::path(*out) : config.work / "probe-report.json";
  std::error_code ec;
  if (report_file.has_parent_path()) fs::create_directories(report_file.parent_path(), ec);
  if (!ec) (void)tvrl_base::write_file_atomic(report_file, text);
  std::cout << text << "\n" << std::flush;
  return report.ok ? 0 : 1;
}

namespace {

std::atomic<bool> g_render_cancelled{false};

void on_render_signal(int) { g_render_cancelled.store(true); }

// "1:05" or "1:02:03".
std::string clock_text(std::uint64_t ms) {
  const std::uint64_t s = ms / 1000;
  char text[32];
  if (s >= 3600) {
    std::snprintf(text, sizeof text, "%llu:%02llu:%02llu", static_cast<unsigned long long>(s / 3600),
                  static_cast<unsigned long long>(s / 60 % 60), static_cast<unsigned long long>(s % 60));
  } else {
    std::snprintf(text, sizeof text, "%llu:%02llu", static_cast<unsigned long long>(s / 60),
                  static_cast<unsigned long long>(s % 60));
  }
  return text;
}

// One progress line on the terminal, rewritten in place: the whole render's
// share, the step with its count (a percentage for the join and the write),
// the elapsed time and the whole render's time left once it can be told.
std::string progress_line(const tvrl_renderd::pipeline::StepReport& r,
                          const tvrl_renderd::progress::Overall& overall) {
  std::string line = std::to_string(static_cast<int>(overall.share * 100)) + "%  " + r.step + " ";
  if (r.step == "capturing" || r.step == "encoding") {
    line += std::to_string(r.done) + "/" + std::to_string(r.total) + " frames";
  } else {
    line += std::to_string(r.total == 0 ? 100 : r.done * 100 / r.total) + "%";
  }
  line += "  " + clock_text(r.elapsed_ms);
  // The time left rounded up: never "0:00" while work remains.
  if (overall.remaining_ms && overall.share < 1)
    line += ", about " + clock_text((*overall.remaining_ms + 999) / 1000 * 1000) + " left";
  return line;
}

}  // namespace

int render(const std::vector<std::string>& args, const HelperLookup& lookup) {
  const auto job_file = cli::option_value(args, "--job");
  const auto out = cli::option_value(args, "--out");
  if (!job_file || !out) {
    std::cerr << "usage: tavrel --render --job FILE --out FILE [--work DIR]\n";
    return 2;
  }
  const auto work_arg = cli::option_value(args, "--work");
  const fs::path work = work_arg ? fs::path(*work_arg) : temp_dir() / "tavrel-render";
  // The render owns its work folder: a video written there would be removed or overwrite its records.
  if (tvrl_renderd::output::within_folder(*out, work)) {
    std::cerr << "RENDER_FAILED: the output " << *out << " is inside the work folder " << work.string()
              << "; choose an output outside it\n";
    return 1;
  }
  const auto chrome = find(lookup, tavrel::sidecars::Helper::Chrome);
  const auto ffmpeg = find(lookup, tavrel::sidecars::Helper::Ffmpeg);
  if (!chrome || !ffmpeg) {
    std::cerr << "bundled chrome/ffmpeg helper not found\n";
    return 1;
  }
  auto job = tvrl_renderd::model::RenderJob::load(*job_file);
  if (!job) {
    std::cerr << "RENDER_FAILED: " << job.error().display() << "\n";
    return 1;
  }
  // What the render makes beside the output is recorded in the user's own
  // data folder under the work folder's place, never in the work folder.
  tvrl_renderd::pipeline::WorkRules rules;
  std::error_code ec;
  fs::path place = fs::weakly_canonical(work, ec);
  if (ec) place = work;
  rules.outside_record = export_::outside_record("work " + place.native());
  // A render that could not write its video or its record ends before it begins.
  auto writable = tvrl_renderd::output::try_beside(*out);
  if (writable && !rules.outside_record.empty()) {
    writable = tvrl_renderd::pipeline::try_outside_record(rules.outside_record);
  }
  if (!writable) {
    std::cerr << "RENDER_FAILED: " << writable.error().display() << "\n";
    return 1;
  }
  // The renderer's browsers and ffmpeg run in process groups of their own, so a
  // terminal's Ctrl-C reaches only this process: turn it into the cancel check.
  g_render_cancelled.store(false);
  struct sigaction action {};
  action.sa_handler = on_render_signal;
  sigemptyset(&action.sa_mask);
  struct sigaction old_int {
  }, old_term{};
  sigaction(SIGINT, &action, &old_int);
  sigaction(SIGTERM, &action, &old_term);
  // A progress line only where a person watches; a pipe or a log stays quiet.
  tvrl_renderd::pipeline::StepProgress steps;
  std::size_t shown = 0;
  tvrl_renderd::progress::ExportEstimate estimate;
  if (::isatty(STDERR_FILENO) == 1) {
    steps = [&shown, &estimate](const tvrl_renderd::pipeline::StepReport& r) {
      std::string line = progress_line(r, estimate.step(r));
      const std::size_t width = line.size();
      if (line.size() < shown) line.append(shown - line.size(), ' ');
      shown = width;
      std::cerr << "\r" << line << std::flush;
    };
  }
  auto summary = tvrl_renderd::pipeline::render({.job = *job,
                                                 .output = *out,
                                                 .work = work,
                                                 .chrome = chrome,
                                                 .ffmpeg = ffmpeg,
                                                 .cancel = [] { return g_render_cancelled.load(); },
                                                 .commit = [] { return !g_render_cancelled.load(); },
                                                 .rules = rules,
                                                 .steps = steps});
  if (shown > 0) std::cerr << "\n" << std::flush;
  sigaction(SIGINT, &old_int, nullptr);
  sigaction(SIGTERM, &old_term, nullptr);
  // The dropped frames are deleted before the process ends; a signal during
  // the wait ends the process as usual, and the next render resumes the deletion.
  (void)tvrl_renderd::pipeline::wait_for_removals(std::chrono::minutes(10));
  if (!summary) {
    std::cerr << "RENDER_FAILED: " << summary.error().display() << "\n";
    return 1;
  }
  std::cout << tvrl_renderd::pipeline::to_compact(*summary) << "\n" << std::flush;
  return 0;
}

}  // namespace tavrel
