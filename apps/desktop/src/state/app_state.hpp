// The application's shared state: the documents and registry of open
// projects, the translation queue, the export cancel flags, the projects'
// running jobs and their work under way, and the application handle; the
// verbs by which the rest of
// the application reaches them (no file outside state/ takes these locks),
// the save, and the "project:progress" event.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "tvrl_base/json.hpp"
#include "tvrl_base/result.hpp"
#include "tvrl_ir/error.hpp"
#include "tvrl_ir/workspace.hpp"
#include "tvrl_project/error.hpp"
#include "tvrl_project/store.hpp"

#include "state/app_handle.hpp"
#include "state/cancel_flags.hpp"
#include "state/project_jobs.hpp"
#include "state/project_work.hpp"
#include "state/translation_queue.hpp"

namespace tavrel::commands {

using error::AppError;

// One open project with a folder. The store holds the folder's FileLock
// (store.lock()); once closed, the project counts as not open for everyone.
struct OpenProject {
  tvrl_project::store::ProjectStore store;
  bool closed = false;
};

// An OpenProject behind its own mutex, shared by the registry and by every
// command working on it. `closed` is read and written under `mutex` only.
struct GuardedProject {
  explicit GuardedProject(OpenProject p) : project(std::move(p)) {}
  std::mutex mutex;
  OpenProject project;
};
using ProjectHandle = std::shared_ptr<GuardedProject>;

// "E402" / "error.project.not_found" with "project_id=" and the id as given.
AppError project_not_found(std::string_view project_id);

// Payload of "project:progress"; every key is always written.
struct ProjectProgress {
  std::string project_id;
  std::optional<std::uint32_t> slide;  // null: the whole deck
  std::uint32_t total = 0;
  std::string stage;  // "scripting", "voicing", "ready"
  bool voicing = false;
  std::optional<std::string> message_key;
  std::optional<std::string> detail;
  // Why the slide's narration was read from its own text ("error.llm.*"); absent when not.
  std::optional<std::string> text_draft{};
  bool operator==(const ProjectProgress&) const = default;
};
// Keys project_id, slide, total, stage, voicing, message_key, detail, and
// text_draft only when set.
tvrl_base::json::Json to_json(const ProjectProgress& p);

// A cell that is set at most once and read from any thread.
class HandleCell {
 public:
  // False (and the handle discarded) when already set.
  bool set(std::shared_ptr<AppHandle> handle);
  // Null until set.
  std::shared_ptr<AppHandle> get() const;

 private:
  mutable std::mutex mutex_;
  std::shared_ptr<AppHandle> handle_;
};

// Lock order: when two of these locks are held at once they are taken as
// project (GuardedProject::mutex), then registry_mutex, then workspaces_mutex,
// and released in reverse. No code takes a project lock while holding the
// registry or the workspace map, nor the registry while holding the
// workspace map. translation.mutex, the export flags', the jobs', a job's
// event gate (held while its event is handed to the windows), the work
// records' (held the same way; the handle cell's is taken inside both) and
// opening_mutex are always taken alone. No save writes while the
// workspace map is held; no lock is held across long work (synthesis of
// more than one slide, a model call, an office conversion, a capture).
// A holder that throws releases its lock through its guard, and the next
// taker proceeds without further check.
class Shared final : public translate::Host {
 public:
  Shared() = default;
  Shared(const Shared&) = delete;
  Shared& operator=(const Shared&) = delete;
  // Tears the fields down in declaration order.
  ~Shared() override;

  // The narration documents of every open project, and the demo under "demo".
  std::mutex workspaces_mutex;
  std::map<std::string, workspace::Workspace> workspaces;
  // The open projects with a folder, by project id.
  mutable std::mutex registry_mutex;
  std::map<std::string, ProjectHandle> registry;
  // Pending translations; guarded by its own `mutex`.
  translate::Queue translation;
  // Cancel flags of running exports, by project id; committing once their
  // video is replacing the output.
  CancelFlags exports;
  // The long work of each project, stopped by a close and by the exit.
  ProjectJobs project_jobs;
  // Set once by the setup hook; events are dropped until then.
  HandleCell app;
  // The exports and generations under way and their outcomes not yet shown,
  // broadcast through `app`.
  ProjectWork work{app};
  // The project folders an open or create is working on, by canonical path,
  // so a second call for one folder waits and then finds it open. Taken alone.
  std::mutex opening_mutex;
  std::condition_variable opening_done;
  std::set<std::string> opening;

