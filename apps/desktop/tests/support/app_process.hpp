// Starts the built tavrel as a headless child with TVRL_SHELL_PORT=0 and hands
// out connected shell clients.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "support/shell_client.hpp"
#include "tvrl_base/process.hpp"

namespace tavrel::testing {

// The executable run through `env -i`: only the test's own TMPDIR (when set)
// and the `env` entries ("NAME=value", a TMPDIR among them taking its place)
// are set, and `args` follow the program.
tvrl_base::Command clean_command(const std::string& exe, std::vector<std::string> args,
                                 const std::vector<std::string>& env);

class AppProcess {
 public:
  // Starts the executable without DISPLAY and WAYLAND_DISPLAY, with the extra
  // environment and arguments, and reads its address line. Check ok().
  AppProcess(const std::string& exe, std::vector<std::pair<std::string, std::string>> env = {},
             std::vector<std::string> args = {});
  ~AppProcess();

  bool ok() const { return !url_.empty(); }
  const std::string& url() const { return url_; }
  std::uint16_t port() const { return url_port(url_); }
  pid_t pid() const { return child_ ? child_->pid() : -1; }
  ShellClient client() const;

  // SIGTERM, then the exit status (nothing when it did not end in the time).
  std::optional<tvrl_base::ExitStatus> terminate(std::chrono::milliseconds timeout = std::chrono::seconds(5));
  // Standard error read so far (after terminate: all of it).
  std::string stderr_text();

 private:
  std::optional<tvrl_base::Child> child_;
  std::string url_;
  std::string err_;
  std::string out_rest_;
};

}  // namespace tavrel::testing
