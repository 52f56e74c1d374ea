// The desktop application: the shell, the command dispatcher and the event
// loop, with the exit sequence.
#pragma once

#include <string>
#include <vector>

#include "shell/app_context.hpp"
#include "shell/shell_server.hpp"

namespace tavrel {

namespace commands {
class Dispatcher;
class Shared;
}

// Steps of the exit sequence that keep the process: the server stops taking
// connections and requests, every language-model server is killed, every
// model download is asked to stop, running commands get up to 10 s, and then
// (with a state) the folder lock of every idle open project is released.
void finish_application(shell::ShellServer& server, const commands::Dispatcher& dispatcher,
                        commands::Shared* state = nullptr);

// Assembles and builds the application, prints its address when there is no
// window, and runs the event loop until SIGINT, SIGTERM or quit. Answers 0
// after the exit sequence; 101 with "error while building Tavrel: {}" when the
// server cannot start or the command rows are refused. After an installed update the exit sequence is followed
// by execv of the installed executable with `args` (1 when that fails). The
// server options default from the context.
int run_application(const shell::AppContext& context, const std::vector<std::string>& args,
                    shell::ServerOptions options = {});

}  // namespace tavrel
