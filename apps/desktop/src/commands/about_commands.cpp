/*
 * Builds the version and platform facts as JSON and binds them, with the about view, to inline
 * command rows. Neither row reads an argument, so neither can reject a call for its arguments.
 */
#include "commands/about_commands.hpp"

#include <string>

#include "tvrl_base/system.hpp"
#include "tvrl_update/updater.hpp"

namespace tavrel::commands {

Json app_info() {
  // When the machine name cannot be read, the answer still carries an architecture, x86_64.
  const std::string arch = tvrl_base::machine_name().value_or("x86_64");
  const std::string schema = "1.0";
  Json out = Json::object();
  out["version"] = std::string(tavrel::updater::kCurrentVersion);
  out["os"] = "linux";
  out["arch"] = arch;
  out["binder"] = "tvrl-binder " + std::string(tavrel::updater::kCurrentVersion) +
                  " (storyboard/timeline schema " + schema + ")";
  return out;
}

CommandRows about_rows() {
  using TC = ThreadClass;
  return {
      {"app_info", TC::Inline, [](const ArgReader&) { return answer(app_info()); }},
      {"about_view", TC::Inline, [](const ArgReader&) { return answer(about::about_view()); }},
  };
}

}  // namespace tavrel::commands