  // A copy of the registry's handle under the id, or null. Ignores `closed`.
  ProjectHandle project_handle(std::string_view project_id) const;

  // The id of the open project whose folder is `project_path` exactly as its
  // view gives it (its root, invalid UTF-8 replaced), or none. Takes the
  // registry alone and reads only the roots, which never change once entered;
  // touches no file.
  std::optional<std::string> project_at(std::string_view project_path) const;

  // Enters an opened or created store (holding its folder lock) and its
  // workspace under the store's project id. Answers the store back, entering
  // nothing, when that id is open already; the caller drops it.
  std::optional<tvrl_project::store::ProjectStore> enter(tvrl_project::store::ProjectStore store,
                                                         workspace::Workspace ws);

  // Under the project's lock: marks it closed, drops its registry entry and
  // workspace (unsaved) and removes its lock file. project_not_found for a
  // missing or closed project; a failed lock release answers its error
  // unless the folder is gone (it took the lock file along).
  tvrl_base::Result<void, AppError> close_project(std::string_view project_id);

  // Runs op on each open project in id order, under its own lock (one at a
  // time, never with the registry), after dropping one whose folder is gone
  // (drop_if_gone); stops at the first op that answers true. Whether one did.
  bool visit_open(const std::function<bool(OpenProject&)>& op);

  // For an open project whose folder no longer holds it: drops it as
  // drop_if_gone does and answers that error. Nothing for any other id, for
  // a project.json unreadable for now, or while the project's lock is taken.
  std::optional<AppError> check_if_idle(std::string_view project_id);

  // For an open project whose lock the caller holds, when its folder no longer
  // holds it (moved, removed or replaced: ProjectStore::holds_folder): marks it
  // closed, drops its registry entry and workspace (unsaved), removes its lock
  // file from the folder the lock holds, and answers E402
  // "error.project.not_found" with "project folder is gone: <root>". Writes
  // nothing at the root. None while the folder holds the project. A
  // project.json that cannot be read or parsed answers that error (E701,
  // naming the file and the cause) and keeps the project open: the next
  // request checks again.
  std::optional<AppError> drop_if_gone(std::string_view project_id, const ProjectHandle& handle);

  // Runs op(ProjectStore&) under the project's lock. The op answers a
  // Result<T, ProjectError> (mapped by app_error) or Result<T, AppError>
  // (passed through). Missing or closed: project_not_found(id); a folder that
  // no longer holds the project: drop_if_gone's error, op not run.
  template <class Op>
  auto with_project(std::string_view project_id, Op&& op)
      -> tvrl_base::Result<typename std::invoke_result_t<Op&, tvrl_project::store::ProjectStore&>::value_type,
                           AppError>;

  // Runs op(OpenProject&) under the project's lock; false (op not run) when
  // the project is missing or closed, or its folder no longer holds it.
  template <class Op>
  bool with_open_project(std::string_view project_id, Op&& op);

  // The one way a change reaches a project's files: under the project lock,
  // then the workspace map, runs step(workspace, store) and, when it answers
  // true, copies every language's files from the workspace; they are written
  // once the map is released, still under the project lock, so no other
  // writer of the project comes in between and no reader of the documents
  // waits on the disk; `before_write`, when given, runs first of those
  // writes. Missing or closed project, or no workspace: project_not_found(id),
  // step not run. The step's or before_write's error is answered without
  // (further) writes; a write failure answers the write's error and keeps
  // the change in memory. Not for "demo".
  using WriteStep = std::function<tvrl_base::Result<bool, AppError>(workspace::Workspace&,
                                                                    tvrl_project::store::ProjectStore&)>;
  using StoreStep = std::function<tvrl_base::Result<void, AppError>(tvrl_project::store::ProjectStore&)>;
  tvrl_base::Result<void, AppError> write_locked(std::string_view project_id, const WriteStep& step,
                                                 const StoreStep& before_write = {});

  // The same for a caller that holds the project's lock already (inside
  // with_project): step(workspace) under the map, the copied files written
  // after it. False, step not run, when the project has no workspace.
  using WorkspaceStep = std::function<tvrl_base::Result<bool, AppError>(workspace::Workspace&)>;
  tvrl_base::Result<bool, AppError> write_workspace(std::string_view project_id,
                                                    tvrl_project::store::ProjectStore& store,
                                                    const WorkspaceStep& step,
                                                    const StoreStep& before_write = {});

