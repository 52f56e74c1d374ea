// The first run: the check and download of every pack that is not ready, run once by
// the core for every page it serves. Its state is kept here, so a page opened or
// reloaded while it runs shows it as it stands (step, progress, failure) and follows
// it through "models:first_run" and "models:progress".
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "tvrl_base/json.hpp"

#include "commands/models_ui.hpp"

namespace tavrel::models_ui {

inline constexpr std::string_view kFirstRunEvent = "models:first_run";

struct FirstRunView {
  // "idle" before any run, "checking", "downloading", then "ready" or "error".
  std::string phase = "idle";
  std::uint64_t run = 0;         // 0 before the first run; one more for each retry
  std::uint64_t revision = 0;    // advances with every change; a page keeps the highest
  bool went_on = false;          // the person went on without what failed
  std::uint64_t elapsed_ms = 0;  // since the run started (to its end once ended)
  std::optional<std::string> current;  // the pack being downloaded
  std::optional<AppError> error;       // why the run ended in "error"
  std::optional<std::string> error_pack;
  std::vector<ModelStatusView> models;  // every pack as it is now
  // The last event of each pack's downloads since the run began (those of later downloads
  // too, started from elsewhere).
  std::vector<ModelProgress> progress;
  std::uint64_t progress_since = 0;  // not in the JSON
  std::vector<SetAsideView> set_aside;  // what the run's downloads moved aside
};

// Keys phase, run, revision, went_on, elapsed_ms, current (or null), error (or null),
// error_pack (or null), models, progress, set_aside.
tvrl_base::json::Json to_json(const FirstRunView& view);

// The first run as it stands; starts nothing. Thread-safe.
FirstRunView first_run_state();

// Starts the first run on this thread when none has run in this process, or when
// `retry` is set and the last one ended in "error"; otherwise waits until the one
// running has ended. Answers the state once the run has ended: "ready", or "error"
// with the failure of the pack that stopped it (the packs are downloaded one after
// another, in manifest order). Each change is broadcast as "models:first_run", the
// downloads' progress as "models:progress". Thread-safe.
FirstRunView first_run(const Emit& emit, bool retry);

// Records that the person went on after a run that ended in "error" (broadcast when it
// changes); answers the state. Thread-safe.
FirstRunView first_run_proceed(const Emit& emit);

// The application is ending: a run under way starts no further pack (its download is
// stopped through the cancel registry) and ends in "error", cancelled. Thread-safe.
void stop_first_run();

// Forgets every run (tests only; no run may be under way).
void reset_first_run_for_testing();

}  // namespace tavrel::models_ui
