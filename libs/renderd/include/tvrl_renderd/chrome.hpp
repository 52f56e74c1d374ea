// Headless browser launcher: finds the browser, starts it on a fresh private
// profile with DevTools on a pipe (no port), waits until DevTools answers, and
// stops it when dropped. Starting and waiting are apart, so that a browser
// can start while other work runs, and its wait can be interrupted.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tvrl_base/process.hpp"
#include "tvrl_base/result.hpp"
#include "tvrl_renderd/devtools_pipe.hpp"
#include "tvrl_renderd/error.hpp"

namespace tvrl_renderd::chrome {

using tvrl_base::Result;
using tvrl_renderd::error::RenderError;

struct LaunchOptions {
  std::chrono::milliseconds ready_timeout{15000};  // waiting for DevTools' first answer
};

// Whether the executable is Chromium's headless shell (its file name holds
// "headless-shell" or "headless_shell": Debian's chromium-headless-shell,
// Google's chrome-headless-shell).
bool headless_shell(const std::filesystem::path& executable);

// The browser's arguments after the executable. "--no-sandbox" comes first when
// the process runs in the application sandbox or as root; then "--headless=new",
// except for the headless shell, which is headless without it.
std::vector<std::string> browser_args(const std::filesystem::path& profile_dir, bool in_sandbox, bool as_root,
                                      bool shell = false);

// The last 6000 bytes of the log as text (invalid UTF-8 replaced); "" when unreadable.
std::string log_tail(const std::filesystem::path& log_path);

// Whether the name is a profile folder's: "tvrl-render-<pid>-<nanoseconds>"; the pid when so.
std::optional<pid_t> profile_owner(std::string_view name);

// Removes the profile folders that browsers of ended processes left where
// profiles are made (TVRL_RENDER_WORK, else the temporary folder), as a process
// killed during its capture leaves them: each folder of this user named as a
// profile (a link is no folder) whose process no longer runs, with the
// browser's own temporary folder the profile names (see ~Chrome). The folders
// of running processes, of other users and other names stay; failures are
// left for a later call.
void remove_ended_profiles();

class Chrome {
 public:
  // The caller's path unchanged, else TVRL_CHROME unchanged when set, else the
  // first existing fixed install path (Chromium's headless shell before the
  // full browser: it starts faster and paints the same frames; Debian's own
  // binary before its /usr/bin wrapper, which stays a parent process of the
  // browser); else Chromium "Chrome not found; set TVRL_CHROME".
  static Result<std::filesystem::path, RenderError> executable(
      const std::optional<std::filesystem::path>& hint);

  // Starts the browser and returns once it answers on its DevTools pipe. Fails
  // with Io at the profile folder or log, Chromium "spawn <path>: <error>",
  // Chromium "DevTools pipe: <error>" when the pipes cannot be made, or
  // Chromium "DevTools pipe timeout" / "DevTools pipe closed" with the log
  // tail (the browser is then killed and its profile removed).
  static Result<Chrome, RenderError> launch(const std::filesystem::path& executable,
                                            const LaunchOptions& options = {});
  // Starts the browser and asks DevTools for its first answer without waiting
  // for it; fails as launch does before its wait.
  static Result<Chrome, RenderError> start(const std::filesystem::path& executable);
  // Waits at most timeout for DevTools' first answer (returns at once once it
  // came). Fails with Chromium "DevTools pipe timeout" or "DevTools pipe
  // closed" (an interrupt ends the wait so), without the log tail; the
  // browser is then killed, and every later call fails the same.
  Result<void, RenderError> wait_ready(std::chrono::milliseconds timeout);

  Chrome(Chrome&& other) noexcept;
  Chrome& operator=(Chrome&& other) noexcept;
  Chrome(const Chrome&) = delete;
  Chrome& operator=(const Chrome&) = delete;
  // Kills the browser's process group, reaps it and removes the profile folder,
  // which is also the browser's TMPDIR where its single-instance socket's path
  // fits there (so its temporary files go with it); else the folder the full
  // browser made in TMPDIR for that socket goes too (named by the profile's
  // "SingletonSocket" link: a folder of this user holding nothing but that
  // socket and its cookie). Failures are written to standard error.
  ~Chrome();

  const std::filesystem::path& profile_dir() const { return profile_dir_; }
  const std::filesystem::path& log_path() const { return log_path_; }
  // The DevTools connection, handed over once; later calls give a closed pipe.
  devtools_pipe::Pipe take_pipe() { return std::move(pipe_); }
  pid_t pid() const { return child_ ? child_->pid() : -1; }
  // Kills the browser's process group now, from any thread, so that a wait
  // on its pipe ends; it is reaped when this is dropped.
  void interrupt() const;

 private:
  Chrome(std::filesystem::path profile, std::filesystem::path log, tvrl_base::Child child,
         devtools_pipe::Pipe pipe);
  void stop();

  std::filesystem::path profile_dir_;
  std::filesystem::path log_path_;
  std::optional<tvrl_base::Child> child_;
  devtools_pipe::Pipe pipe_;
  bool ready_ = false;
  std::optional<RenderError> failed_;  // the failed wait's error
};

}  // namespace tvrl_renderd::chrome
