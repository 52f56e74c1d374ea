/*
 * Keeps the open projects, their narration documents in memory and the saves that bring the two
 * together. A request copies a project's handle out of the registry, lets the registry go, takes
 * the project's own mutex and only then reads closed, since a close may have finished in between.
 * Before it works on the project it has drop_if_gone confirm that the folder still holds it.
 * Changes are made under the workspace map, copied out as SavedFiles and written with the map
 * released but the project mutex still held.
 */
#include "state/app_state.hpp"

#include <iostream>
#include <vector>

#include "tvrl_base/utf8.hpp"

#include "state/demo.hpp"

namespace tavrel::commands {

using tvrl_base::json::Json;

AppError project_not_found(std::string_view project_id) {
  return AppError::make("E402", "error.project.not_found", "project_id=" + std::string(project_id));
}

Json to_json(const ProjectProgress& p) {
  Json out = Json::object();
  out["project_id"] = p.project_id;
  // An unset slide, message_key or detail becomes an explicit null; progress on slide 3 of 12
  // gives slide 3 and total 12, progress on the whole deck gives slide null and total 12.
  out["slide"] = p.slide ? Json(*p.slide) : Json(nullptr);
  out["total"] = p.total;
  out["stage"] = p.stage;
  out["voicing"] = p.voicing;
  out["message_key"] = p.message_key ? Json(*p.message_key) : Json(nullptr);
  out["detail"] = p.detail ? Json(*p.detail) : Json(nullptr);
  if (p.text_draft) out["text_draft"] = *p.text_draft;
  return out;
}

// The test and the store share one lock, so of two racing callers exactly one gets true.
bool HandleCell::set(std::shared_ptr<AppHandle> handle) {
  std::lock_guard<std::mutex> guard(mutex_);
  if (handle_) return false;
  handle_ = std::move(handle);
  return true;
}

// Answers a copy of the pointer, so the caller can emit after mutex_ is released and the handle
// stays alive meanwhile.
std::shared_ptr<AppHandle> HandleCell::get() const {
  std::lock_guard<std::mutex> guard(mutex_);
  return handle_;
}

// Without these calls the members would go in reverse order of declaration. No lock is taken, so
// no other thread may still be using the object.
Shared::~Shared() {
  workspaces.clear();
  registry.clear();
  translation.pending.clear();
}

// The copied handle keeps the GuardedProject and its mutex alive after the registry entry is
// erased. A caller that was waiting on that mutex can therefore still take it, and must then test
// closed.
ProjectHandle Shared::project_handle(std::string_view project_id) const {
  std::lock_guard<std::mutex> guard(registry_mutex);
  auto it = registry.find(std::string(project_id));
  if (it == registry.end()) return nullptr;
  return it->second;
}

namespace {

// For a holder of the project's lock: marks it closed and drops its registry
// entry (while it is this handle) and its workspace, unsaved.
void forget(Shared& shared, std::string_view project_id, const ProjectHandle& handle) {
  // Set before the entries go: a request that already copied the handle and waits on its mutex
  // will see it and give up.
  handle->project.closed = true;
  {
    std::lock_guard<std::mutex> guard(shared.registry_mutex);
    auto it = shared.registry.find(std::string(project_id));
    if (it != shared.registry.end() && it->second == handle) shared.registry.erase(it);
  }
  // Destroyed after the map is released.
  std::optional<workspace::Workspace> discarded;
  {
    std::lock_guard<std::mutex> guard(shared.workspaces_mutex);
    auto it = shared.workspaces.find(std::string(project_id));
    if (it != shared.workspaces.end()) {
      // The move has to precede the erase, which ends the element; the documents are then
      // destroyed without making readers of other projects wait.
      discarded.emplace(std::move(it->second));
      shared.workspaces.erase(it);
    }
  }
}

}  // namespace

std::optional<std::string> Shared::project_at(std::string_view project_path) const {
  std::lock_guard<std::mutex> guard(registry_mutex);
  for (const auto& [id, handle] : registry) {
    // closed is not consulted, because reading it needs the project lock, which must not be taken
    // while the registry is held.
    if (tvrl_base::sanitize_utf8(handle->project.store.root().native()) == project_path) return id;
  }
  return std::nullopt;
}

// An error alone does not tell whether the project was dropped or only refused for now; callers
// that care read closed afterwards, which is true only after a drop.
std::optional<AppError> Shared::drop_if_gone(std::string_view project_id, const ProjectHandle& handle) {
  tvrl_project::store::ProjectStore& store = handle->project.store;
  auto held = store.check_folder();
  // Unreadable for now: this request is refused, the project stays open.
  if (!held) return app_error(held.error());
  if (*held) return std::nullopt;
  AppError gone =
      AppError::make("E402", "error.project.not_found",
                     "project folder is gone: " + tvrl_base::sanitize_utf8(store.root().native()));
  // The store stays usable after this, since the caller's handle keeps the project alive without
  // its registry entry.
  forget(*this, project_id, handle);
  // The lock file in the folder the lock holds, wherever it is now; a failure
  // is reported when the store is dropped.
  (void)store.lock().release_in_place();
  return gone;
}

std::optional<tvrl_project::store::ProjectStore> Shared::enter(tvrl_project::store::ProjectStore store,
                                                               workspace::Workspace ws) {
  // A copy, because the store is moved away below while the id is still needed.
  const std::string id = store.meta().project_id;
  std::lock_guard<std::mutex> registry_guard(registry_mutex);
  if (registry.count(id) != 0) return std::optional<tvrl_project::store::ProjectStore>(std::move(store));
  registry.emplace(id, std::make_shared<GuardedProject>(OpenProject{std::move(store), false}));
  // Taken with the registry still held, so whoever finds the new project in the registry also
  // finds its workspace.
  std::lock_guard<std::mutex> map_guard(workspaces_mutex);
  workspaces.insert_or_assign(id, std::move(ws));
  return std::nullopt;
}

tvrl_base::Result<void, AppError> Shared::close_project(std::string_view project_id) {
  ProjectHandle handle = project_handle(project_id);
  if (!handle) return tvrl_base::err(project_not_found(project_id));
  std::lock_guard<std::mutex> project_guard(handle->mutex);
  // Of two racing closes both may find the handle; the second waits for the mutex, sees closed
  // here and does not release the folder lock again.
  if (handle->project.closed) return tvrl_base::err(project_not_found(project_id));
  forget(*this, project_id, handle);
  auto released = handle->project.store.lock().release_in_place();
  // A folder removed took its lock file along: closed all the same.
  if (!released && handle->project.store.holds_folder()) return tvrl_base::err(app_error(released.error()));
  return {};
}

// Works on a snapshot, so a project entered meanwhile is not visited. The op runs with the
// project's mutex held and must not call anything that takes it again, such as with_project for
// the same id.
bool Shared::visit_open(const std::function<bool(OpenProject&)>& op) {
  std::vector<std::pair<std::string, ProjectHandle>> handles;
  {
    std::lock_guard<std::mutex> guard(registry_mutex);
    for (const auto& [id, handle] : registry) handles.emplace_back(id, handle);
  }
  for (const auto& [id, handle] : handles) {
    std::lock_guard<std::mutex> guard(handle->mutex);
    if (handle->project.closed) continue;
    // A project.json unreadable for now keeps the project open here.
    (void)drop_if_gone(id, handle);
    // Tested a second time because drop_if_gone may just have closed it.
    if (handle->project.closed) continue;
    if (op(handle->project)) return true;
  }
  return false;
}

std::optional<AppError> Shared::check_if_idle(std::string_view project_id) {
  ProjectHandle handle = project_handle(project_id);
  if (!handle) return std::nullopt;
  // A busy project is checked by its next request.
  std::unique_lock<std::mutex> guard(handle->mutex, std::try_to_lock);
  // Ownership is tested first, as closed may be read only with the mutex held.
  if (!guard.owns_lock() || handle->project.closed) return std::nullopt;
  auto refused = drop_if_gone(project_id, handle);
  // Only a project dropped here is answered; one whose project.json cannot be
  // read for now stays open, and a write answers that itself.
  if (!handle->project.closed) return std::nullopt;
  return refused;
}

OpeningClaim::OpeningClaim(Shared& shared, std::string key) : shared_(shared), key_(std::move(key)) {
  std::unique_lock<std::mutex> lock(shared_.opening_mutex);
  // The predicate is checked again after each wake-up, which may be spurious or meant for another
  // key. Test and insert happen under one lock, so a single waiter gets a freed key. A thread that
  // claims a key it already holds would wait forever.
  shared_.opening_done.wait(lock, [&] { return shared_.opening.count(key_) == 0; });
  shared_.opening.insert(key_);
}

OpeningClaim::~OpeningClaim() {
  {
    std::lock_guard<std::mutex> lock(shared_.opening_mutex);
    shared_.opening.erase(key_);
  }
  // Waiters for different keys share this condition; waking just one could pick a waiter whose key
  // is still taken and leave the right one asleep.
  shared_.opening_done.notify_all();
}

void Shared::emit_project(const ProjectProgress& progress) const {
  auto h = app.get();
  if (!h) return;
  try {
    h->emit("project:progress", to_json(progress));
  } catch (...) {
    // An emit failure is never reported.
  }
}

// The step runs with the map locked, so it must not call persist or anything else that takes
// workspaces_mutex, nor keep the reference after it returns.
bool Shared::with_workspace(std::string_view project_id, const Step& step) {
  std::lock_guard<std::mutex> guard(workspaces_mutex);
  auto it = workspaces.find(std::string(project_id));
  if (it == workspaces.end()) return false;
  step(it->second);
  return true;
}

namespace {

// Kept apart because the two persist methods treat them differently. The failure argument of save
// is filled for Gone and Failed only.
enum class SaveOutcome { Saved, NotOpen, Gone, NoWorkspace, Failed };

// Project lock, then the workspace map while the files are copied, then the
// write with the map released: the other projects' documents stay reachable
// during the I/O, and the project lock still keeps one writer per project.
SaveOutcome save(Shared& shared, std::string_view project_id, AppError& failure) {
  ProjectHandle handle = shared.project_handle(project_id);
  if (!handle) return SaveOutcome::NotOpen;
  std::lock_guard<std::mutex> project_guard(handle->mutex);
  if (handle->project.closed) return SaveOutcome::NotOpen;
  if (auto gone = shared.drop_if_gone(project_id, handle)) {
    failure = std::move(*gone);
    // Gone when the check dropped the project, Failed when project.json could not be read and the
    // project stays open for a later save.
    return handle->project.closed ? SaveOutcome::Gone : SaveOutcome::Failed;
  }
  workspace::SavedFiles files;
  {
    std::lock_guard<std::mutex> map_guard(shared.workspaces_mutex);
    auto it = shared.workspaces.find(std::string(project_id));
    if (it == shared.workspaces.end()) return SaveOutcome::NoWorkspace;
    files = it->second.saved_files();
  }
  auto written = files.write_to(handle->project.store);
  if (!written) {
    failure = std::move(written).error();
    return SaveOutcome::Failed;
  }
  return SaveOutcome::Saved;
}

}  // namespace

tvrl_base::Result<void, AppError> Shared::write_locked(std::string_view project_id, const WriteStep& step,
                                                       const StoreStep& before_write) {
  ProjectHandle handle = project_handle(project_id);
  if (!handle) return tvrl_base::err(project_not_found(project_id));
  std::lock_guard<std::mutex> project_guard(handle->mutex);
  if (handle->project.closed) return tvrl_base::err(project_not_found(project_id));
  if (auto gone = drop_if_gone(project_id, handle)) return tvrl_base::err(std::move(*gone));
  tvrl_project::store::ProjectStore& store = handle->project.store;
  // A step that changed nothing comes back as true and succeeds without a write; false means that
  // there was no workspace. The step runs under both the project lock and the map, so it must take
  // neither again.
  auto written = write_workspace(
      project_id, store, [&](workspace::Workspace& ws) { return step(ws, store); }, before_write);
  if (!written) return tvrl_base::err(std::move(written).error());
  if (!*written) return tvrl_base::err(project_not_found(project_id));
  return {};
}

tvrl_base::Result<bool, AppError> Shared::write_workspace(std::string_view project_id,
                                                          tvrl_project::store::ProjectStore& store,
                                                          const WorkspaceStep& step,
                                                          const StoreStep& before_write) {
  workspace::SavedFiles files;
  {
    std::lock_guard<std::mutex> map_guard(workspaces_mutex);
    auto it = workspaces.find(std::string(project_id));
    if (it == workspaces.end()) return false;
    auto changed = step(it->second);
    // Nothing here undoes what a failing step did to the workspace, so a step should fail before
    // it changes anything.
    if (!changed) return tvrl_base::err(std::move(changed).error());
    if (!*changed) return true;
    files = it->second.saved_files();
  }
  // Runs with the map released, so it may use the disk. If it fails, the workspace files are not
  // written but the change stays in memory.
  if (before_write) {
    if (auto done = before_write(store); !done) return tvrl_base::err(std::move(done).error());
  }
  if (auto written = files.write_to(store); !written) return tvrl_base::err(std::move(written).error());
  return true;
}

void Shared::persist(std::string_view project_id) {
  if (project_id == "demo") return;
  AppError failure;
  // The other outcomes pass silently, Gone included: the project is no longer open, so there is
  // nothing to save it to.
  if (save(*this, project_id, failure) == SaveOutcome::Failed) {
    std::cerr << "failed to persist " << project_id << ": " << failure.text() << "\n";
  }
}

// The demo gets a workspace but no registry entry. with_workspace therefore reaches it, while
// anything that needs a project handle answers not found, which is why both persist methods return
// early for it.
AppState AppState::with_demo() {
  auto shared = std::make_shared<Shared>();
  workspace::Workspace demo(demo::app_demo_project(), tvrl_binder::story::Lang::En);
  shared->workspaces.emplace("demo", std::move(demo));
  return AppState(std::move(shared));
}

tvrl_base::Result<void, AppError> AppState::persist(std::string_view project_id) const {
  if (project_id == "demo") return {};
  AppError failure;
  switch (save(*shared_, project_id, failure)) {
    case SaveOutcome::Saved: return {};
    case SaveOutcome::Failed:
    case SaveOutcome::Gone: return tvrl_base::err(std::move(failure));
    case SaveOutcome::NotOpen:
    case SaveOutcome::NoWorkspace: break;
  }
  return tvrl_base::err(project_not_found(project_id));
}

void release_idle_locks(Shared& shared) {
  std::vector<ProjectHandle> handles;
  {
    std::lock_guard<std::mutex> guard(shared.registry_mutex);
    for (const auto& [id, handle] : shared.registry) handles.push_back(handle);
  }
  for (const ProjectHandle& handle : handles) {
    // Tries the lock instead of waiting, so a long-running command cannot hold up the exit.
    std::unique_lock<std::mutex> guard(handle->mutex, std::try_to_lock);
    if (!guard.owns_lock() || handle->project.closed) continue;
    // Set before the folder lock goes, so a later request in this process is refused instead of
    // writing to a folder it no longer holds. The registry and workspace entries stay.
    handle->project.closed = true;
    auto released = handle->project.store.lock().release_in_place();
    if (!released) std::cerr << "failed to release project lock: " << released.error().display() << "\n";
  }
}

}  // namespace tavrel::commands
