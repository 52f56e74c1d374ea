// The two command-line modes that run without a window: the environment probe
// and the stand-alone render of a prepared job.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "tvrl_host/sidecars.hpp"

namespace tavrel {

// The helper lookup the modes use; tavrel::sidecars::locate by default.
using HelperLookup = std::function<std::optional<std::filesystem::path>(tavrel::sidecars::Helper)>;

// --probe: runs the probe with --work, --sidecars, --models, --model, --mmproj,
// writes the report to --out (write failures ignored) and prints it. 0 when
// every check passed, else 1.
int probe(const std::vector<std::string>& args, const HelperLookup& lookup = {});

// --render: renders --job into --out (work folder --work). 0 on success with
// the summary printed; 1 when a helper is missing, the job does not load or the
// render fails; 2 on a usage error. SIGINT and SIGTERM cancel the render.
// Returns once the frames the render dropped are deleted (at most 10 min).
int render(const std::vector<std::string>& args, const HelperLookup& lookup = {});

// The folder of the running executable, or the empty path.
std::filesystem::path executable_dir();

}  // namespace tavrel
