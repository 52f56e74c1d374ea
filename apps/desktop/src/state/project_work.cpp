/*
 * Records the latest export and the latest import or generation of a project, so that a view can
 * show their state at any time. A begin call hands out a run number, which the job passes back
 * when it ends or fails; a report whose number no longer matches a running record is ignored.
 * Starts, outcomes and accepted cancel changes are published as a full view, while progress is
 * stored silently. Closing a project drops its records and blocks new ones until closed is called.
 * One mutex guards all of this, and ended_ wakes those waiting for a generation.
 */
#include "state/project_work.hpp"

#include <algorithm>
#include <utility>

#include "state/app_state.hpp"

namespace tavrel::commands {

using tvrl_base::json::Json;

namespace {

Json optional_error(const std::optional<error::AppError>& e) { return e ? error::to_json(*e) : Json(nullptr); }

Json numbers(const std::vector<std::uint32_t>& list) {
  Json out = Json::array();
  for (const std::uint32_t n : list) out.push_back(n);
  return out;
}

void add_once(std::vector<std::uint32_t>& list, std::uint32_t n) {
  // Keeps the list sorted and free of duplicates: adding 2 to {1, 3} finds the position of 3 and
  // gives {1, 2, 3}; adding 2 again changes nothing.
  const auto at = std::lower_bound(list.begin(), list.end(), n);
  if (at == list.end() || *at != n) list.insert(at, n);
}

// The list without the slide's entry, then {slide, message_key, detail} at its end.
void replace_for_slide(Json& list, std::uint32_t slide, const std::string& key, Json detail) {
  // Entries are ordered by their latest report, not by slide: with entries for 1, 2, 3, a new one
  // for 1 gives 2, 3, 1. An entry without a slide reads as null, matches no number and is kept.
  Json kept = Json::array();
  for (const Json& w : list) {
    if (!(w.value("slide", Json(nullptr)) == Json(slide))) kept.push_back(w);
  }
  kept.push_back({{"slide", slide}, {"message_key", key}, {"detail", std::move(detail)}});
  list = std::move(kept);
}

std::optional<std::uint32_t> slide_of(const Json& progress) {
  const auto it = progress.find("slide");
  // The number must be stored as unsigned. A negative, fractional or text value counts as no
  // slide, and so does a positive number put into the Json from a signed int.
  if (it == progress.end() || !it->is_number_unsigned()) return std::nullopt;
  return it->get<std::uint32_t>();
}

}  // namespace

std::optional<ProjectWork::Run> ProjectWork::begin_export(const std::string& project_id,
                                                          const std::string& output) {
  std::lock_guard<std::mutex> lock(mutex_);
  // Run 0 means the project is closing and nothing was recorded; later reports with it are dropped
  // by running_export. No value at all means another export is still running.
  if (closing_.count(project_id) != 0) return Run{0};
  Entry& entry = entries_[project_id];
  if (entry.exported && entry.exported->running) return std::nullopt;
  ExportRecord record;
  // Exports and generations draw from the same counter, so a new run gets a number different from
  // those before it, whichever kind they were.
  record.run = ++last_run_;
  record.output = output;
  // Replaces the ended export's record whole, so its result, error and cancel state do not show up
  // in the new run.
  entry.exported = std::move(record);
  publish_locked(project_id);
  return entry.exported->run;
}

// Call with mutex_ held, and use the pointer no longer than the lock: a close or a new export
// destroys the record. Matching the run keeps a late report of an older export away from its
// successor.
ProjectWork::ExportRecord* ProjectWork::running_export(const std::string& project_id, Run run) {
  if (run == 0) return nullptr;
  const auto it = entries_.find(project_id);
  if (it == entries_.end() || !it->second.exported) return nullptr;
  ExportRecord& record = *it->second.exported;
  return record.run == run && record.running ? &record : nullptr;
}

void ProjectWork::export_progress(const std::string& project_id, Run run, const Json& payload) {
  std::lock_guard<std::mutex> lock(mutex_);
  ExportRecord* record = running_export(project_id, run);
  if (record == nullptr) return;
  // A stage's own mark carries no share: the last step's stays.
  if (!payload.contains("step") && record->progress.is_object() && record->progress.contains("step")) return;
  // Not published: the new progress shows in the next view asked for or in the next published
  // change.
  record->progress = payload;
}

void ProjectWork::export_cancel(const std::string& project_id, std::string_view cancel) {
  std::lock_guard<std::mutex> lock(mutex_);
  const auto it = entries_.find(project_id);
  if (it == entries_.end() || !it->second.exported || !it->second.exported->running) return;
  ExportRecord& record = *it->second.exported;
  // A refusal says more than the cancel asked before it.
  if (record.cancel == cancel || record.cancel == "written") return;
  record.cancel = std::string(cancel);
  publish_locked(project_id);
}

void ProjectWork::end_export(const std::string& project_id, Run run, Json result) {
  std::lock_guard<std::mutex> lock(mutex_);
  ExportRecord* record = running_export(project_id, run);
  if (record == nullptr) return;
  // From here on running_export no longer finds this run, so the first outcome stands and a second
  // end or fail has no effect.
  record->running = false;
  record->result = std::move(result);
  publish_locked(project_id);
}

void ProjectWork::fail_export(const std::string& project_id, Run run, error::AppError error) {
  std::lock_guard<std::mutex> lock(mutex_);
  ExportRecord* record = running_export(project_id, run);
  if (record == nullptr) return;
  record->running = false;
  record->error = std::move(error);
  publish_locked(project_id);
}

ProjectWork::Begun ProjectWork::begin_generation(const std::string& project_id, Step step) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (closing_.count(project_id) != 0) return {};
  Entry& entry = entries_[project_id];
  std::optional<GenerationRecord>& held = entry.generation;
  if (held && held->running) {
    // A generate request during a running generate starts nothing and gets that run's number,
    // which wait_generation accepts. The other combinations, such as an import during a generate,
    // get an empty answer.
    if (step == Step::Generate && held->step == Step::Generate) return {0, held->run};
    return {};
  }
  GenerationRecord record;
  record.run = ++last_run_;
  record.step = step;
  record.stage = step == Step::Import ? "importing" : "scripting";
  // A first run's generation follows its import: the import's answer stays with it.
  if (step == Step::Generate && held && held->step == Step::Import && !held->error) {
    // Must come before held is overwritten below. After an import of 12 pages the generation
    // starts with a total of 12; one that follows another generation takes over neither value.
    record.imported = std::move(held->answer);
    record.total = held->total;
  }
  held = std::move(record);
  publish_locked(project_id);
  return {held->run, std::nullopt};
}

