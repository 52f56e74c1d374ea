#include "commands/dispatch.hpp"

#include <exception>
#include <utility>

#include "shell/shell_server.hpp"

namespace tavrel::commands {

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

const std::array<ThrownAnswer, 1> kThrownAnswers = {{
    {"project_generate", "E204", "error.project.draft_failed"},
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

namespace {

AppError thrown(std::string_view command, std::string detail) {
  for (const ThrownAnswer& t : kThrownAnswers) {
    if (t.command == command) return AppError::make(std::string(t.code), std::string(t.message_key), std::move(detail));
  }
  return AppError::make("E000", "error.unknown", std::move(detail));
}

}  // namespace

void run_and_answer(const std::string& command, const Body& body, const Json& args,
                    shell::Answer& answer) {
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
    answer.reject(error::to_json(thrown(command, e.what())));
  } catch (...) {
    answer.reject(error::to_json(thrown(command, "unknown exception")));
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
    running->leave();
  };
  running_->enter();
  if (row.thread_class == ThreadClass::Task) {
    runtime_.spawn(std::move(job));
  } else {
    runtime_.spawn_blocking(std::move(job));
  }
  return true;
}

}  // namespace tavrel::commands
