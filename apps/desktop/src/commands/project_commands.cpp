/*
 * Runs the commands that create, open, change, import, generate and close a project, and builds
 * the table that binds them to their command names. A row reads its arguments, calls a body and
 * wraps the result with answer. The bodies work through AppState, which holds the open stores,
 * their workspaces, their jobs and the record of their work. Creating and opening share one path:
 * claim the folder, look for a project already open there, get a store, then register it.
 * GenerationRun brackets imports and generations so that their outcome is recorded even when the
 * body throws.
 */
#include "commands/project_commands.hpp"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <iostream>
#include <system_error>
#include <utility>

#include "tvrl_base/utf8.hpp"
#include "tvrl_models/store.hpp"
#include "tvrl_project/state.hpp"
#include "tvrl_voicing/voice.hpp"

#include "jobs/export.hpp"
#include "state/demo.hpp"

namespace tavrel::commands::project_commands {

namespace fs = std::filesystem;
using tvrl_base::json::Json;
using tvrl_project::error::ProjectError;
using tvrl_project::state::ProjectState;
using tvrl_project::store::ProjectStore;

Json to_json(const ProjectView& v) {
  Json out = Json::object();
  out["project_id"] = v.project_id;
  out["project_path"] = v.project_path;
  out["name"] = v.name;
  out["state"] = v.state;
  out["subtitles"] = v.subtitles;
  out["template_default"] = v.template_default;
  return out;
}

// The root is sanitized because a native path may hold bytes that are not UTF-8, while the view is
// sent as JSON. For such a folder project_path is a text to show and no longer names the same
// folder when passed back.
ProjectView view_of(const ProjectStore& store) {
  const auto& meta = store.meta();
  return ProjectView{meta.project_id,
                     tvrl_base::sanitize_utf8(store.root().native()),
                     meta.name,
                     std::string(tvrl_project::state::name(meta.state)),
                     meta.settings.subtitles.enabled,
                     meta.settings.template_default};
}

// Builds the workspace first, while the store is still owned here, so a failure returns before the
// registry has been touched.
tvrl_base::Result<ProjectView, AppError> register_project(const AppState& state, ProjectStore store) {
  auto built = workspace_from(store);
  if (!built) return tvrl_base::err(std::move(built).error());
  // Taken before the store is moved from: both the answer and the refusal below need the id
  // afterwards.
  ProjectView view = view_of(store);
  // A refused store comes back; dropping it removes the folder's lock file.
  if (auto refused = state->enter(std::move(store), std::move(*built))) {
    refused.reset();
    // The id alone is the fallback detail. The folder is appended only if the callback runs, and
    // the other project may have been closed since enter refused this one.
    std::string detail = view.project_id;
    state->with_open_project(view.project_id, [&](OpenProject& open) {
      detail += " is open from " + tvrl_base::sanitize_utf8(open.store.root().native());
    });
    return tvrl_base::err(AppError::make("E702", "error.project.locked", std::move(detail)));
  }
  return view;
}

// Gives different spellings of one project the same folder: "/a/p/project.json", "/a/p" and a
// symlink to "/a/p" all lead to "/a/p" when it exists.
fs::path canonical_root(const fs::path& path) {
  fs::path folder = path;
  std::error_code ec;
  const auto status = fs::status(path, ec);
  const bool is_file = !ec && fs::exists(status) && !fs::is_directory(status);
  // The name project.json counts even when no such file exists; any other name must be an existing
  // non-folder. A bare "project.json" has no parent path, so it stays as it is instead of becoming
  // an empty path.
  if ((path.filename() == "project.json" || is_file) && path.has_parent_path()) folder = path.parent_path();
  fs::path canonical = fs::canonical(folder, ec);
  // A folder that cannot be resolved, such as one not created yet, is returned as given, so
  // callers must not assume that the result is absolute or free of symlinks.
  if (ec) return folder;
  return canonical;
}

std::optional<ProjectView> find_open(const AppState& state, const fs::path& path) {
  std::error_code ec;
  if (!fs::exists(path, ec)) return std::nullopt;
  const fs::path wanted = canonical_root(path);
  std::optional<ProjectView> found;
  state->visit_open([&](OpenProject& project) {
    // The recorded root goes through the same function as the wanted path, so symlinks and ".." in
    // either of them do not hide a match.
    if (canonical_root(project.store.root()) != wanted) return false;
    found = view_of(project.store);
    return true;
  });
  return found;
}

std::optional<AppError> check_folder(const AppState& state, std::string_view project_id) {
  return state->check_if_idle(project_id);
}

namespace {

AppError map_error(const ProjectError& e) { return app_error(e); }

// A deck path that names no file the import can read: the cause as its own key, so the page
// says it in its language; the store's message stays the detail.
AppError create_error(const ProjectError& e, const fs::path& deck) {
  // The mapping is complete before the deck is looked at; the branches below replace only the
  // message key, so code and detail stay those of the general mapping.
  AppError mapped = map_error(e);
  const auto* import = e.get<tvrl_project::error::Import>();
  // The cause sits two levels down, a file error inside an import error. Either level being of
  // another kind leaves io null.
  const auto* io = import != nullptr ? import->error.get<tvrl_pptx::error::Io>() : nullptr;
  // A file error about a path other than the deck keeps the general key, since blaming the deck
  // would mislead the user.
  if (io == nullptr || io->path != deck) return mapped;
  // The second condition covers a path that runs through a file, such as "/a/notes.txt/deck.pptx",
  // where the deck cannot exist either.
  if (io->source == std::errc::no_such_file_or_directory || io->source == std::errc::not_a_directory) {
    mapped.message_key = "error.project.deck_missing";
  } else if (io->source == tvrl_pptx::error::not_a_regular_file()) {
    // Something that is not a regular file may also be a pipe or a device, so the folder key is
    // set only after asking. With ec passed in, a failing query gives false and does not throw.
    std::error_code ec;
    if (fs::is_directory(deck, ec)) mapped.message_key = "error.project.deck_folder";
  }
  return mapped;
}

// The claim of the folder a path designates, by its canonical path.
std::string opening_key(const fs::path& folder) {
  std::error_code ec;
  // The weak form accepts a path whose last parts do not exist, which project_create needs for a
  // folder still to be made. If "/link" points to "/data", then "/link/new.tavpro" becomes
  // "/data/new.tavpro", the key that a later open of that folder also gets.
  fs::path key = fs::weakly_canonical(canonical_root(folder), ec);
  return (ec ? folder : key).lexically_normal().native();
}

}  // namespace

tvrl_base::Result<ProjectView, AppError> project_create(const AppState& state, const std::string& pptx_path,
                                                        const std::string& output_dir,
                                                        const std::optional<std::string>& template_id) {
  const fs::path deck(pptx_path);
  const fs::path out(output_dir);
  const std::string stem = deck.stem().native();
  // For the deck "/decks/Sales.pptx" and the output "/out" this is "/out/Sales.tavpro". The store
  // is given deck and out rather than target, so this rule must agree with the folder the store
  // chooses; otherwise the claim and the checks below concern the wrong one.
  const fs::path target = (!stem.empty() && tvrl_base::is_valid_utf8(stem)) ? out / (stem + ".tavpro") : out;
  // Named so that it lives until the function returns: lookup, creation and registration all
  // happen under one claim on the folder.
  const OpeningClaim claim(*state, opening_key(target));
  // Comes before the existence check, because the folder of an open project exists and would be
  // answered as E402 instead of with its view.
  if (auto open = find_open(state, target)) return *open;
  std::error_code ec;
  const auto status = fs::status(target, ec);
  // A status that cannot be read does not refuse the command; creation goes on and the store's own
  // result decides.
  if (!ec && fs::exists(status)) {
    return tvrl_base::err(
        AppError::make("E402", "error.project.exists", tvrl_base::sanitize_utf8(target.native())));
  }
  auto created = ProjectStore::create_with_template(deck, out, template_id.value_or("data_focus_v1"));
  if (!created) return tvrl_base::err(create_error(created.error(), deck));
  return register_project(state, std::move(*created));
}

tvrl_base::Result<ProjectView, AppError> project_open(const AppState& state,
                                                      const std::string& project_path) {
  // Uses the same key as project_create, so a create and an open aimed at one folder contend for
  // the same claim.
  const OpeningClaim claim(*state, opening_key(project_path));
  if (auto open = find_open(state, project_path)) return *open;
  auto opened = ProjectStore::open(fs::path(project_path));
  if (!opened) return tvrl_base::err(map_error(opened.error()));
  // Done between opening and registering: the store already holds the folder, and no command can
  // yet reach the project by its id to start an export whose files would be mistaken for
  // leftovers.
  export_::remove_render_leftovers(opened->root(), opened->meta().project_id);
  return register_project(state, std::move(*opened));
}

// The order matters: silence the work record, stop the jobs, close the project, allow jobs for the
// id again, then announce. An unknown id returns before any of these steps.
tvrl_base::Result<void, AppError> project_close(const AppState& state, std::string_view project_id) {
  const std::string id(project_id);
  if (!state->project_handle(id)) return tvrl_base::err(project_not_found(id));
  // Nothing more is told of its runs, and none of their outcomes is kept.
  state->work.closing(id);
  // Its jobs first, with no lock held: they may need the project's lock to end.
  const bool ended = state->project_jobs.stop(id, std::chrono::steady_clock::now() + kCloseWait);
  // Running out of time is only logged. The close goes on, so one slow job cannot keep a project
  // open.
  if (!ended) std::cerr << "closing " << id << ": a job is still ending\n";
  auto closed = state->close_project(id);
  // Runs whatever close_project answered, which undoes the stop above; without it the id would
  // take no jobs when the project is opened again.
  state->project_jobs.reopen(id);
  // Told with no lock held, once a page that asks finds the project not open.
  state->work.closed(id);
  return closed;
}

tvrl_base::Result<std::vector<tvrl_project::model::Thumbnail>, AppError> project_thumbnails(
    const AppState& state, std::string_view project_id) {
  return state->with_project(project_id, [](ProjectStore& store) { return store.thumbnails(); });
}

tvrl_base::Result<ProjectView, AppError> project_set_template(const AppState& state,
                                                              std::string_view project_id,
                                                              const std::string& template_id) {
  // The view is built in the same callback as the change, so it shows the stored template and not
  // a state read later.
  auto view = state->with_project(project_id,
                                  [&](ProjectStore& store) -> tvrl_base::Result<ProjectView, ProjectError> {
                                    if (auto stored = store.set_template_default(template_id); !stored)
                                      return tvrl_base::err(stored.error());
                                    return view_of(store);
                                  });
  // A failed store leaves the documents untouched, so they do not run ahead of the project's
  // default.
  if (!view) return view;
  // A second, separate access. Its result is not examined, because the template is already stored
  // and the view holds either way.
  state->with_workspace(project_id, [&](workspace::Workspace& ws) {
    for (auto& [lang, variant] : ws.variants) variant.project.set_template(template_id);
  });
  return view;
}

tvrl_base::Result<ProjectView, AppError> project_set_subtitles(const AppState& state,
                                                               std::string_view project_id, bool enabled) {
  // Only the store changes here; unlike the template, the setting is not copied into the language
  // documents.
  return state->with_project(project_id,
                             [&](ProjectStore& store) -> tvrl_base::Result<ProjectView, ProjectError> {
                               if (auto stored = store.set_subtitles(enabled); !stored)
                                 return tvrl_base::err(stored.error());
                               return view_of(store);
                             });
}

}  // namespace tavrel::commands::project_commands

