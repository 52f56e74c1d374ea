/*
 * Asks the running system for its machine name and for the path of this process's executable,
 * giving nullopt when the query fails.
 */
#include "tvrl_base/system.hpp"

#include <sys/utsname.h>
#include <system_error>

namespace tvrl_base {

std::optional<std::string> machine_name() {
  struct utsname u {};
  if (::uname(&u) != 0) return std::nullopt;
  return std::string(u.machine);
}

std::optional<std::filesystem::path> running_executable() {
  std::error_code ec;
  std::filesystem::path exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec || exe.empty()) return std::nullopt;
  return exe;
}

}  // namespace tvrl_base
