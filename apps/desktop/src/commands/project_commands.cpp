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

#include "commands/export.hpp"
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

ProjectView view_of(const ProjectStore& store) {
  const auto& meta = store.meta();
  return ProjectView{meta.project_id,
                     tvrl_base::sanitize_utf8(store.root().native()),
                     meta.name,
                     std::string(tvrl_project::state::name(meta.state)),
                     meta.settings.subtitles.enabled,
                     meta.settings.template_default};
}

tvrl_base::Result<ProjectView, AppError> register_project(const AppState& state, ProjectStore store) {
  auto built = workspace_from(store);
  if (!built) return tvrl_base::err(std::move(built).error());
  ProjectView view = view_of(store);
  // A refused store leaves this scope only after the registry is unlocked;
  // dropping it then removes the folder's lock file.
  std::optional<ProjectStore> refused;
  {
    std::lock_guard<std::mutex> registry_guard(state->registry_mutex);
    if (state->registry.count(view.project_id) != 0) {
      refused.emplace(std::move(store));
    } else {
      state->registry.emplace(view.project_id,
                              std::make_shared<GuardedProject>(OpenProject{std::move(store), false}));
      std::lock_guard<std::mutex> map_guard(state->workspaces_mutex);
      state->workspaces.insert_or_assign(view.project_id, std::move(*built));
    }
  }
  if (refused) {
    refused.reset();
    return tvrl_base::err(AppError::make("E702", "error.project.locked", view.project_id));
  }
  return view;
}

fs::path canonical_root(const fs::path& path) {
  fs::path folder = path;
  std::error_code ec;
  const auto status = fs::status(path, ec);
  const bool is_file = !ec && fs::exists(status) && !fs::is_directory(status);
  if ((path.filename() == "project.json" || is_file) && path.has_parent_path()) folder = path.parent_path();
  fs::path canonical = fs::canonical(folder, ec);
  if (ec) return folder;
  return canonical;
}

std::optional<ProjectView> find_open(const AppState& state, const fs::path& path) {
  std::error_code ec;
  if (!fs::exists(path, ec)) return std::nullopt;
  const fs::path wanted = canonical_root(path);
  std::vector<std::pair<std::string, ProjectHandle>> handles;
  {
    std::lock_guard<std::mutex> guard(state->registry_mutex);
    for (const auto& [id, handle] : state->registry) handles.emplace_back(id, handle);
  }
  for (const auto& [id, handle] : handles) {
    std::lock_guard<std::mutex> guard(handle->mutex);
    if (handle->project.closed) continue;
    // A project.json unreadable for now keeps the project open here.
    (void)state->drop_if_gone(id, handle);
    if (handle->project.closed) continue;
    if (canonical_root(handle->project.store.root()) == wanted) return view_of(handle->project.store);
  }
  return std::nullopt;
}

std::optional<AppError> check_folder(const AppState& state, std::string_view project_id) {
  ProjectHandle handle = state->project_handle(project_id);
  if (!handle) return std::nullopt;
  // A busy project is checked by its next request.
  std::unique_lock<std::mutex> guard(handle->mutex, std::try_to_lock);
  if (!guard.owns_lock() || handle->project.closed) return std::nullopt;
  auto refused = state->drop_if_gone(project_id, handle);
  // Only a project dropped here is answered; one whose project.json cannot be
  // read for now stays open, and a write answers that itself.
  if (!handle->project.closed) return std::nullopt;
  return refused;
}

