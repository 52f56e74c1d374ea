#include "support/llama_standin.hpp"

#include <signal.h>
#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <sstream>

namespace tavrel::translate::testing {

std::filesystem::path standin_llama_server() { return TVRL_STANDIN_LLAMA_SERVER; }

std::vector<tvrl_base::json::Json> read_log(const std::filesystem::path& log) {
  std::vector<tvrl_base::json::Json> lines;
  std::ifstream in(log, std::ios::binary);
  std::string line;
  // A missing log gives an empty list, and a line that does not parse, such as one still being
  // written, is skipped.
  while (std::getline(in, line)) {
    auto doc = tvrl_base::json::parse(line);
    if (doc) lines.push_back(std::move(doc->value));
  }
  return lines;
}

std::vector<tvrl_base::json::Json> requests_to(const std::filesystem::path& log, const std::string& path) {
  std::vector<tvrl_base::json::Json> out;
  for (auto& line : read_log(log)) {
    // The server's first line has no path and is left out here.
    if (line.contains("path") && line["path"] == path) out.push_back(line);
  }
  return out;
}

bool process_gone(pid_t pid) {
  // Signal 0 only tests for existence. A zombie still passes that test, so its state is read from
  // /proc.
  if (::kill(pid, 0) != 0 && errno == ESRCH) return true;
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text;
  std::getline(stat, text);
  // The process name may itself contain a bracket, so the last one is used: in "7 (a) b) Z 1" the
  // state is two characters after it.
  const auto close = text.rfind(')');
  return close == std::string::npos || (close + 2 < text.size() && text[close + 2] == 'Z');
}

void write_text(const std::filesystem::path& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
}

}  // namespace tavrel::translate::testing
