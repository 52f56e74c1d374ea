/*
 * Turns the model store's packs into views and its downloads into events and answers. A download
 * claims its pack in the cancel registry, forwards the store's progress through send, and at the
 * end releases the claim, stores the outcome in the process-wide Book and sends a final event. A
 * second call for a listed pack that is already claimed waits on the Book for that outcome instead
 * of downloading. The Book also keeps the last event of each listed pack, numbered, so that a
 * reader can ask for what came after a given point. The command rows at the end expose this, the
 * first run and the language-model device preference.
 */
#include "commands/models_ui.hpp"

#include "commands/first_run.hpp"

#include <algorithm>
#include <condition_variable>

#include "tvrl_host/sidecars.hpp"
#include "tvrl_llm/draft.hpp"
#include "tvrl_llm/llm_backend.hpp"
#include "tvrl_models/manifest.hpp"
#include "tvrl_models/store.hpp"

namespace tavrel::models_ui {
using tvrl_base::err;
using tvrl_base::Result;
using tvrl_base::json::Json;

namespace {

// The detail is empty when there is no models folder and the pack id when the manifest has no such
// pack.
AppError missing(std::string detail) {
  return AppError::make("E201", "error.models.missing", std::move(detail));
}

// The error of a models manifest given by TVRL_MODELS_MANIFEST that cannot be used.
std::optional<AppError> manifest_problem() {
  const auto& problem = tvrl_models::manifest_error();
  if (!problem) return std::nullopt;
  return AppError::make("E209", "error.models.failed", problem->message);
}

std::string file_state_name(tvrl_models::store::FileState state) {
  using tvrl_models::store::FileState;
  switch (state) {
    case FileState::Ready: return "ready";
    case FileState::Present: return "present";
    case FileState::Partial: return "partial";
    case FileState::Missing: return "missing";
  }
  // Reached only by a value outside the four enumerators; the switch has no default, so a compiler
  // can warn when an enumerator is added.
  return "missing";
}

// Combines the pack status the caller already read with a fresh look at each file on disk, then
// adds the server problem for a ready "llm" pack only.
ModelStatusView view_of(const tvrl_models::store::Store& store, const tvrl_models::Pack& pack,
                        const tvrl_models::store::PackStatus& st) {
  ModelStatusView view{pack.id, pack.purpose, std::string(tvrl_models::store::pack_state_name(st.state)),
                       st.bytes_present, st.bytes_total};
  const std::filesystem::path dir = store.pack_dir(pack);
  view.dir = dir.string();
  // Read once and used for all the pack's files, so they are judged against the same marker.
  const tvrl_models::store::Marker marker = tvrl_models::store::Store::marker(dir);
  for (const tvrl_models::FileSpec& file : pack.files) {
    auto [state, count] = tvrl_models::store::Store::file_state(dir, marker, file);
    // An empty .part holds nothing of the file.
    if (state == tvrl_models::store::FileState::Partial && count == 0) state = tvrl_models::store::FileState::Missing;
    std::string name = file_state_name(state);
    std::error_code ec;
    // symlink_status does not follow links, so a link with the .rejected name does not count. With
    // the error code a failed lookup does not throw and the file stays "missing". A file whose
    // empty .part was just turned into Missing is checked here too.
    if (state == tvrl_models::store::FileState::Missing &&
        std::filesystem::is_regular_file(std::filesystem::symlink_status(dir / (file.name + ".rejected"), ec))) {
      name = "rejected";
    }
    view.files.push_back({file.name, file.bytes, file.urls, std::move(name)});
  }
  if (pack.purpose != "llm" || st.state != tvrl_models::store::PackState::Ready) return view;
  const std::optional<tavrel::draft::ModelProblem> problem =
      tavrel::draft::SlideDrafter::missing_model_files();
  if (!problem) return view;
  view.problem = std::string(tavrel::draft::problem_key(problem->kind));
  view.problem_detail = problem->message;
  return view;
}

// What the downloads of this process leave behind: each pack's last event (for a page
// that opens later) and the outcome of each pack's last download, which a second call
// for a pack already downloading waits for.
class Book {
 public:
  // Replaces a pack's event in place, so the list keeps the order in which packs first appeared
  // while the number moves on. Events for A, B, A leave A with 3 and B with 2, still in the order
  // A, B.
  void record(const ModelProgress& p) {
    std::lock_guard lock(mutex_);
    ++seq_;
    for (Last& held : last_) {
      if (held.event.id == p.id) {
        held = {p, seq_};
        return;
      }
    }
    last_.push_back({p, seq_});
  }
  std::vector<ModelProgress> last(std::uint64_t since) const {
    std::lock_guard lock(mutex_);
    std::vector<ModelProgress> out;
    for (const Last& held : last_) {
      // Strictly greater, so a value taken from seq() excludes everything recorded up to then:
      // with A at 3 and B at 2, since 2 gives A alone and since 0 gives both.
      if (held.seq > since) out.push_back(held.event);
    }
    return out;
  }
  std::uint64_t seq() const {
    std::lock_guard lock(mutex_);
    return seq_;
  }
  // How many downloads of the pack have ended.
  std::uint64_t ended(const std::string& id) const {
    std::lock_guard lock(mutex_);
    // find rather than [], since a const method cannot insert; a pack with no ended download
    // counts as 0.
    const auto it = ends_.find(id);
    return it == ends_.end() ? 0 : it->second.count;
  }
  void end(const std::string& id, const Result<ModelStatusView, AppError>& outcome) {
    {
      // Count and outcome change under one lock, so a waiter that sees the new count also sees an
      // outcome. The lock is released before notify_all, so woken threads do not run straight into
      // it.
      std::lock_guard lock(mutex_);
      End& e = ends_[id];
      ++e.count;
      e.outcome = outcome;
    }
    ended_.notify_all();
  }
  // The outcome of the first download of the pack to end after `seen` had ended.
  Result<ModelStatusView, AppError> wait_after(const std::string& id, std::uint64_t seen) {
    std::unique_lock lock(mutex_);
    ++waiting_[id];
    // The predicate is tested before sleeping, so a download that ended between the caller's count
    // and this call is not missed: with seen 2 and a count already at 3 it returns at once. It
    // also sorts out wake-ups meant for other packs, as all share one condition variable.
    ended_.wait(lock, [&] { return ends_[id].count > seen; });
    --waiting_[id];
    // The outcome has a value here: a count above seen is at least 1, and end() sets both
    // together.
    return *ends_[id].outcome;
  }
  std::size_t waiting(const std::string& id) const {
    std::lock_guard lock(mutex_);
    const auto it = waiting_.find(id);
    return it == waiting_.end() ? 0 : it->second;
  }

