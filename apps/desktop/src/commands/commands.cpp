#include "commands/commands.hpp"

#include <sys/utsname.h>

#include <exception>
#include <utility>

#include "state/demo.hpp"
#include "commands/about.hpp"
#include "commands/desktop_services.hpp"
#include "commands/edit_commands.hpp"
#include "commands/export_commands.hpp"
#include "commands/language_commands.hpp"
#include "tvrl_llm/llm_backend.hpp"
#include "commands/models_ui.hpp"
#include "commands/project_commands.hpp"
#include "commands/voice_commands.hpp"

namespace tavrel::commands {

template <>
struct ArgRead<path_picker::PathPickerKind> {
  static tvrl_base::Result<path_picker::PathPickerKind, std::string> read(const Json& v) {
    return path_picker::read_kind(v);
  }
};

template <>
struct EnumNames<tvrl_llm::llm_backend::Preference> {
  static constexpr std::array<std::pair<std::string_view, tvrl_llm::llm_backend::Preference>, 3> names = {{
      {"auto", tvrl_llm::llm_backend::Preference::Auto},
      {"gpu", tvrl_llm::llm_backend::Preference::Gpu},
      {"cpu", tvrl_llm::llm_backend::Preference::Cpu},
  }};
};

using TC = ThreadClass;
const std::array<CommandRow, 47> kCommandTable = {{
    {"app_info", TC::Inline},
    {"about_view", TC::Inline},
    {"demo_thumbnails", TC::Inline},
    {"ui_pick_path", TC::Inline},
    {"ui_file_exists", TC::Inline},
    {"ui_grant_access", TC::Inline},
    {"ui_environment", TC::Inline},
    {"ui_open_url", TC::Task},
    {"ui_open_path", TC::Task},
    {"models_status", TC::Inline},
    {"models_cancel", TC::Inline},
    {"models_download", TC::Blocking},
    {"project_create", TC::Task},
    {"project_open", TC::Task},
    {"project_close", TC::Task},
    {"project_import", TC::Task},
    {"project_thumbnails", TC::Task},
    {"project_set_template", TC::Task},
    {"project_set_subtitles", TC::Task},
    {"project_save", TC::Task},
    {"project_generate", TC::Blocking},
    {"project_draft", TC::Task},
    {"ir_get", TC::Inline},
    {"ir_validate", TC::Inline},
    {"ir_update_story", TC::Task},
    {"ir_paste_story", TC::Task},
    {"ir_update_storyboard", TC::Task},
    {"ir_set_transition", TC::Task},
    {"ir_preview", TC::Blocking},
    {"ir_translation_plan", TC::Inline},
    {"ir_add_language", TC::Task},
    {"ir_remove_language", TC::Task},
    {"ir_set_language", TC::Blocking},
    {"ir_translate_language", TC::Task},
    {"ir_cancel_translation", TC::Task},
    {"voice_catalog", TC::Task},
    {"voice_set", TC::Task},
    {"voice_set_all", TC::Task},
    {"voice_audition", TC::Task},
    {"project_synthesize", TC::Task},
    {"project_audio_state", TC::Task},
    {"export_render", TC::Task},
    {"export_cancel", TC::Task},
    {"llm_backend_set", TC::Task},
    {"llm_backend_status", TC::Task},
    {"update_check", TC::Task},
    {"update_install", TC::Task},
}};

// ---------------------------------------------------------------- readers

const Json* ArgReader::member(std::string_view key) const {
  if (!args_.is_object()) return nullptr;
  const auto it = args_.find(key);
  if (it == args_.end() || it->is_null()) return nullptr;
  return &*it;
}

Rejection ArgReader::invalid(std::string_view key, const std::string& reason) const {
  return Rejection("invalid args `" + std::string(key) + "` for command `" + command_ + "`: " + reason);
}

namespace {
std::string invalid_type(const Json& value, std::string_view expected) {
  return "invalid type: " + tvrl_base::json::describe(value) + ", expected " + std::string(expected);
}
constexpr std::string_view kU32 = "an unsigned 32-bit integer";
}  // namespace

std::optional<std::string> string_problem(const Json& value) {
  if (value.is_string()) return std::nullopt;
  return invalid_type(value, "a string");
}

std::optional<std::string> bool_problem(const Json& value) {
  if (value.is_boolean()) return std::nullopt;
  return invalid_type(value, "a boolean");
}

std::optional<std::string> u32_problem(const Json& value) {
  if (value.is_number_unsigned()) {
    const auto v = value.get<std::uint64_t>();
    if (v <= 4294967295ull) return std::nullopt;
    return "invalid value: integer `" + std::to_string(v) + "`, expected " + std::string(kU32);
  }
  if (value.is_number_integer()) {
    return "invalid value: integer `" + std::to_string(value.get<std::int64_t>()) + "`, expected " +
           std::string(kU32);
  }
  return invalid_type(value, kU32);
}

std::optional<std::string> u32_list_problem(const Json& value) {
  if (!value.is_array()) return invalid_type(value, "a list of unsigned 32-bit integers");
  for (const Json& e : value) {
    if (auto p = u32_problem(e)) return p;
  }
  return std::nullopt;
}

std::string unknown_variant(std::string_view text, const std::vector<std::string_view>& names) {
  std::string out = "unknown variant `" + std::string(text) + "`, expected one of ";
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i > 0) out += ", ";
    out += "`" + std::string(names[i]) + "`";
  }
  return out;
}

