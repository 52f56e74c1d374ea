// The work under way of each open project (its export, its generation) and
// what each run ended with until a page has shown it, so that a page that
// loads (a reload, a second tab, a window whose page process ended, a reopen)
// joins the run as it stands. Each start and end, a page's word that it has
// shown an outcome, and the project's close are broadcast as "project:work"
// with the project's view; the runs' steps go out as their own events
// ("export:progress", "project:progress") and are folded in here.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "tvrl_base/json.hpp"
#include "tvrl_base/result.hpp"
#include "tvrl_ir/error.hpp"

namespace tavrel::commands {

class HandleCell;

inline constexpr std::string_view kWorkEvent = "project:work";

// Thread-safe. Its lock is taken alone and held while a "project:work" event
// is handed to the windows (which never blocks), so that no event of a run
// follows the answer of its project's close.
class ProjectWork {
 public:
  // A run's number, from 1 in this process; 0 for a run that is not recorded.
  using Run = std::uint64_t;
  enum class Step { Import, Generate };

  // Events go out through the cell's handle once it is set.
  explicit ProjectWork(const HandleCell& app) : app_(app) {}
  ProjectWork(const ProjectWork&) = delete;
  ProjectWork& operator=(const ProjectWork&) = delete;

  // An export of the project to `output` begins: its run, or 0 (nothing
  // recorded) while the project is being closed; none while an export of it
  // is recorded running (the caller answers E507). Replaces the last
  // export's held outcome.
  std::optional<Run> begin_export(const std::string& project_id, const std::string& output);
  // The run's last "export:progress" payload with a step (one without, a
  // stage's mark, only until the first step); not broadcast.
  void export_progress(const std::string& project_id, Run run, const tvrl_base::json::Json& payload);
  // A cancel of the running export: "asked" (answered true) or "written"
  // (refused: its video is written).
  void export_cancel(const std::string& project_id, std::string_view cancel);
  // The run ended with the command's answer, or failed.
  void end_export(const std::string& project_id, Run run, tvrl_base::json::Json result);
  void fail_export(const std::string& project_id, Run run, error::AppError error);

  struct Begun {
    Run run = 0;                // this call's run, or 0 when it is not recorded
    std::optional<Run> joins;  // a running generation this call waits for instead
  };
  // A generation step of the project begins. A generation run while one is
  // recorded running joins it (`joins`); an import while a generation step
  // runs, or anything while the project is being closed, is not recorded.
  // A generation that follows an import ended well keeps its answer
  // ("imported"); anything else replaces the held outcome.
  Begun begin_generation(const std::string& project_id, Step step);
  // One "project:progress" payload of the project's running generation:
  // total, stage, current slide, done and voiced slides, warnings and text
  // drafts as a page folds them; not broadcast.
  void generation_progress(const std::string& project_id, const tvrl_base::json::Json& progress);
  // The step ended with its answer (the import's summary, the generation's
  // summary), or failed.
  void end_generation(const std::string& project_id, Run run, tvrl_base::json::Json answer);
  void fail_generation(const std::string& project_id, Run run, error::AppError error);
  // Waits until the run has ended and answers what it ended with; none once
  // it is no longer recorded (its project was closed).
  std::optional<tvrl_base::Result<tvrl_base::json::Json, error::AppError>> wait_generation(
      const std::string& project_id, Run run);

  // Keys project_id, export (null, or run, running, output, progress,
  // cancel, result, error) and generation (null, or run, running, step,
  // stage, total, current, done, voiced, warnings, text_drafts, imported,
  // summary, error).
  tvrl_base::json::Json view(const std::string& project_id) const;
  // Forgets the held outcome of the runs a page has shown (ended ones only)
  // and, when it held one of them, tells every page the view without it.
  void seen(const std::string& project_id, std::optional<Run> export_run, std::optional<Run> generation_run);

  // The project's close begins: its records are dropped (a waiter is
  // answered none) and nothing of it is recorded until `closed`.
  void closing(const std::string& project_id);
  // The close is done (its jobs stopped, the project out of the registry):
  // every page is told the view with no run and "closed": true.
  void closed(const std::string& project_id);

 private:
  struct ExportRecord {
    Run run = 0;
    bool running = true;
    std::string output;
    tvrl_base::json::Json progress;
    std::string cancel;
    tvrl_base::json::Json result;
    std::optional<error::AppError> error;
  };
  struct GenerationRecord {
    Run run = 0;
    bool running = true;
    Step step = Step::Generate;
    std::string stage;
    std::uint32_t total = 0;
    std::optional<std::uint32_t> current;
    std::vector<std::uint32_t> done;
    std::vector<std::uint32_t> voiced;
    tvrl_base::json::Json warnings = tvrl_base::json::Json::array();
    tvrl_base::json::Json text_drafts = tvrl_base::json::Json::array();
    tvrl_base::json::Json imported;
    tvrl_base::json::Json answer;
    std::optional<error::AppError> error;
  };
  struct Entry {
    std::optional<ExportRecord> exported;
    std::optional<GenerationRecord> generation;
  };

  tvrl_base::json::Json view_locked(const std::string& project_id) const;
  // Under the lock: the project's view to every window.
  void publish_locked(const std::string& project_id) const;
  ExportRecord* running_export(const std::string& project_id, Run run);
  GenerationRecord* generation_of(const std::string& project_id, Run run);
  void drop_if_empty(const std::string& project_id);

  const HandleCell& app_;
  mutable std::mutex mutex_;
  std::condition_variable ended_;
  std::map<std::string, Entry> entries_;
  std::multiset<std::string> closing_;
  Run last_run_ = 0;
};

}  // namespace tavrel::commands