namespace tavrel::commands {

namespace pc = project_commands;

namespace {

// A generation step of an open project recorded as a run of its work
// (nothing for a project that is not open); ended on every way out, as a
// failure with `thrown` when the body threw.
class GenerationRun {
 public:
  GenerationRun(const AppState& state, const std::string& id, ProjectWork::Step step, AppError thrown)
      : state_(state), id_(id), thrown_(std::move(thrown)) {
    // For a project that is not open, begun_ keeps its default and joins() is read from that, so
    // the body still runs and answers its own error.
    if (state->project_handle(id)) begun_ = state->work.begin_generation(id, step);
  }
  // A copy would report the same run a second time when it is destroyed.
  GenerationRun(const GenerationRun&) = delete;
  GenerationRun& operator=(const GenerationRun&) = delete;
  ~GenerationRun() {
    // Reached without end() when the body threw, since the exception leaves before end() is
    // entered. The error given at construction is then what the run records.
    if (!ended_) state_->work.fail_generation(id_, begun_.run, thrown_);
  }
  // The running generation this call waits for instead of running one.
  std::optional<ProjectWork::Run> joins() const { return begun_.joins; }
  // Records the answer and hands it on.
  template <class T>
  tvrl_base::Result<T, AppError> end(tvrl_base::Result<T, AppError> done) {
    // Set before the outcome is reported, so the destructor adds no second report.
    ended_ = true;
    if (done) {
      // Records a JSON form of the value and leaves done itself intact for the caller.
      state_->work.end_generation(id_, begun_.run, to_json_of(*done));
    } else {
      state_->work.fail_generation(id_, begun_.run, done.error());
    }
    return done;
  }