  // Broadcasts "project:progress"; dropped silently before the handle is set.
  void emit_project(const ProjectProgress& progress) const;

  // ---- translate::Host ----
  // The step under the workspace map alone; false when the project has no workspace.
  bool with_workspace(std::string_view project_id, const Step& step) override;
  // As AppState::persist, but "demo", a missing or closed project and a
  // missing workspace do nothing, and a failed save only prints
  // "failed to persist {id}: {error}" on standard error.
  void persist(std::string_view project_id) override;
  translate::Queue& queue() override { return translation; }
  std::shared_ptr<AppHandle> app_handle() override { return app.get(); }
  ProjectJobs* jobs() override { return &project_jobs; }
};

// The managed application state: a cheap shared handle on one Shared.
class AppState {
 public:
  explicit AppState(std::shared_ptr<Shared> shared) : shared_(std::move(shared)) {}

  // A fresh state whose workspace map holds the demo project under "demo"
  // (English primary and active); everything else empty, no handle.
  static AppState with_demo();

  Shared* operator->() const { return shared_.get(); }
  Shared& operator*() const { return *shared_; }
  const std::shared_ptr<Shared>& shared() const { return shared_; }
  // For the translation queue's enqueue.
  std::shared_ptr<translate::Host> host() const { return shared_; }

  // Writes every language's story.md and storyboard.yaml of the project:
  // under the project lock, the files are copied under the workspace map and
  // written after it is released. "demo" succeeds without writing.
  // Missing or closed project, or no workspace: project_not_found(id); a
  // folder that no longer holds the project: drop_if_gone's error, nothing
  // written; a write failure answers persist_to's error and changes nothing
  // in memory.
  tvrl_base::Result<void, AppError> persist(std::string_view project_id) const;

  // The setup hook's work: stores the handle unless one is set already.
  void setup(std::shared_ptr<AppHandle> handle) const { shared_->app.set(std::move(handle)); }

 private:
  std::shared_ptr<Shared> shared_;
};

// One open or create of a folder at a time in this process: a second claim
// of the same key (a canonical folder path) waits until the first is dropped.
class OpeningClaim {
 public:
  OpeningClaim(Shared& shared, std::string key);
  OpeningClaim(const OpeningClaim&) = delete;
  OpeningClaim& operator=(const OpeningClaim&) = delete;
  ~OpeningClaim();

 private:
  Shared& shared_;
  std::string key_;
};

// The exit step: every open project whose lock is free is marked closed and
// its folder lock released in place; a busy project keeps its lock file. A
// failed release is printed on standard error.
void release_idle_locks(Shared& shared);

// ---------------------------------------------------------------- templates

namespace detail {
inline AppError to_app_error(const tvrl_project::error::ProjectError& e) { return app_error(e); }
inline AppError to_app_error(AppError e) { return e; }
}  // namespace detail

template <class Op>
auto Shared::with_project(std::string_view project_id, Op&& op)
    -> tvrl_base::Result<typename std::invoke_result_t<Op&, tvrl_project::store::ProjectStore&>::value_type,
                         AppError> {
  using T = typename std::invoke_result_t<Op&, tvrl_project::store::ProjectStore&>::value_type;
  ProjectHandle guarded = project_handle(project_id);
  if (!guarded) return tvrl_base::err(project_not_found(project_id));
  std::lock_guard<std::mutex> guard(guarded->mutex);
  if (guarded->project.closed) return tvrl_base::err(project_not_found(project_id));
  if (auto gone = drop_if_gone(project_id, guarded)) return tvrl_base::err(std::move(*gone));
  auto result = op(guarded->project.store);
  if (!result) return tvrl_base::err(detail::to_app_error(std::move(result).error()));
  if constexpr (std::is_void_v<T>) {
    return tvrl_base::Result<void, AppError>();
  } else {
    return tvrl_base::Result<T, AppError>(std::move(result).value());
  }
}

template <class Op>
bool Shared::with_open_project(std::string_view project_id, Op&& op) {
  ProjectHandle guarded = project_handle(project_id);
  if (!guarded) return false;
  std::lock_guard<std::mutex> guard(guarded->mutex);
  if (guarded->project.closed || drop_if_gone(project_id, guarded)) return false;
  op(guarded->project);
  return true;
}

}  // namespace tavrel::commands
