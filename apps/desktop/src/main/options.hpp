// The option rule of the command line, shared by the start-up and the
// command-line modes.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tavrel::cli {

// Whether an element equals the option exactly (the program path included).
bool has_option(const std::vector<std::string>& args, std::string_view option);
// The element after the option's first occurrence, unchanged; nothing when the
// option is absent or is the last element.
std::optional<std::string> option_value(const std::vector<std::string>& args,
                                        std::string_view option);

}  // namespace tavrel::cli