// ---------------------------------------------------------------- dispatch

void run_and_answer(const std::string& command, const Body& body, const Json& args,
                    shell::Answer& answer) {
  const bool generate = command == "project_generate";
  try {
    Outcome outcome = body(ArgReader(command, args));
    if (outcome.ok()) {
      answer.resolve(*outcome);
    } else if (const auto* text = std::get_if<std::string>(&outcome.error())) {
      answer.reject(*text);
    } else if (std::holds_alternative<Abandoned>(outcome.error())) {
      answer.abandon();
    } else {
      answer.reject(error::to_json(std::get<AppError>(outcome.error())));
    }
  } catch (const std::exception& e) {
    answer.reject(error::to_json(generate
                                     ? AppError::make("E204", "error.project.draft_failed", e.what())
                                     : AppError::make("E000", "error.unknown", e.what())));
  } catch (...) {
    answer.reject(error::to_json(
        generate ? AppError::make("E204", "error.project.draft_failed", "unknown exception")
                 : AppError::make("E000", "error.unknown", "unknown exception")));
  }
}

Dispatcher::Dispatcher(runtime::Runtime& runtime)
    : Dispatcher(runtime, std::vector<CommandRow>(kCommandTable.begin(), kCommandTable.end())) {}

Dispatcher::Dispatcher(runtime::Runtime& runtime, std::vector<CommandRow> table) : runtime_(runtime) {
  for (const CommandRow& row : table) rows_.emplace(std::string(row.name), Row{row.thread_class, {}});
}

bool Dispatcher::bind(std::string_view name, Body body) {
  auto it = rows_.find(name);
  if (it == rows_.end()) return false;
  it->second.body = std::move(body);
  return true;
}

bool Dispatcher::dispatch(shell::Request& request) {
  const auto it = rows_.find(request.command);
  if (it == rows_.end() || !it->second.body) return false;
  const Row& row = it->second;
  Body body = row.body;
  if (check_) {
    body = [check = check_, inner = row.body](const ArgReader& a) -> Outcome {
      if (auto refused = check(a.command(), a.json())) return tvrl_base::err(Rejection(std::move(*refused)));
      return inner(a);
    };
  }
  if (row.thread_class == ThreadClass::Inline) {
    run_and_answer(request.command, body, request.args, request.answer);
    return true;
  }
  auto job = [command = request.command, body = std::move(body), args = request.args,
              answer = request.answer, running = running_]() mutable {
    run_and_answer(command, body, args, answer);
    running->fetch_sub(1);
  };
  running_->fetch_add(1);
  if (row.thread_class == ThreadClass::Task) {
    runtime_.spawn(std::move(job));
  } else {
    runtime_.spawn_blocking(std::move(job));
  }
  return true;
}

// ---------------------------------------------------------------- bodies

Json app_info() {
  std::string arch = "x86_64";
  utsname u{};
  if (::uname(&u) == 0) arch = u.machine;
  const std::string schema = "1.0";
  Json out = Json::object();
  out["version"] = "1.1.0";
  out["os"] = "linux";
  out["arch"] = arch;
  out["binder"] = "tvrl-binder 1.1.0 (storyboard/timeline schema " + schema + ")";
  return out;
}

namespace {

Outcome backend_view() { return tvrl_llm::llm_backend::to_json(tvrl_llm::llm_backend::BackendView::current()); }

}  // namespace

