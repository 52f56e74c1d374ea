/*
 * Looks at the machine from outside the application: which library and programs are there, what
 * ffprobe counts in a video and which processes /proc lists. Missing programs and ffprobe failures
 * are recorded as non-fatal test failures and the function still returns, so a caller that must
 * stop has to check the result. The two process walks read the stat files alike, but live_children
 * first reaps this process's exited children, which takes their exit status from a later wait,
 * while descendants only reads.
 */
#include "support/e2e.hpp"

#include <dirent.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include "tvrl_base/fs.hpp"
#include "tvrl_base/json.hpp"
#include "tvrl_base/process.hpp"

namespace tavrel::testing {

namespace fs = std::filesystem;

fs::path pdfium_library() {
  // A variable that is set but empty counts as unset.
  if (const char* env = std::getenv("TVRL_PDFIUM"); env != nullptr && *env != '\0') return env;
  return TVRL_TEST_PDFIUM;
}

bool installed(std::initializer_list<const char*> programs) {
  for (const char* program : programs) {
    if (!fs::is_regular_file(program)) {
      ADD_FAILURE() << program << " is missing: run scripts/install-deps";
      return false;
    }
  }
  return true;
}

VideoStreams probe_video(const fs::path& video) {
  tvrl_base::Command cmd;
  cmd.program = "/usr/bin/ffprobe";
  cmd.args = {"-v", "error", "-count_frames", "-show_entries", "stream=codec_type,codec_name,nb_read_frames",
              "-of", "json", video.native()};
  auto run = tvrl_base::run(cmd, tvrl_base::RunOptions{std::chrono::seconds(120)});
  VideoStreams out;
  if (!run.ok() || !run->status.success()) {
    ADD_FAILURE() << "ffprobe " << video << ": " << (run.ok() ? run->err : run.error().message);
    return out;
  }
  const tvrl_base::json::Json doc = tvrl_base::json::Json::parse(run->out, nullptr, false);
  for (const auto& s : doc.value("streams", tvrl_base::json::Json::array())) {
    out.codecs.push_back(s.value("codec_name", ""));
    if (s.value("codec_type", "") != "video") continue;
    const std::string frames = s.value("nb_read_frames", "");
    // ffprobe gives the count as text and may give none, and std::stoull throws on text without a
    // number, so only digits get through. With several video streams the last usable count stays.
    if (!frames.empty() && frames.find_first_not_of("0123456789") == std::string::npos) {
      out.frames = std::stoull(frames);
    }
  }
  return out;
}

std::vector<pid_t> live_children() {
  // WNOHANG makes this return 0 when the remaining children still run and -1 when there are none;
  // both end the loop.
  while (::waitpid(-1, nullptr, WNOHANG) > 0) {
  }
  std::vector<pid_t> out;
  DIR* d = ::opendir("/proc");
  if (d == nullptr) return out;
  while (dirent* e = ::readdir(d)) {
    const std::string name = e->d_name;
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream stat("/proc/" + name + "/stat");
    std::string line;
    std::getline(stat, line);
    // The command name stands in parentheses and may itself hold spaces or a ")", so the fields
    // are read from after the last one. "7 (a) b) S 3" leaves "S 3": state S, parent 3. A process
    // that ended meanwhile gives an empty line and is skipped.
    const std::size_t close = line.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream rest(line.substr(close + 2));
    char state = 0;
    pid_t ppid = 0;
    rest >> state >> ppid;
    const pid_t pid = std::stoi(name);
    // This process's own group watchdog lives as long as it does.
    if (ppid == ::getpid() && state != 'Z' && pid != tvrl_base::group_watchdog()) out.push_back(pid);
  }
  ::closedir(d);
  return out;
}

std::vector<Proc> descendants(pid_t root) {
  struct Entry {
    pid_t pid, ppid;
    std::string name;
  };
  std::vector<Entry> all;
  // With ec, a /proc that cannot be opened gives an empty loop instead of an exception.
  std::error_code ec;
  for (const auto& e : fs::directory_iterator("/proc", ec)) {
    const std::string id = e.path().filename().string();
    if (id.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream stat(e.path() / "stat");
    std::string line;
    std::getline(stat, line);
    const std::size_t open = line.find('(');
    const std::size_t close = line.rfind(')');
    if (open == std::string::npos || close == std::string::npos) continue;
    std::istringstream rest(line.substr(close + 2));
    char state = 0;
    pid_t ppid = 0;
    rest >> state >> ppid;
    if (state != 'Z')
      all.push_back({static_cast<pid_t>(std::stol(id)), ppid, line.substr(open + 1, close - open - 1)});
  }
  std::vector<Proc> out;
  // Works down from root over the list gathered above. If 10 is a child of root and 11 a child of
  // 10, the first pass lists and queues 10, the second 11, and the third finds nothing.
  std::vector<pid_t> frontier = {root};
  while (!frontier.empty()) {
    const pid_t parent = frontier.back();
    frontier.pop_back();
    for (const Entry& e : all) {
      if (e.ppid != parent) continue;
      out.push_back({e.pid, e.name});
      frontier.push_back(e.pid);
    }
  }
  return out;
}

std::string read_text(const fs::path& path) {
  auto text = tvrl_base::read_file(path);
  return text ? std::move(text).value() : std::string();
}

}  // namespace tavrel::testing
