// The process entry: the option rule of the command line, the mode choice and
// the start-up of the application context.
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "main/options.hpp"
#include "shell/app_context.hpp"
#include "shell/shell_assets.hpp"

namespace tavrel {

namespace cli {

enum class Mode { Probe, Render, Application };
// --probe first, then --render, else the application.
Mode choose_mode(const std::vector<std::string>& args);

}  // namespace cli

// The size of the context thread's stack.
inline constexpr std::size_t kContextStackBytes = 8388608;

struct StartupHooks {
  // Runs the body on a new thread with a stack of that many bytes and joins it;
  // false when the thread cannot be started. pthreads by default.
  std::function<bool(std::size_t stack_bytes, const std::function<void()>& body)> run_on_thread;
  // The embedded assets; the executable's own by default.
  const shell::EmbeddedAssets* assets = nullptr;
  // The two command-line modes; tavrel::probe and tavrel::render by default.
  std::function<int(const std::vector<std::string>&)> probe;
  std::function<int(const std::vector<std::string>&)> render;
  // The desktop application, given the context; its exit code.
  std::function<int(const shell::AppContext&, const std::vector<std::string>&)> application;
};

// The process entry: runs a command-line mode, or builds the application
// context and then checks the front end (--verify-frontend) or runs the
// application. Answers the process's exit code (0, 1, 2 or 101).
int main(const std::vector<std::string>& args, const StartupHooks& hooks = {});

// Runs the body on a pthread with the given stack size and joins it.
bool run_on_pthread(std::size_t stack_bytes, const std::function<void()>& body);

}  // namespace tavrel
