/*
 * Checks for, installs and starts application updates, turning updater failures into E703. Both
 * commands derive the updater's configuration from the same settings on every call. After an
 * install the row hands the executable to a restart callback and gives no normal answer.
 * RestartRequest can hold such a path under a lock, and restart_process replaces the running
 * program with it.
 */
#include "commands/update_commands.hpp"

#include <signal.h>
#include <unistd.h>
#include <cerrno>
#include <cstring>
#include <utility>

namespace tavrel::updater {

error::AppError update_error(const tavrel::updater::UpdateError& e) {
  return error::AppError::make("E703", "error.update.failed", e.message);
}

}  // namespace tavrel::updater

namespace tavrel::commands {

namespace fs = std::filesystem;
using updater::update_error;

namespace {

tavrel::updater::UpdaterConfig config_of(const UpdateSettings& settings) {
  return tavrel::updater::UpdaterConfig::from_settings(settings.endpoint, settings.public_key,
                                                       settings.executable);
}

}  // namespace

tvrl_base::Result<tavrel::updater::UpdateInfo, error::AppError> update_check(const UpdateSettings& settings) {
  auto offered = tavrel::updater::check(config_of(settings));
  if (!offered) return tvrl_base::err(update_error(offered.error()));
  // The offer may be empty; that too is passed to from, so finding no update counts as a success.
  return tavrel::updater::UpdateInfo::from(*offered);
}

// Makes its own check instead of relying on an earlier update_check, so it installs what is
// offered now. False means that nothing was offered, true that an update was installed.
tvrl_base::Result<bool, error::AppError> update_install(const UpdateSettings& settings) {
  const tavrel::updater::UpdaterConfig config = config_of(settings);
  auto offered = tavrel::updater::check(config);
  if (!offered) return tvrl_base::err(update_error(offered.error()));
  if (!*offered) return false;
  auto installed = tavrel::updater::install(config, **offered);
  if (!installed) return tvrl_base::err(update_error(installed.error()));
  return true;
}

void RestartRequest::ask(fs::path executable) {
  std::lock_guard lock(mutex_);
  // The first request wins; later ones are ignored.
  if (!executable_) executable_ = std::move(executable);
}

std::optional<fs::path> RestartRequest::asked() const {
  std::lock_guard lock(mutex_);
  // Returns a copy made under the lock, so the caller can use it after the lock is released.
  return executable_;
}

// Returns only on failure, with the reason: a successful execv never comes back.
std::string restart_process(const fs::path& executable, const std::vector<std::string>& args) {
  std::vector<char*> argv;
  argv.reserve(args.size() + 1);
  // The pointers refer into args, which must stay unchanged until the exec. The cast is there
  // because execv takes non-const pointers.
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  // By convention the first entry names the program, so without arguments the path stands in.
  if (argv.empty()) argv.push_back(const_cast<char*>(executable.c_str()));
  // execv finds the end of the list by this null entry.
  argv.push_back(nullptr);
  // Ignored signals stay ignored across exec: the new program starts with the default.
  ::signal(SIGPIPE, SIG_DFL);
  ::execv(executable.c_str(), argv.data());
  return "cannot restart " + executable.string() + ": " + std::strerror(errno);
}

CommandRows update_rows(UpdateSettings settings, std::function<void(const std::filesystem::path&)> restart) {
  using TC = ThreadClass;
  return {
      {"update_check", TC::Task, [settings](const ArgReader&) { return answer(update_check(settings)); }},
      {"update_install", TC::Task,
       [settings, restart](const ArgReader&) -> Outcome {
         auto installed = update_install(settings);
         if (!installed) return answer(std::move(installed));
         // Nothing to install answers null and leaves the program running.
         if (!*installed) return answer(nullptr);
         restart(settings.executable);
         return tvrl_base::err(Rejection(Abandoned{}));
       }},
  };
}

}  // namespace tavrel::commands
