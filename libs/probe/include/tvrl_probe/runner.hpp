// The probe's tools: a child-process runner with a time-out, the helper finder,
// the tail of an output, local file URLs and a guard that stops a child.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tvrl_base/process.hpp"
#include "tvrl_base/result.hpp"

namespace tvrl_probe {

struct ProbeConfig;

// Runs the command (program as given, arguments, environment additions) with
// standard input on the null device and both output streams written to one log
// file in the temporary folder (created exclusively, never through a link), in
// its own process group. Answers the whole interleaved output on success, else
// an error text: "log: {}", "spawn: {}", "exit {status}: {tail}", or
// "timeout after {N}s" (the group is killed; the log file stays).
tvrl_base::Result<std::string, std::string> run_with_timeout(const tvrl_base::Command& command,
                                                             std::uint64_t timeout_secs);

// The override for the name when the configuration has one (the path when it is a
// regular file, else nothing); otherwise the first candidate under
// <sidecars>/<name>/ that is a regular file (links followed).
std::optional<std::filesystem::path> find(const ProbeConfig& config, const std::string& name,
                                          const std::vector<std::string>& candidates);

// The last three lines holding more than white space, joined with " | ".
std::string tail(std::string_view text);

// "file://" + the path with backslashes made slashes ("file:///" when it does not
// begin with "/"); nothing is percent-encoded.
std::string file_url(const std::filesystem::path& path);

// Owns a started child; dropping the guard kills the child's process group and reaps it.
class Guard {
 public:
  explicit Guard(tvrl_base::Child child) : child_(std::move(child)) {}
  Guard(const Guard&) = delete;
  Guard& operator=(const Guard&) = delete;
  ~Guard();
  tvrl_base::Child& child() { return child_; }

 private:
  tvrl_base::Child child_;
};

}  // namespace tvrl_probe
