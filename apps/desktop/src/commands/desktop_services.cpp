/*
 * Puts file dialogs, folder lookup, existence checks and xdg-open behind command rows. Each row
 * reads its arguments, calls the plain function of the same purpose and turns the result into an
 * answer, so the functions themselves know nothing of JSON arguments. Both opening functions
 * validate their input first and then share open_with_system, whose success means only that
 * xdg-open was started. The dialog is shared by the rows that need it and lives as long as they
 * do.
 */
#include "commands/desktop_services.hpp"

#include <glib.h>
#include <sys/stat.h>
#include <cstdlib>
#include <cstring>
#include <system_error>
#include <thread>
#include <utility>

#include "tvrl_base/process.hpp"
#include "tvrl_base/unicode.hpp"
#include "tvrl_base/utf8.hpp"
#include "tvrl_host/sidecars.hpp"

namespace tavrel::commands {

namespace fs = std::filesystem;
using error::AppError;

tvrl_base::json::Json ui_pick_path(path_picker::Dialog& dialog, path_picker::PathPickerKind kind,
                                   std::string title, const std::optional<std::string>& start) {
  const std::optional<fs::path> chosen = dialog.run(path_picker::dialog_spec(kind, std::move(title), start));
  if (!chosen) return nullptr;
  // A Linux path may hold arbitrary bytes while JSON text has to be UTF-8, hence the replacement;
  // a valid name passes unchanged.
  return tvrl_base::sanitize_utf8(chosen->native());
}

tvrl_base::Result<path_picker::UiEnvironment, AppError> ui_environment() {
  path_picker::UiEnvironment env;
  env.sandboxed = std::getenv("APP_SANDBOX_CONTAINER_ID") != nullptr;
  if (const std::optional<fs::path> models = tavrel::sidecars::models_dir())
    env.models_dir = models->native();
  // GLib owns the returned string, so it is copied into the result and not freed here.
  if (const gchar* documents = g_get_user_special_dir(G_USER_DIRECTORY_DOCUMENTS)) {
    env.default_output_dir = documents;
    return env;
  }
  // No documents folder configured: ~/Documents when it is a folder, else the home folder. A
  // sandboxed application writes in its own storage instead.
  const char* home = std::getenv("HOME");
  // An empty HOME counts as unset; otherwise the joined path would be the relative "Documents".
  if (!env.sandboxed && home != nullptr && *home != '\0') {
    std::error_code ec;
    const fs::path documents = fs::path(home) / "Documents";
    // With the error code passed in, a failed check yields false instead of throwing, and the home
    // folder is taken.
    env.default_output_dir = fs::is_directory(documents, ec) ? documents.native() : std::string(home);
    return env;
  }
  const std::optional<fs::path> data = tavrel::sidecars::user_data_dir();
  if (!data) return tvrl_base::err(AppError::make("E701", "error.project.io", "no home directory"));
  // The folder sits beside the user data folder, not in it: /d/x gives /d/app.tavrel.desktop.
  env.default_output_dir = (data->parent_path() / "app.tavrel.desktop").native();
  return env;
}

bool ui_file_exists(const std::string& path) {
  struct stat st {};
  // An empty path and a dangling symbolic link both make stat fail, so both count as missing.
  return ::stat(path.c_str(), &st) == 0;
}

bool ui_grant_access(const std::string& path) { return ui_file_exists(path); }

tvrl_base::Result<void, std::string> open_with_system(const std::string& argument) {
  tvrl_base::Command cmd;
  cmd.program = "xdg-open";
  cmd.args = {argument};
  // What it opens (a player, the file manager) is the user's and stays open.
  cmd.dies_with_parent = false;
  auto child = tvrl_base::Child::spawn(cmd);
  if (!child) return tvrl_base::err("spawn xdg-open: " + std::string(std::strerror(child.error().code)));
  // Dropping a Child kills it: a thread of its own waits for it instead.
  std::thread([c = std::move(*child)]() mutable { (void)c.wait(); }).detach();
  return {};
}

tvrl_base::Result<void, AppError> ui_open_url(const std::string& url) {
  const std::string trimmed(tvrl_base::trim_utf8(url));
  if (trimmed.size() < 8 || trimmed.compare(0, 8, "https://") != 0) {
    return tvrl_base::err(AppError::make("E701", "error.url.open", trimmed));
  }
  auto opened = open_with_system(trimmed);
  if (!opened) return tvrl_base::err(AppError::make("E701", "error.url.open", opened.error()));
  return {};
}

tvrl_base::Result<void, AppError> ui_open_path(const std::string& path, bool reveal) {
  // Checked before the start because the exit status of xdg-open is dropped, so a missing path
  // would otherwise go unreported.
  if (!ui_file_exists(path)) {
    return tvrl_base::err(AppError::make("E402", "error.project.not_found", path));
  }
  // Absolute, so that a path such as "-x" never reaches xdg-open as an option.
  std::error_code ec;
  fs::path target = fs::absolute(fs::path(path), ec);
  if (ec) return tvrl_base::err(AppError::make("E701", "error.project.io", ec.message()));
  if (reveal) {
    // Trailing slashes go first, since the parent of "/a/b/" is "/a/b" but that of "/a/b" is "/a".
    // A lone "/" is kept and is its own parent.
    std::string text = target.native();
    while (text.size() > 1 && text.back() == '/') text.pop_back();
    target = fs::path(text).parent_path();
  }
  auto opened = open_with_system(target.native());
  if (!opened) return tvrl_base::err(AppError::make("E701", "error.project.io", opened.error()));
  return {};
}

// This has to stand before ui_rows: ArgReader picks its branch by whether ArgRead has a read for
// the type, and would otherwise treat the kind as an EnumNames enumeration.
template <>
struct ArgRead<path_picker::PathPickerKind> {
  static tvrl_base::Result<path_picker::PathPickerKind, std::string> read(const Json& v) {
    return path_picker::read_kind(v);
  }
};

CommandRows ui_rows(std::shared_ptr<path_picker::Dialog> dialog) {
  using TC = ThreadClass;
  const auto file_exists = [](const ArgReader& a) -> Outcome {
    auto args = a.read<std::string>("path");
    if (!args) return tvrl_base::err(args.error());
    const auto& [path] = *args;
    return answer(ui_file_exists(path));
  };
  return {
      {"ui_pick_path", TC::Inline,
       [dialog](const ArgReader& a) -> Outcome {
         auto args = a.read<path_picker::PathPickerKind, std::string, std::optional<std::string>>(
             "kind", "title", "start");
         if (!args) return tvrl_base::err(args.error());
         auto& [kind, title, start] = *args;
         return answer(ui_pick_path(*dialog, kind, std::move(title), start));
       }},
      {"ui_environment", TC::Inline,
       [dialog](const ArgReader&) -> Outcome {
         auto env = ui_environment();
         // ui_environment has no access to the dialog, so this field is filled in here; an error
         // passes through untouched.
         if (env) env->file_dialogs = dialog->shows();
         return answer(std::move(env));
       }},
      {"ui_file_exists", TC::Inline, file_exists},
      {"ui_grant_access", TC::Inline, file_exists},
      {"ui_open_url", TC::Task,
       [](const ArgReader& a) -> Outcome {
         auto args = a.read<std::string>("url");
         if (!args) return tvrl_base::err(args.error());
         const auto& [url] = *args;
         return answer(ui_open_url(url));
       }},
      {"ui_open_path", TC::Task,
       [](const ArgReader& a) -> Outcome {
         auto args = a.read<std::string, bool>("path", "reveal");
         if (!args) return tvrl_base::err(args.error());
         const auto& [path, reveal] = *args;
         return answer(ui_open_path(path, reveal));
       }},
  };
}

}  // namespace tavrel::commands