namespace {

bool is_font_name(const fs::path& name) {
  std::string ext = name.extension().string();
  std::transform(ext.begin(), ext.end(), ext.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return ext == ".otf" || ext == ".ttf" || ext == ".ttc";
}

bool lists_a_font(const fs::path& folder) {
  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  if (ec) return false;
  for (const fs::directory_iterator end; it != end; it.increment(ec)) {
    if (ec) return false;
    if (is_font_name(it->path().filename())) return true;
  }
  return false;
}

AppError map_error(const ProjectError& e) { return app_error(e); }

// One open or create of a folder at a time in this process: a second call for
// the same folder waits here until the first has registered it (or failed).
class OpeningClaim {
 public:
  OpeningClaim(const AppState& state, const fs::path& folder) : shared_(*state) {
    std::error_code ec;
    fs::path key = fs::weakly_canonical(canonical_root(folder), ec);
    key_ = (ec ? folder : key).lexically_normal().native();
    std::unique_lock<std::mutex> lock(shared_.opening_mutex);
    shared_.opening_done.wait(lock, [&] { return shared_.opening.count(key_) == 0; });
    shared_.opening.insert(key_);
  }
  OpeningClaim(const OpeningClaim&) = delete;
  OpeningClaim& operator=(const OpeningClaim&) = delete;
  ~OpeningClaim() {
    {
      std::lock_guard<std::mutex> lock(shared_.opening_mutex);
      shared_.opening.erase(key_);
    }
    shared_.opening_done.notify_all();
  }

 private:
  Shared& shared_;
  std::string key_;
};

}  // namespace

std::optional<fs::path> fonts_dir(const tavrel::sidecars::Host& host) {
  if (auto located = tavrel::sidecars::locate(tavrel::sidecars::Helper::Fonts, host)) return located;
  auto models = tavrel::sidecars::models_dir(host);
  if (!models) return std::nullopt;
  const fs::path folder = *models / "fonts";
  if (lists_a_font(folder)) return folder;
  return std::nullopt;
}

void ensure_cjk_fonts(const tavrel::sidecars::Host& host) {
  if (fonts_dir(host)) return;
  auto models = tavrel::sidecars::models_dir(host);
  if (!models) return;
  tvrl_models::store::Store store(*models);
  auto status = store.status("fonts");
  if (!status || status->state == tvrl_models::store::PackState::Ready) return;
  const std::atomic<bool> never(false);
  auto downloaded = store.download("fonts", never, [](const tvrl_models::Progress&) {});
  if (downloaded) {
    std::cerr << "TVRL import: CJK fonts downloaded\n";
  } else {
    std::cerr << "TVRL import: CJK fonts unavailable (" << downloaded.error().display()
              << "); slide thumbnails may lose CJK text\n";
  }
}

tvrl_base::Result<ProjectView, AppError> project_create(const AppState& state, const std::string& pptx_path,
                                                        const std::string& output_dir,
                                                        const std::optional<std::string>& template_id) {
  const fs::path deck(pptx_path);
  const fs::path out(output_dir);
  const std::string stem = deck.stem().native();
  const fs::path target = (!stem.empty() && tvrl_base::is_valid_utf8(stem)) ? out / (stem + ".tavpro") : out;
  const OpeningClaim claim(state, target);
  if (auto open = find_open(state, target)) return *open;
  std::error_code ec;
  const auto status = fs::status(target, ec);
  if (!ec && fs::exists(status)) {
    return tvrl_base::err(
        AppError::make("E402", "error.project.exists", tvrl_base::sanitize_utf8(target.native())));
  }
  auto created = ProjectStore::create_with_template(deck, out, template_id.value_or("data_focus_v1"));
  if (!created) return tvrl_base::err(map_error(created.error()));
  return register_project(state, std::move(*created));
}

tvrl_base::Result<ProjectView, AppError> project_open(const AppState& state,
                                                      const std::string& project_path) {
  const OpeningClaim claim(state, project_path);
  if (auto open = find_open(state, project_path)) return *open;
  auto opened = ProjectStore::open(fs::path(project_path));
  if (!opened) return tvrl_base::err(map_error(opened.error()));
  export_::remove_render_leftovers(opened->root());
  return register_project(state, std::move(*opened));
}

tvrl_base::Result<void, AppError> project_close(const AppState& state, std::string_view project_id) {
  ProjectHandle handle = state->project_handle(project_id);
  if (!handle) return tvrl_base::err(project_not_found(project_id));
  std::lock_guard<std::mutex> project_guard(handle->mutex);
  if (handle->project.closed) return tvrl_base::err(project_not_found(project_id));
  handle->project.closed = true;
  {
    std::lock_guard<std::mutex> guard(state->registry_mutex);
    auto it = state->registry.find(std::string(project_id));
    if (it != state->registry.end() && it->second == handle) state->registry.erase(it);
  }
  std::optional<workspace::Workspace> discarded;
  {
    std::lock_guard<std::mutex> guard(state->workspaces_mutex);
    auto it = state->workspaces.find(std::string(project_id));
    if (it != state->workspaces.end()) {
      discarded.emplace(std::move(it->second));
      state->workspaces.erase(it);
    }
  }
  auto released = handle->project.store.lock().release_in_place();
  // A folder removed took its lock file along: closed all the same.
  if (!released && handle->project.store.holds_folder()) return tvrl_base::err(map_error(released.error()));
  return {};
}

tvrl_base::Result<Json, AppError> project_import(const AppState& state, std::string_view project_id,
                                                 const tavrel::sidecars::Host& host) {
  ensure_cjk_fonts(host);
  auto soffice = tavrel::sidecars::locate(tavrel::sidecars::Helper::Soffice, host);
  if (!soffice) return tvrl_base::err(AppError::make("E104", "error.project.soffice_missing", ""));
  const auto pdfium = tavrel::sidecars::locate(tavrel::sidecars::Helper::Pdfium, host);
  const auto fonts = fonts_dir(host);
  return state->with_project(project_id, [&](ProjectStore& store) -> tvrl_base::Result<Json, AppError> {
    if (auto moved = store.transition(ProjectState::Importing); !moved) {
      return tvrl_base::err(map_error(moved.error()));
    }
    auto summary = store.import_stage1(*soffice, pdfium, fonts);
    if (!summary) {
      AppError failure = map_error(summary.error());
      if (auto failed = store.transition(ProjectState::Failed); !failed) {
        std::cerr << "failed to record import failure: " << failed.error().display() << "\n";
      }
      return tvrl_base::err(std::move(failure));
    }
    if (auto moved = store.transition(ProjectState::Analyzing); !moved) {
      return tvrl_base::err(map_error(moved.error()));
    }
    auto voice = tavrel::voice::pin_deck_voice(store, store.meta().settings.lang);
    if (!voice) return tvrl_base::err(std::move(voice).error());
    return Json::parse(tvrl_pptx::render::summary_json(*summary, false));
  });
}

tvrl_base::Result<std::vector<tvrl_project::model::Thumbnail>, AppError> project_thumbnails(
    const AppState& state, std::string_view project_id) {
  return state->with_project(project_id, [](ProjectStore& store) { return store.thumbnails(); });
}

tvrl_base::Result<ProjectView, AppError> project_set_template(const AppState& state,
                                                              std::string_view project_id,
                                                              const std::string& template_id) {
  auto view = state->with_project(project_id,
                                  [&](ProjectStore& store) -> tvrl_base::Result<ProjectView, ProjectError> {
                                    if (auto stored = store.set_template_default(template_id); !stored)
                                      return tvrl_base::err(stored.error());
                                    return view_of(store);
                                  });
  if (!view) return view;
  state->with_workspace(project_id, [&](workspace::Workspace& ws) {
    for (auto& [lang, variant] : ws.variants) variant.project.set_template(template_id);
  });
  return view;
}

tvrl_base::Result<ProjectView, AppError> project_set_subtitles(const AppState& state,
                                                               std::string_view project_id, bool enabled) {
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

CommandRow generate_row(const AppState& state, pc::GenerateSteps steps) {
  return {"project_generate",
          ThreadClass::Blocking,
          [state, steps = std::move(steps)](const ArgReader& a) -> Outcome {
            auto args = a.read<std::string, std::optional<std::vector<std::uint32_t>>>("project_id", "redraft");
            if (!args) return tvrl_base::err(args.error());
            const auto& [id, redraft] = *args;
            return answer(pc::generate_project(*state, id, steps, redraft.value_or(std::vector<std::uint32_t>{})));
          },
          {"E204", "error.project.draft_failed"}};
}

Dispatcher::Check folder_check(const AppState& state) {
  return [state](std::string_view command, const Json& args) -> std::optional<AppError> {
    if (command == "project_close" || !args.is_object()) return std::nullopt;
    const auto id = args.find("project_id");
    if (id == args.end() || !id->is_string()) return std::nullopt;
    return pc::check_folder(state, id->get_ref<const std::string&>());
  };
}

CommandRows project_rows(const AppState& state) {
  using TC = ThreadClass;
  // The commands of one argument, "project_id".
  using ById = Outcome (*)(const AppState&, const std::string&);
  const auto by_id = [&state](std::string name, ById body) -> CommandRow {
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
            [](const AppState& s, const std::string& id) { return answer(pc::project_import(s, id)); }),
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
