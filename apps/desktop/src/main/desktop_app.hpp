// The desktop application: the shell, the command dispatcher and the event
// loop, with the exit sequence.
#pragma once

#include <string>
#include <vector>

#include "shell/app_context.hpp"
#include "shell/shell_server.hpp"

namespace tavrel {

// Assembles and builds the application, prints its address when there is no
// window, and runs the event loop until SIGINT, SIGTERM or quit. Answers 0
// after the exit sequence (main/shutdown.hpp); 101 with "error while building
// Tavrel: {}" when the server cannot start or the command rows are refused.
// After an installed update the exit sequence is followed by execv of the
// installed executable with `args` (1 when that fails). The server options
// default from the context.
int run_application(const shell::AppContext& context, const std::vector<std::string>& args,
                    shell::ServerOptions options = {});

}  // namespace tavrel
