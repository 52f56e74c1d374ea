// Facts about this machine and the running program.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

namespace tvrl_base {

// uname's machine field ("x86_64", "aarch64"); none when uname fails.
std::optional<std::string> machine_name();

// The path of the running executable (/proc/self/exe); none when it cannot be read.
std::optional<std::filesystem::path> running_executable();

}  // namespace tvrl_base