void register_app_commands(Dispatcher& dispatcher, std::shared_ptr<AppHandle> handle, AppState state) {
  dispatcher.bind("demo_thumbnails", [](const ArgReader& a) -> Outcome {
    auto id = a.required<std::string>("project_id");
    if (!id) return tvrl_base::err(id.error());
    auto thumbnails = demo::demo_thumbnails(*id);
    if (!thumbnails) return tvrl_base::err(Rejection(thumbnails.error()));
    Json out = Json::array();
    for (const auto& t : *thumbnails) out.push_back(demo::to_json(t));
    return out;
  });
  namespace pc = project_commands;
  // A request for an open project whose folder is gone answers that, never the
  // documents still held for it; closing it still succeeds.
  dispatcher.set_check([state](std::string_view command, const Json& args) -> std::optional<AppError> {
    if (command == "project_close" || !args.is_object()) return std::nullopt;
    const auto id = args.find("project_id");
    if (id == args.end() || !id->is_string()) return std::nullopt;
    return pc::check_folder(state, id->get_ref<const std::string&>());
  });
  const auto view_answer = [](tvrl_base::Result<pc::ProjectView, AppError> view) -> Outcome {
    if (!view) return tvrl_base::err(Rejection(view.error()));
    return pc::to_json(*view);
  };
  dispatcher.bind("project_create", [state, view_answer](const ArgReader& a) -> Outcome {
    auto args = a.read<std::string, std::string, std::optional<std::string>>("pptx_path", "output_dir", "template");
    if (!args) return tvrl_base::err(args.error());
    const auto& [pptx, out, template_id] = *args;
    return view_answer(pc::project_create(state, pptx, out, template_id));
  });
  dispatcher.bind("project_open", [state, view_answer](const ArgReader& a) -> Outcome {
    auto path = a.required<std::string>("project_path");
    if (!path) return tvrl_base::err(path.error());
    return view_answer(pc::project_open(state, *path));
  });
  dispatcher.bind("project_close", [state](const ArgReader& a) -> Outcome {
    auto id = a.required<std::string>("project_id");
    if (!id) return tvrl_base::err(id.error());
    auto closed = pc::project_close(state, *id);
    if (!closed) return tvrl_base::err(Rejection(closed.error()));
    return Json(nullptr);
  });
  dispatcher.bind("project_import", [state](const ArgReader& a) -> Outcome {
    auto id = a.required<std::string>("project_id");
    if (!id) return tvrl_base::err(id.error());
    auto summary = pc::project_import(state, *id);
    if (!summary) return tvrl_base::err(Rejection(summary.error()));
    return std::move(*summary);
  });
  dispatcher.bind("project_thumbnails", [state](const ArgReader& a) -> Outcome {
    auto id = a.required<std::string>("project_id");
    if (!id) return tvrl_base::err(id.error());
    auto thumbnails = pc::project_thumbnails(state, *id);
    if (!thumbnails) return tvrl_base::err(Rejection(thumbnails.error()));
    Json out = Json::array();
    for (const auto& t : *thumbnails) out.push_back(tvrl_project::model::to_json(t));
    return out;
  });
  dispatcher.bind("project_set_template", [state, view_answer](const ArgReader& a) -> Outcome {
    auto args = a.read<std::string, std::string>("project_id", "template");
    if (!args) return tvrl_base::err(args.error());
    const auto& [id, template_id] = *args;
    return view_answer(pc::project_set_template(state, id, template_id));
  });
  dispatcher.bind("project_set_subtitles", [state, view_answer](const ArgReader& a) -> Outcome {
    auto args = a.read<std::string, bool>("project_id", "enabled");
    if (!args) return tvrl_base::err(args.error());
    const auto& [id, enabled] = *args;
    return view_answer(pc::project_set_subtitles(state, id, enabled));
  });
  dispatcher.bind("project_generate", [state](const ArgReader& a) -> Outcome {
    auto id = a.required<std::string>("project_id");
    if (!id) return tvrl_base::err(id.error());
    auto summary = pc::generate_project(*state, *id);
    if (!summary) return tvrl_base::err(Rejection(summary.error()));
    return pc::to_json(*summary);
  });
  dispatcher.bind("project_draft", [state](const ArgReader& a) -> Outcome {
    auto id = a.required<std::string>("project_id");
    if (!id) return tvrl_base::err(id.error());
    auto count = pc::project_draft(*state, *id);
    if (!count) return tvrl_base::err(Rejection(count.error()));
    return Json(*count);
  });
  dispatcher.bind("project_save", [state](const ArgReader& a) -> Outcome {
    auto id = a.required<std::string>("project_id");
    if (!id) return tvrl_base::err(id.error());
    auto saved = state.persist(*id);
    if (!saved) return tvrl_base::err(Rejection(saved.error()));
    return Json(nullptr);
  });
  bind_voice_commands(dispatcher, state);
  bind_export_commands(dispatcher, state, handle);
  bind_edit_commands(dispatcher, state, &slide_preview);
  bind_language_commands(dispatcher, state);
  dispatcher.bind("app_info", [](const ArgReader&) -> Outcome { return app_info(); });
  dispatcher.bind("llm_backend_status", [](const ArgReader&) { return backend_view(); });
  dispatcher.bind("llm_backend_set", [](const ArgReader& a) -> Outcome {
    auto args = a.read<tvrl_llm::llm_backend::Preference, bool>("preference", "rebench");
    if (!args) return tvrl_base::err(args.error());
    const auto& [preference, rebench] = *args;
    auto stored = tvrl_llm::llm_backend::set_preference(preference, rebench);
    if (!stored) return tvrl_base::err(Rejection(AppError::make("E701", "error.project.io", stored.error())));
    return backend_view();
  });
  dispatcher.bind("models_status", [](const ArgReader&) -> Outcome {
    auto views = models_ui::status();
    if (!views) return tvrl_base::err(Rejection(views.error()));
    Json out = Json::array();
    for (const auto& v : *views) out.push_back(models_ui::to_json(v));
    return out;
  });
  dispatcher.bind("models_cancel", [](const ArgReader& a) -> Outcome {
    auto id = a.required<std::string>("id");
    if (!id) return tvrl_base::err(id.error());
    return Json(models_ui::cancel(*id));
  });
  dispatcher.bind("models_download", [handle](const ArgReader& a) -> Outcome {
    auto id = a.required<std::string>("id");
    if (!id) return tvrl_base::err(id.error());
    auto view = models_ui::download(*handle, *id);
    if (!view) return tvrl_base::err(Rejection(view.error()));
    return models_ui::to_json(*view);
  });
}