 private:
  // The overload follows the type of the result: a Json answer is recorded as it is, a
  // GenerateSummary through its to_json.
  static Json to_json_of(const Json& j) { return j; }
  static Json to_json_of(const pc::GenerateSummary& s) { return pc::to_json(s); }

  // State and id are held by value, so the destructor does not depend on the caller's arguments.
  AppState state_;
  std::string id_;
  AppError thrown_;
  ProjectWork::Begun begun_;
  bool ended_ = false;
};

}  // namespace

// Builds the row around the given steps, so that other steps can be put in place of the standard
// ones. The run is begun before any work, and that one call decides whether this request generates
// or joins.
CommandRow generate_row(const AppState& state, pc::GenerateSteps steps) {
  return {"project_generate",
          ThreadClass::Blocking,
          [state, steps = std::move(steps)](const ArgReader& a) -> Outcome {
            auto args =
                a.read<std::string, std::optional<std::vector<std::uint32_t>>>("project_id", "redraft");
            if (!args) return tvrl_base::err(args.error());
            const auto& [id, redraft] = *args;
            GenerationRun run(state, id, ProjectWork::Step::Generate,
                              AppError::make("E204", "error.project.draft_failed", "the generation ended"));
            // The generation running already answers this call too, when it ends.
            if (const auto joined = run.joins()) {
              // A joining call gets the outcome of the run already going; its own redraft list is
              // not used. An empty result means that there is no outcome to hand on, and becomes a
              // cancellation.
              auto held = state->work.wait_generation(id, *joined);
              if (!held) return tvrl_base::err(Rejection(pc::generation_cancelled()));
              return answer(std::move(*held));
            }
            // The body is evaluated as the argument of end(), so a throw skips end() and the
            // destructor of run records the failure. An absent redraft becomes an empty list.
            return answer(run.end(
                pc::generate_project(*state, id, steps, redraft.value_or(std::vector<std::uint32_t>{}))));
          },
          {"E204", "error.project.draft_failed"}};
}

Dispatcher::Check folder_check(const AppState& state) {
  return [state](std::string_view command, const Json& args) -> std::optional<AppError> {
    if (command == "project_close" || !args.is_object()) return std::nullopt;
    const auto id = args.find("project_id");
    // A missing or non-text id passes, leaving the complaint to the command's own argument
    // reading. Requests that name a project by path are not checked here either.
    if (id == args.end() || !id->is_string()) return std::nullopt;
    return pc::check_folder(state, id->get_ref<const std::string&>());
  };
}

CommandRows project_rows(const AppState& state) {
  using TC = ThreadClass;
  // The commands of one argument, "project_id".
  using ById = Outcome (*)(const AppState&, const std::string&);
  // Takes a plain function pointer, so the bodies passed in must be lambdas without captures; they
  // receive the state as a parameter instead.
  const auto by_id = [&state](std::string name, ById body) -> CommandRow {
    // The inner lambda copies state, although by_id holds only a reference to it: the rows outlive
    // this call.
    return {std::move(name), TC::Task, [state, body](const ArgReader& a) -> Outcome {
              auto args = a.read<std::string>("project_id");
              if (!args) return tvrl_base::err(args.error());
              const auto& [id] = *args;
              return body(state, id);
            }};
  };
  return {
      {"demo_thumbnails", TC::Inline,
       [](const ArgReader& a) -> Outcome {
         auto args = a.read<std::string>("project_id");
         if (!args) return tvrl_base::err(args.error());
         // Needs no state, so the id does not have to belong to an open project.
         const auto& [id] = *args;
         return answer(demo::demo_thumbnails(id));
       }},
      {"project_create", TC::Task,
       [state](const ArgReader& a) -> Outcome {
         auto args = a.read<std::string, std::string, std::optional<std::string>>("pptx_path", "output_dir",
                                                                                  "template");
         if (!args) return tvrl_base::err(args.error());
         const auto& [pptx, out, template_id] = *args;
         return answer(pc::project_create(state, pptx, out, template_id));
       }},
      {"project_open", TC::Task,
       [state](const ArgReader& a) -> Outcome {
         auto args = a.read<std::string>("project_path");
         if (!args) return tvrl_base::err(args.error());
         const auto& [path] = *args;
         return answer(pc::project_open(state, path));
       }},
      by_id("project_close",
            [](const AppState& s, const std::string& id) { return answer(pc::project_close(s, id)); }),
      by_id("project_import",
            [](const AppState& s, const std::string& id) {
              // Refused before it begins: no run is recorded, so no page shows one that failed.
              if (auto refused = pc::import_refused(s, id)) {
                return answer(tvrl_base::Result<Json, AppError>(tvrl_base::err(std::move(*refused))));
              }
              // Should the import throw, the run is recorded with this E000 error by the
              // destructor.
              GenerationRun run(s, id, ProjectWork::Step::Import,
                                AppError::make("E000", "error.unknown", "the import ended"));
              return answer(run.end(pc::project_import(s, id)));
            }),
      {"project_work", TC::Inline,
       [state](const ArgReader& a) -> Outcome {
         auto args = a.read<std::optional<std::string>, std::optional<std::string>,
                            std::optional<std::uint32_t>, std::optional<std::uint32_t>>(
             "project_id", "project_path", "seen_export", "seen_generation");
         if (!args) return tvrl_base::err(args.error());
         // Copied rather than bound by const reference, because id is filled in below when only a
         // path was given.
         auto [id, path, seen_export, seen_generation] = *args;
         // With neither argument, project_id is read again as a required one, only to obtain the
         // reader's usual error for it.
         if (!id && !path) return tvrl_base::err(a.read<std::string>("project_id").error());
         // The path is consulted only without an id, so the id wins when both are sent.
         if (!id) id = state->project_at(*path);
         // No open project in that folder is a normal answer with null fields, not an error, so a
         // page can ask before anything is open.
         if (!id) return Json{{"project_id", nullptr}, {"export", nullptr}, {"generation", nullptr}};
         if (seen_export || seen_generation) state->work.seen(*id, seen_export, seen_generation);
         return state->work.view(*id);
       }},
      by_id("project_thumbnails",
            [](const AppState& s, const std::string& id) { return answer(pc::project_thumbnails(s, id)); }),
      {"project_set_template", TC::Task,
       [state](const ArgReader& a) -> Outcome {
         auto args = a.read<std::string, std::string>("project_id", "template");
         if (!args) return tvrl_base::err(args.error());
         const auto& [id, template_id] = *args;
         return answer(pc::project_set_template(state, id, template_id));
       }},
      {"project_set_subtitles", TC::Task,
       [state](const ArgReader& a) -> Outcome {
         auto args = a.read<std::string, bool>("project_id", "enabled");
         if (!args) return tvrl_base::err(args.error());
         const auto& [id, enabled] = *args;
         return answer(pc::project_set_subtitles(state, id, enabled));
       }},
      generate_row(state, pc::GenerateSteps::standard()),
      by_id("project_draft",
            [](const AppState& s, const std::string& id) { return answer(pc::project_draft(*s, id)); }),
      by_id("project_save", [](const AppState& s, const std::string& id) { return answer(s.persist(id)); }),
  };
}

}  // namespace tavrel::commands
