// Test helpers around the stand-in language-model server: its path, its log,
// environment overrides and process checks.
#pragma once

#include <sys/types.h>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "tvrl_base/json.hpp"

#include "support/scoped_env.hpp"

namespace tavrel::translate::testing {

// The stand-in llama-server built with the tests.
std::filesystem::path standin_llama_server();

// Environment overrides for the scope.
using tavrel::sidecars::testing::ScopedEnv;

// The stand-in's log: one JSON value per line (empty when there is no file).
std::vector<tvrl_base::json::Json> read_log(const std::filesystem::path& log);

// The logged requests to one path, in order.
std::vector<tvrl_base::json::Json> requests_to(const std::filesystem::path& log, const std::string& path);

// True when no live process has this pid (a zombie counts as gone).
bool process_gone(pid_t pid);

// Creates a file with the given text (a dummy model, a script, ...).
void write_text(const std::filesystem::path& path, const std::string& text);

}  // namespace tavrel::translate::testing