ProjectWork::GenerationRecord* ProjectWork::generation_of(const std::string& project_id, Run run) {
  const auto it = entries_.find(project_id);
  if (it == entries_.end() || !it->second.generation) return nullptr;
  GenerationRecord& record = *it->second.generation;
  // An ended record gives null as well, so only the first outcome of a run is recorded. The caller
  // holds mutex_, as for running_export.
  return record.run == run && record.running ? &record : nullptr;
}

// Takes no run number: the report goes to whichever import or generation of the project is
// running, and is dropped when none is.
void ProjectWork::generation_progress(const std::string& project_id, const Json& progress) {
  std::lock_guard<std::mutex> lock(mutex_);
  const auto it = entries_.find(project_id);
  if (it == entries_.end() || !it->second.generation || !it->second.generation->running) return;
  GenerationRecord& g = *it->second.generation;
  // Taken before the slide is looked at, so a report without a slide can still set the total.
  g.total = progress.value("total", g.total);
  const std::optional<std::uint32_t> slide = slide_of(progress);
  if (!slide) return;
  // Read as Json because value() with a string default throws when the member is null; here null
  // just means there is no warning.
  const Json key = progress.value("message_key", Json(nullptr));
  if (key.is_string()) {
    replace_for_slide(g.warnings, *slide, key.get<std::string>(), progress.value("detail", Json(nullptr)));
  }
  g.stage = progress.value("stage", g.stage);
  // A slide is current until its "ready" report: slide 3 in another stage sets current to 3, then
  // "ready" clears it and adds 3 to done, and to voiced if voicing is true.
  if (g.stage != "ready") {
    g.current = slide;
    return;
  }
  g.current.reset();
  add_once(g.done, *slide);
  if (progress.value("voicing", false)) add_once(g.voiced, *slide);
  const Json text = progress.value("text_draft", Json(nullptr));
  // The draft's text goes in as the entry's message_key, with a null detail; a newer draft for the
  // slide takes its place.
  if (text.is_string()) replace_for_slide(g.text_drafts, *slide, text.get<std::string>(), nullptr);
}

void ProjectWork::end_generation(const std::string& project_id, Run run, Json answer) {
  std::lock_guard<std::mutex> lock(mutex_);
  GenerationRecord* record = generation_of(project_id, run);
  if (record == nullptr) return;
  record->running = false;
  record->current.reset();
  if (record->step == Step::Import) {
    // An import counts "pages", a generation "slides"; an answer without its key leaves the total
    // as it was.
    record->total = answer.value("pages", record->total);
    record->stage = "scripting";
  } else {
    record->stage = "ready";
    record->total = answer.value("slides", record->total);
  }
  // Moved last, because the totals above are read from it.
  record->answer = std::move(answer);
  publish_locked(project_id);
  ended_.notify_all();
}

void ProjectWork::fail_generation(const std::string& project_id, Run run, error::AppError error) {
  std::lock_guard<std::mutex> lock(mutex_);
  GenerationRecord* record = generation_of(project_id, run);
  if (record == nullptr) return;
  record->running = false;
  // Just the current slide is cleared: done, voiced and the warnings stay, so the view still shows
  // how far the failed run came.
  record->current.reset();
  record->stage = "failed";
  record->error = std::move(error);
  publish_locked(project_id);
  ended_.notify_all();
}