 private:
  struct End {
    std::uint64_t count = 0;
    // Empty until the pack's first end(); each later end() overwrites it, so only the latest
    // outcome is held.
    std::optional<Result<ModelStatusView, AppError>> outcome;
  };
  struct Last {
    ModelProgress event;
    // The number of this event among all recorded ones, whatever their pack; the first gets 1, so
    // since 0 leaves out nothing.
    std::uint64_t seq = 0;
  };
  // Mutable because the const readers lock it too.
  mutable std::mutex mutex_;
  std::condition_variable ended_;
  std::uint64_t seq_ = 0;
  std::vector<Last> last_;
  std::map<std::string, End> ends_;
  std::map<std::string, std::size_t> waiting_;
};

Book& book() {
  static Book b;
  return b;
}

// Broadcasts the event; the book keeps it for a pack the manifest lists.
void send(const Emit& emit, const ModelProgress& p, bool listed) {
  // Recorded before it is broadcast, so a listener that asks for the last progress on receiving an
  // event finds that event or a later one. An empty emit is allowed and only skips the broadcast.
  if (listed) book().record(p);
  if (emit) emit(kProgressEvent, to_json(p));
}

std::vector<SetAsideView> views_of(const std::string& pack, const tvrl_models::store::SetAsideLog& log) {
  std::vector<SetAsideView> out;
  for (const tvrl_models::store::SetAside& e : log) out.push_back({pack, e.name, e.aside, e.folder});
  return out;
}

// File name, counters and state stay at their defaults; the caller fills in what it knows.
ModelProgress final_event(const std::string& id, std::string phase) {
  ModelProgress p;
  p.id = id;
  p.phase = std::move(phase);
  return p;
}

// The file a failed download was working on: files are handled in manifest order and every
// earlier one is left verified, so it is the first that is not ready. Only a fetch, a digest or
// an unpack fails on a file (all but the fetch name it); other failures (space, lock, the
// folder) name none.
const tvrl_models::FileSpec* failed_file(const tvrl_models::store::Store& store,
                                         const tvrl_models::Pack& pack, const tvrl_models::Error& error) {
  std::optional<std::string> named;
  if (const auto* sum = error.get<tvrl_models::Checksum>(); sum != nullptr) named = sum->name;
  if (const auto* rejected = error.get<tvrl_models::Rejected>(); rejected != nullptr) named = rejected->name;
  if (const auto* archive = error.get<tvrl_models::Archive>(); archive != nullptr) named = archive->name;
  // A Download error is the one kind that gets by without a name; the loop below then finds its
  // file by state.
  if (!named && !error.is<tvrl_models::Download>()) return nullptr;
  const std::filesystem::path dir = store.pack_dir(pack);
  const tvrl_models::store::Marker marker = tvrl_models::store::Store::marker(dir);
  for (const tvrl_models::FileSpec& file : pack.files) {
    // A named file is matched by name alone, whatever its state; a name that is not in the
    // manifest gives a null result.
    if (named) {
      if (file.name == *named) return &file;
      continue;
    }
    if (tvrl_models::store::Store::file_state(dir, marker, file).first !=
        tvrl_models::store::FileState::Ready) {
      return &file;
    }
  }
  return nullptr;
}

// The final event of a failed download: the bytes the pack holds now (its .part files
// included) and, when one failed, the file with the bytes it holds.
ModelProgress failed_event(const tvrl_models::store::Store& store, const std::string& id,
                           const tvrl_models::Error& error) {
  ModelProgress event = final_event(id, "failed");
  event.state = "failed";
  event.error = model_error(error);
  const tvrl_models::Pack* pack = store.packs().find(id);
  auto status = store.status(id);
  // The error is already in the event, so an unknown pack or an unreadable status still gives a
  // usable failure, with its counters at zero.
  if (pack == nullptr || !status) return event;
  event.done = status->bytes_present;
  event.total = status->bytes_total;
  if (const tvrl_models::FileSpec* file = failed_file(store, *pack, error); file != nullptr) {
    const std::filesystem::path dir = store.pack_dir(*pack);
    const auto [state, count] =
        tvrl_models::store::Store::file_state(dir, tvrl_models::store::Store::marker(dir), *file);
    event.file = file->name;
    // Capped at the expected size, so progress never passes the whole: 130 bytes held of a
    // 100-byte file count as 100. A ready file counts in full whatever count says.
    event.file_done =
        state == tvrl_models::store::FileState::Ready ? file->bytes : std::min(count, file->bytes);
    event.file_total = file->bytes;
  }
  if (const auto* rejected = error.get<tvrl_models::Rejected>(); rejected != nullptr) {
    event.rejected_bytes = rejected->bytes;
    event.rejected_as = rejected->aside;
  }
  return event;
}

Json answer_list(const std::vector<SetAsideView>& list) {
  Json out = Json::array();
  for (const SetAsideView& e : list) out.push_back(to_json(e));
  return out;
}

}  // namespace

Json to_json(const ModelStatusView& v) {
  Json j = Json::object();
  j["id"] = v.id;
  j["purpose"] = v.purpose;
  j["state"] = v.state;
  j["bytes_present"] = v.bytes_present;
  j["bytes_total"] = v.bytes_total;
  if (v.problem) {
    j["problem"] = *v.problem;
    // Once there is a problem both keys are present; the detail is null when there is none.
    j["problem_detail"] = v.problem_detail ? Json(*v.problem_detail) : Json(nullptr);
  }
  j["dir"] = v.dir;
  Json files = Json::array();
  for (const PackFileView& f : v.files) {
    Json file = Json::object();
    file["name"] = f.name;
    file["bytes"] = f.bytes;
    file["urls"] = f.urls;
    file["state"] = f.state;
    files.push_back(std::move(file));
  }
  j["files"] = std::move(files);
  if (!v.set_aside.empty()) j["set_aside"] = answer_list(v.set_aside);
  return j;
}

Json to_json(const SetAsideView& e) {
  Json j = Json::object();
  j["pack"] = e.pack;
  j["name"] = e.name;
  j["aside"] = e.aside;
  j["folder"] = e.folder;
  return j;
}

Json to_json(const ModelProgress& p) {
  Json j = Json::object();
  j["id"] = p.id;
  j["file"] = p.file;
  j["phase"] = p.phase;
  j["done"] = p.done;
  j["total"] = p.total;
  j["file_done"] = p.file_done;
  j["file_total"] = p.file_total;
  j["bytes_per_sec"] = p.bytes_per_sec;
  // Unlike the optional keys below, eta_secs is always present and is null when no estimate
  // exists.
  j["eta_secs"] = p.eta_secs ? Json(*p.eta_secs) : Json(nullptr);
  j["state"] = p.state;
  if (p.rejected_bytes) j["rejected_bytes"] = *p.rejected_bytes;
  if (p.rejected_as) j["rejected_as"] = *p.rejected_as;
  if (p.error) j["error"] = tavrel::error::to_json(*p.error);
  if (!p.set_aside.empty()) j["set_aside"] = answer_list(p.set_aside);
  return j;
}

Registry& CANCEL() {
  static Registry registry;
  return registry;
}

// All or nothing: the first pack whose status cannot be read fails the whole list.
Result<std::vector<ModelStatusView>, AppError> status() {
  if (auto problem = manifest_problem()) return err(std::move(*problem));
  const std::optional<std::filesystem::path> root = tavrel::sidecars::models_dir();
  if (!root) return err(missing(""));
  const tvrl_models::store::Store store(*root);
  std::vector<ModelStatusView> views;
  for (const tvrl_models::Pack& pack : store.packs().packs) {
    auto st = store.status(pack.id);
    if (!st) return err(model_error(st.error()));
    views.push_back(view_of(store, pack, *st));
  }
  return views;
}

// Builds the full list and picks one entry, so an error on another pack fails this call as well.
// The entry is moved out, which is fine because the list is local.
Result<ModelStatusView, AppError> item(std::string_view id) {
  auto views = status();
  if (!views) return err(std::move(views).error());
  for (ModelStatusView& v : *views) {
    if (v.id == id) return std::move(v);
  }
  return err(missing(std::string(id)));
}

Result<ModelStatusView, AppError> download(const Emit& emit, std::string_view id_in) {
  const std::string id(id_in);
  if (auto problem = manifest_problem()) return err(std::move(*problem));
  const std::optional<std::filesystem::path> root = tavrel::sidecars::models_dir();
  if (!root) return err(missing(""));
  tvrl_models::store::Store store(*root);
  // The book keeps nothing of a pack the manifest does not list (its download only fails).
  const bool listed = store.packs().find(id) != nullptr;
  // Read before the registry: a download that ends after this count is one this call may
  // wait for.
  const std::uint64_t seen = listed ? book().ended(id) : 0;
  // The claim on the pack: a null flag means another call holds it. That holder calls end() only
  // after its remove(), so its end comes after the count read above: with seen 2 it makes 3, and
  // the wait finishes.
  const std::shared_ptr<std::atomic<bool>> flag = CANCEL().insert(id);
  // Nobody calls end() in the book for an unlisted pack, so waiting would never finish; item()
  // answers its error instead.
  if (!flag) return listed ? book().wait_after(id, seen) : item(id);
  // Every return after the claim has to go through this, or calls waiting on a listed pack would
  // block for good.
  const auto end = [&](const Result<ModelStatusView, AppError>& outcome) {
    if (listed) book().end(id, outcome);
  };

  tvrl_models::store::SetAsideLog set_aside;
  auto result = store.download(id, *flag, [&](const tvrl_models::Progress& p) {
    ModelProgress event;
    event.id = p.pack_id;
    event.file = p.file;
    event.phase = std::string(tvrl_models::phase_name(p.phase));
    event.done = p.done;
    event.total = p.total;
    event.file_done = p.file_done;
    event.file_total = p.file_total;
    event.bytes_per_sec = p.speed;
    event.eta_secs = p.eta;
    event.state = "downloading";
    send(emit, event, listed);
  }, &set_aside);
  // Released before end() wakes the waiters, so one that starts the download again at once does
  // not find this finished call still holding the pack.
  CANCEL().remove(id, flag);

  // A cancel is answered like a success, with a view of what is on disk; the final event tells the
  // two apart.
  if (result || result.error().is<tvrl_models::Cancelled>()) {
    const bool done = result.ok();
    auto view = item(id);
    if (!view) {
      end(view);
      return view;
    }
    // Added before end(), so waiting calls get the list of moved files as well.
    view->set_aside = views_of(id, set_aside);
    end(view);
    ModelProgress event = final_event(id, done ? "done" : "cancelled");
    // The final event names no file, so its file counters repeat the pack's. Cancelled with 400 of
    // 1000 bytes present, it says 400 of 1000 in both pairs; done, it says 1000 of 1000.
    event.done = done ? view->bytes_total : view->bytes_present;
    event.file_done = event.done;
    event.total = view->bytes_total;
    event.file_total = view->bytes_total;
    // Zero only for a finished download; after a cancel the estimate stays unset and goes out as
    // null.
    if (done) event.eta_secs = 0.0;
    event.state = view->state;
    event.set_aside = view->set_aside;
    send(emit, event, listed);
    return view;
  }
  ModelProgress failed = failed_event(store, id, result.error());
  failed.set_aside = views_of(id, set_aside);
  // failed_event sets the error before either of its returns, so there is a value to dereference
  // here.
  end(err(*failed.error));
  send(emit, failed, listed);
  return err(model_error(result.error()));
}

Result<ModelStatusView, AppError> download(AppHandle& handle, std::string_view id) {
  // The wrapper refers to the caller's handle and is only valid during this call; download does
  // not keep it.
  return download([&handle](std::string_view event, const Json& payload) { handle.emit(event, payload); },
                  id);
}

bool cancel(std::string_view id) { return CANCEL().cancel(std::string(id)); }

std::vector<ModelProgress> last_progress(std::uint64_t since) { return book().last(since); }

// Counts recorded events only; those of a pack the manifest does not list are broadcast without a
// number.
std::uint64_t progress_seq() { return book().seq(); }

std::size_t download_waiters_for_testing(std::string_view id) { return book().waiting(std::string(id)); }

AppError model_error(const tvrl_models::Error& error) {
  // std::visit needs an overload for every kind the error can hold, so a new kind does not compile
  // until it is given a code.
  struct Code {
    const char* operator()(const tvrl_models::UnknownPack&) const { return "E201"; }
    const char* operator()(const tvrl_models::Checksum&) const { return "E202"; }
    const char* operator()(const tvrl_models::Rejected&) const { return "E210"; }
    const char* operator()(const tvrl_models::Archive&) const { return "E211"; }
    const char* operator()(const tvrl_models::Download&) const { return "E205"; }
    const char* operator()(const tvrl_models::NoSpace&) const { return "E206"; }
    const char* operator()(const tvrl_models::Busy&) const { return "E207"; }
    const char* operator()(const tvrl_models::Cancelled&) const { return "E208"; }
    const char* operator()(const tvrl_models::Io&) const { return "E209"; }
  };
  const auto* download = error.get<tvrl_models::Download>();
  // The code and the key are chosen separately: an unreachable host gives E205 with the offline
  // key, any other Download error E205 with the general one, and Io E209 with the general one.
  const char* key = "error.models.failed";
  if (download != nullptr && download->unreachable) key = "error.models.offline";
  if (error.is<tvrl_models::Rejected>()) key = "error.models.rejected";
  if (error.is<tvrl_models::Archive>()) key = "error.models.archive";
  return AppError::make(std::visit(Code{}, error.kind()), key, error.display());
}

}  // namespace tavrel::models_ui

