/*
 * Scans of the raw argument list that keep no record of which elements were already used.
 */
#include "main/options.hpp"

namespace tavrel::cli {

bool has_option(const std::vector<std::string>& args, std::string_view option) {
  for (const std::string& a : args) {
    if (a == option) return true;
  }
  return false;
}

std::optional<std::string> option_value(const std::vector<std::string>& args,
                                        std::string_view option) {
  for (std::size_t i = 0; i < args.size(); ++i) {
    if (args[i] == option) {
      // Not checked for dashes: in "--job --out x", the value of --job is "--out".
      if (i + 1 < args.size()) return args[i + 1];
      return std::nullopt;
    }
  }
  return std::nullopt;
}

}  // namespace tavrel::cli