std::optional<tvrl_base::Result<Json, error::AppError>> ProjectWork::wait_generation(
    const std::string& project_id, Run run) {
  std::unique_lock<std::mutex> lock(mutex_);
  // Looked up afresh on each call: the wait releases the lock, and meanwhile the record can be
  // erased by closing, dropped by seen or replaced by a new run, which would leave an earlier
  // pointer dangling.
  const auto recorded = [&]() -> const GenerationRecord* {
    const auto it = entries_.find(project_id);
    if (it == entries_.end() || !it->second.generation || it->second.generation->run != run) return nullptr;
    return &*it->second.generation;
  };
  ended_.wait(lock, [&] {
    const GenerationRecord* record = recorded();
    // A vanished record ends the wait too; otherwise a waiter would hang after its project was
    // closed.
    return record == nullptr || !record->running;
  });
  const GenerationRecord* record = recorded();
  // No value means the run is no longer on record, which differs from a run that failed with an
  // error.
  if (record == nullptr) return std::nullopt;
  // Error and answer are copied out, since other waiters and the view may still need them.
  if (record->error) return tvrl_base::Result<Json, error::AppError>(tvrl_base::err(*record->error));
  return tvrl_base::Result<Json, error::AppError>(record->answer);
}

Json ProjectWork::view_locked(const std::string& project_id) const {
  Json out = Json::object();
  out["project_id"] = project_id;
  // Both keys are set up front, so a project without records still yields a complete object with
  // nulls.
  out["export"] = nullptr;
  out["generation"] = nullptr;
  const auto it = entries_.find(project_id);
  if (it == entries_.end()) return out;
  if (const auto& e = it->second.exported) {
    out["export"] = {{"run", e->run},
                     {"running", e->running},
                     {"output", e->output},
                     {"progress", e->progress},
                     {"cancel", e->cancel.empty() ? Json(nullptr) : Json(e->cancel)},
                     {"result", e->result},
                     {"error", optional_error(e->error)}};
  }
  if (const auto& g = it->second.generation) {
    // The record has one answer field for both steps, so it goes out as the summary just for a
    // generation that ended without error; an import's answer goes out under "imported".
    const bool summary = g->step == Step::Generate && !g->running && !g->error;
    out["generation"] = {{"run", g->run},
                         {"running", g->running},
                         {"step", g->step == Step::Import ? "import" : "generate"},
                         {"stage", g->stage},
                         {"total", g->total},
                         {"current", g->current ? Json(*g->current) : Json(nullptr)},
                         {"done", numbers(g->done)},
                         {"voiced", numbers(g->voiced)},
                         {"warnings", g->warnings},
                         {"text_drafts", g->text_drafts},
                         {"imported", g->step == Step::Import ? g->answer : g->imported},
                         {"summary", summary ? g->answer : Json(nullptr)},
                         {"error", optional_error(g->error)}};
  }
  return out;
}

Json ProjectWork::view(const std::string& project_id) const {
  std::lock_guard<std::mutex> lock(mutex_);
  return view_locked(project_id);
}

void ProjectWork::publish_locked(const std::string& project_id) const {
  // Sent with mutex_ held, so events leave in the order of the changes. The handle's emit must not
  // call back into this object on the same thread, as the mutex is not recursive. Without a handle
  // the change is recorded but not sent.
  if (auto handle = app_.get()) handle->emit(kWorkEvent, view_locked(project_id));
}

void ProjectWork::drop_if_empty(const std::string& project_id) {
  const auto it = entries_.find(project_id);
  if (it != entries_.end() && !it->second.exported && !it->second.generation) entries_.erase(it);
}

void ProjectWork::seen(const std::string& project_id, std::optional<Run> export_run,
                       std::optional<Run> generation_run) {
  std::lock_guard<std::mutex> lock(mutex_);
  const auto it = entries_.find(project_id);
  if (it == entries_.end()) return;
  Entry& entry = it->second;
  bool forgot = false;
  // The run must match and have ended: word that run 4 was seen does not drop a run 5 started
  // since.
  if (export_run && entry.exported && !entry.exported->running && entry.exported->run == *export_run) {
    entry.exported.reset();
    forgot = true;
  }
  if (generation_run && entry.generation && !entry.generation->running &&
      entry.generation->run == *generation_run) {
    entry.generation.reset();
    forgot = true;
  }
  // This may erase the entry that the reference above points to, so nothing may use it afterwards.
  drop_if_empty(project_id);
  if (forgot) publish_locked(project_id);
}

void ProjectWork::closing(const std::string& project_id) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    closing_.insert(project_id);
    // Done under the same lock as the mark above, so no begin can put a record back in between;
    // reports from jobs still winding down then find no entry.
    entries_.erase(project_id);
  }
  // Waiters wake, find their record gone and return without a value.
  ended_.notify_all();
}

void ProjectWork::closed(const std::string& project_id) {
  std::lock_guard<std::mutex> lock(mutex_);
  const auto it = closing_.find(project_id);
  if (it != closing_.end()) closing_.erase(it);
  // Sent even if the project had no records, as the usual view plus "closed"; the mark is lifted
  // first, so new work is accepted again once the lock is released.
  Json told = view_locked(project_id);
  told["closed"] = true;
  if (auto handle = app_.get()) handle->emit(kWorkEvent, told);
}

}  // namespace tavrel::commands