void register_about_and_updates(Dispatcher& dispatcher, UpdateSettings settings,
                                std::function<void(const std::filesystem::path&)> restart) {
  dispatcher.bind("about_view", [](const ArgReader&) -> Outcome { return about::to_json(about::about_view()); });
  dispatcher.bind("update_check", [settings](const ArgReader&) -> Outcome {
    auto info = update_check(settings);
    if (!info) return tvrl_base::err(Rejection(info.error()));
    return tvrl_update::to_json(*info);
  });
  dispatcher.bind("update_install", [settings, restart](const ArgReader&) -> Outcome {
    auto installed = update_install(settings);
    if (!installed) return tvrl_base::err(Rejection(installed.error()));
    if (!*installed) return Json(nullptr);
    restart(settings.executable);
    return tvrl_base::err(Rejection(Abandoned{}));
  });
}

void register_desktop_services(Dispatcher& dispatcher, std::shared_ptr<path_picker::Dialog> dialog) {
  dispatcher.bind("ui_pick_path", [dialog](const ArgReader& a) -> Outcome {
    auto args = a.read<path_picker::PathPickerKind, std::string, std::optional<std::string>>("kind", "title", "start");
    if (!args) return tvrl_base::err(args.error());
    auto& [kind, title, start] = *args;
    return ui_pick_path(*dialog, kind, std::move(title), start);
  });
  dispatcher.bind("ui_environment", [](const ArgReader&) -> Outcome {
    auto env = ui_environment();
    if (!env) return tvrl_base::err(Rejection(env.error()));
    return path_picker::to_json(*env);
  });
  for (const char* name : {"ui_file_exists", "ui_grant_access"}) {
    dispatcher.bind(name, [](const ArgReader& a) -> Outcome {
      auto path = a.required<std::string>("path");
      if (!path) return tvrl_base::err(path.error());
      return Json(ui_file_exists(*path));
    });
  }
  dispatcher.bind("ui_open_url", [](const ArgReader& a) -> Outcome {
    auto url = a.required<std::string>("url");
    if (!url) return tvrl_base::err(url.error());
    auto opened = ui_open_url(*url);
    if (!opened) return tvrl_base::err(Rejection(opened.error()));
    return Json(nullptr);
  });
  dispatcher.bind("ui_open_path", [](const ArgReader& a) -> Outcome {
    auto path = a.required<std::string>("path");
    if (!path) return tvrl_base::err(path.error());
    auto reveal = a.required<bool>("reveal");
    if (!reveal) return tvrl_base::err(reveal.error());
    auto opened = ui_open_path(*path, *reveal);
    if (!opened) return tvrl_base::err(Rejection(opened.error()));
    return Json(nullptr);
  });
}

}  // namespace tavrel::commands