namespace tavrel::commands {

// Has to be declared before the first use of EnumNames for this type, which is why it stands above
// the rows that read a Preference.
template <>
struct EnumNames<tavrel::llm_backend::Preference> {
  static constexpr std::array<std::pair<std::string_view, tavrel::llm_backend::Preference>, 3> names = {{
      {"auto", tavrel::llm_backend::Preference::Auto},
      {"gpu", tavrel::llm_backend::Preference::Gpu},
      {"cpu", tavrel::llm_backend::Preference::Cpu},
  }};
};

namespace {

// Stores the device preference; a failure is "E701" / "error.project.io" with its text.
tvrl_base::Result<tavrel::llm_backend::BackendView, AppError> set_backend(
    tavrel::llm_backend::Preference preference, bool rebench) {
  auto stored = tavrel::llm_backend::set_preference(preference, rebench);
  if (!stored) return tvrl_base::err(AppError::make("E701", "error.project.io", stored.error()));
  // Read after the preference is stored, so the answer is the state following the change.
  return tavrel::llm_backend::BackendView::current();
}

}  // namespace

// Handlers that broadcast capture the shared pointer by value, so the application handle lives at
// least as long as they do.
CommandRows models_rows(std::shared_ptr<AppHandle> handle) {
  using TC = ThreadClass;
  return {
      {"models_status", TC::Inline, [](const ArgReader&) { return answer(models_ui::status()); }},
      {"models_cancel", TC::Inline,
       [](const ArgReader& a) -> Outcome {
         auto args = a.read<std::string>("id");
         if (!args) return tvrl_base::err(args.error());
         const auto& [id] = *args;
         return answer(models_ui::cancel(id));
       }},
      {"models_first_status", TC::Inline,
       [](const ArgReader&) { return answer(models_ui::first_run_state()); }},
      {"models_first_run", TC::Blocking,
       [handle](const ArgReader& a) -> Outcome {
         auto args = a.read<std::optional<bool>, std::optional<bool>>("retry", "proceed");
         if (!args) return tvrl_base::err(args.error());
         const auto& [retry, proceed] = *args;
         // Refers to the handler's own copy of the pointer, which outlasts the call made with this
         // emit.
         const models_ui::Emit emit = [&handle](std::string_view event, const Json& payload) {
           handle->emit(event, payload);
         };
         // Proceed wins when both flags are set: the retry is then ignored and no run is started.
         if (proceed.value_or(false)) return answer(models_ui::first_run_proceed(emit));
         return answer(models_ui::first_run(emit, retry.value_or(false)));
       }},
      {"models_download", TC::Blocking,
       [handle](const ArgReader& a) -> Outcome {
         auto args = a.read<std::string>("id");
         if (!args) return tvrl_base::err(args.error());
         const auto& [id] = *args;
         return answer(models_ui::download(*handle, id));
       }},
      {"llm_backend_status", TC::Task,
       [](const ArgReader&) { return answer(tavrel::llm_backend::BackendView::current()); }},
      {"llm_backend_set", TC::Task,
       [](const ArgReader& a) -> Outcome {
         auto args = a.read<tavrel::llm_backend::Preference, bool>("preference", "rebench");
         if (!args) return tvrl_base::err(args.error());
         const auto& [preference, rebench] = *args;
         return answer(set_backend(preference, rebench));
       }},
  };
}

}  // namespace tavrel::commands
