/*
 * Locates helper programs, runs them under a time limit and condenses their output for messages. A
 * run sends both output streams to one log file and polls the child, so no pipe has to be drained
 * meanwhile. A successful exit returns the whole log, a failed one only its last lines. A Guard
 * kills and reaps its child's process group when it goes out of scope.
 */
#include "tvrl_probe/runner.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <system_error>
#include <thread>

#include "tvrl_base/fs.hpp"
#include "tvrl_probe/probe.hpp"

namespace tvrl_probe {
namespace fs = std::filesystem;
using tvrl_base::err;
using tvrl_base::Result;

namespace {

bool blank(std::string_view line) {
  for (char c : line) {
    if (c != ' ' && c != '\t' && c != '\r' && c != '\n' && c != '\v' && c != '\f') return false;
  }
  return true;
}

}  // namespace

Result<std::string, std::string> run_with_timeout(const tvrl_base::Command& command,
                                                  std::uint64_t timeout_secs) {
  const auto start = std::chrono::steady_clock::now();
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                      std::chrono::system_clock::now().time_since_epoch())
                      .count();
  std::error_code ec;
  fs::path temp = fs::temp_directory_path(ec);
  if (ec) temp = "/tmp";
  // Pid and nanosecond clock keep names apart between runs; should the name still exist, O_EXCL
  // makes open fail instead of writing into another file.
  const fs::path log = temp / ("tvrl-probe-" + std::to_string(::getpid()) + "-" + std::to_string(ns) + ".log");
  const int fd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return err("log: " + std::string(std::strerror(errno)));

  tvrl_base::Command cmd = command;
  cmd.in = tvrl_base::Stdio::null();
  cmd.out = tvrl_base::Stdio::file(fd);
  cmd.err = tvrl_base::Stdio::file(fd);
  // With its own group the child can be killed together with the processes it started, without
  // touching the caller.
  cmd.own_process_group = true;
  auto spawned = tvrl_base::Child::spawn(cmd);
  ::close(fd);
  if (!spawned) {
    fs::remove(log, ec);
    std::string text = std::strerror(spawned.error().code);
    // Code 0 means there is no errno to translate, so the error's own message is used.
    if (spawned.error().code == 0) text = spawned.error().message;
    return err("spawn: " + text);
  }
  tvrl_base::Child child = std::move(*spawned);
  for (;;) {
    auto status = child.try_wait();
    if (!status) return err(status.error().message);
    if (*status) {
      auto bytes = tvrl_base::read_file(log);
      const std::string output = bytes ? std::move(*bytes) : std::string();
      fs::remove(log, ec);
      if ((*status)->success()) return output;
      return err("exit " + (*status)->describe() + ": " + tail(output));
    }
    // Tested after try_wait, so a child that has already ended is reported by its status even when
    // the limit has passed.
    if (std::chrono::steady_clock::now() - start > std::chrono::seconds(timeout_secs)) {
      child.kill_group();
      (void)child.wait();
      return err("timeout after " + std::to_string(timeout_secs) + "s");
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
}

std::optional<fs::path> find(const ProbeConfig& config, const std::string& name,
                             const std::vector<std::string>& candidates) {
  std::error_code ec;
  // An override is final: if it is not a regular file, the sidecars folder is not searched as a
  // fallback.
  if (auto it = config.overrides.find(name); it != config.overrides.end()) {
    if (fs::is_regular_file(it->second, ec)) return it->second;
    return std::nullopt;
  }
  for (const std::string& candidate : candidates) {
    const fs::path p = config.sidecars / name / candidate;
    if (fs::is_regular_file(p, ec)) return p;
  }
  return std::nullopt;
}

std::string tail(std::string_view text) {
  std::vector<std::string_view> kept;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(start, end - start);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (!blank(line)) kept.push_back(line);
    start = end + 1;
  }
  std::string out;
  // Five kept lines give from = 2, so the lines at 2, 3 and 4 are joined.
  const std::size_t from = kept.size() > 3 ? kept.size() - 3 : 0;
  for (std::size_t i = from; i < kept.size(); ++i) {
    if (i > from) out += " | ";
    out += kept[i];
  }
  return out;
}

std::string file_url(const fs::path& path) {
  std::string text = path.string();
  for (char& c : text) {
    if (c == '\\') c = '/';
  }
  // An absolute Unix path brings the third slash itself; C:/w needs it added.
  if (!text.empty() && text.front() == '/') return "file://" + text;
  return "file:///" + text;
}

Guard::~Guard() {
  child_.kill_group();
  (void)child_.wait();
}

}  // namespace tvrl_probe
