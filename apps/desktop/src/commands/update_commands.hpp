// The update commands and the restart they ask for: check, install, and the
// re-execution of the installed executable once the application has ended.
#pragma once

#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "tvrl_base/result.hpp"
#include "tvrl_ir/error.hpp"
#include "tvrl_update/updater.hpp"

#include "commands/dispatch.hpp"

namespace tavrel::updater {

// "E703" / "error.update.failed" with the failure's text as detail.
error::AppError update_error(const tavrel::updater::UpdateError& e);

}  // namespace tavrel::updater

namespace tavrel::commands {

// The build settings of the updater; each call makes its own updater from them.
struct UpdateSettings {
  std::string endpoint;
  std::string public_key;
  std::filesystem::path executable;
};

// update_check: the offered update, or none. Failures: update_error.
tvrl_base::Result<tavrel::updater::UpdateInfo, error::AppError> update_check(const UpdateSettings& settings);

// update_install: false when nothing newer is offered (nothing downloaded);
// true once the update is installed over the executable. Failures:
// update_error, with the executable untouched.
tvrl_base::Result<bool, error::AppError> update_install(const UpdateSettings& settings);

// A restart asked for once, from any thread; read after the event loop ended.
class RestartRequest {
 public:
  // The first request wins.
  void ask(std::filesystem::path executable);
  std::optional<std::filesystem::path> asked() const;

 private:
  mutable std::mutex mutex_;
  std::optional<std::filesystem::path> executable_;
};

// Replaces this process by the executable with the argument list (argv[0]
// first) through execv. Returns only on failure, with the reason.
std::string restart_process(const std::filesystem::path& executable, const std::vector<std::string>& args);

// The rows of update_check and update_install (tasks). A successful install
// calls `restart` with the executable and leaves its request without an answer.
CommandRows update_rows(UpdateSettings settings, std::function<void(const std::filesystem::path&)> restart);

}  // namespace tavrel::commands
