/*
 * Prepares the environment in which a test runs the core library and reads back what the library
 * logged. A Standin clears the TVRL_VVCORE_* variables, creates its scratch folder and only then
 * points the log variable into it. Tests write model files from metas text, steer the core through
 * set and unset, and check the log lines. The variables belong to the whole process, so two
 * Standin objects alive at once would disturb each other.
 */
#include "support/standin.hpp"

#include <cstdlib>
#include <fstream>
#include <sstream>

#include <nlohmann/json.hpp>

namespace tvrl_voicevox::testing {
namespace {

// Has to list each variable the core reads; one left out would leak from one test into the next.
constexpr const char* kVariables[] = {"LOG", "FAIL", "WAV", "VERSION", "UPSPEAK", "DELAY_US", "QUERY"};

std::string variable(std::string_view name) { return "TVRL_VVCORE_" + std::string(name); }

void clear_variables() {
  for (const char* v : kVariables) ::unsetenv(variable(v).c_str());
}

}  // namespace

std::filesystem::path core_dir() { return TVRL_VVCORE_DIR; }
std::filesystem::path nokana_dir() { return TVRL_VVCORE_NOKANA_DIR; }

Standin::Standin() : tmp_(std::move(tvrl_base::TempDir::create("tvrl-vvcore-").value())) {
  // Clearing comes before the LOG variable is set below, or it would switch the log off again.
  clear_variables();
  std::filesystem::create_directory(dictionary());
  set("LOG", (dir() / "calls.log").string());
}

// Runs while the scratch folder still exists. An engine that outlives this object logs nothing
// when it unloads.
Standin::~Standin() { clear_variables(); }

std::filesystem::path Standin::model(std::string_view name, std::string_view metas) const {
  const std::filesystem::path p = dir() / name;
  // The temporary stream closes at the end of the statement, so the file is complete when the path
  // is returned.
  std::ofstream(p, std::ios::binary) << metas;
  return p;
}

Paths Standin::paths(std::vector<std::filesystem::path> models) const {
  return Paths::in_dir(core_dir(), dictionary(), std::move(models));
}

void Standin::set(std::string_view name, const std::string& value) const {
  ::setenv(variable(name).c_str(), value.c_str(), 1);
}

void Standin::unset(std::string_view name) const { ::unsetenv(variable(name).c_str()); }

std::vector<std::string> Standin::log() const {
  // A missing file gives no lines, so a log just cleared reads the same as one without calls.
  std::ifstream in(dir() / "calls.log");
  std::vector<std::string> lines;
  std::string line;
  while (std::getline(in, line)) lines.push_back(line);
  return lines;
}

std::vector<std::string> Standin::calls(std::string_view prefix) const {
  std::vector<std::string> out;
  for (std::string& line : log()) {
    if (line.compare(0, prefix.size(), prefix) == 0) out.push_back(std::move(line));
  }
  return out;
}

// Deleting is enough, since the core opens the file anew for each line.
void Standin::clear_log() const { std::filesystem::remove(dir() / "calls.log"); }

std::string metas(std::string_view speaker_uuid, const std::vector<StyleDef>& styles,
                  std::string_view name) {
  nlohmann::ordered_json list = nlohmann::ordered_json::array();
  for (const StyleDef& s : styles) {
    nlohmann::ordered_json style = {{"name", s.name}, {"id", s.id}};
    // Leaving the key out lets tests cover styles that state no type.
    if (!s.type.empty()) style["type"] = s.type;
    list.push_back(style);
  }
  nlohmann::ordered_json speaker = {{"name", std::string(name)},
                                    {"styles", list},
                                    {"speaker_uuid", std::string(speaker_uuid)},
                                    {"version", "0.0.1"}};
  return nlohmann::ordered_json::array({speaker}).dump();
}

std::string join_metas(const std::vector<std::string>& arrays) {
  nlohmann::ordered_json all = nlohmann::ordered_json::array();
  for (const std::string& a : arrays) {
    // Adds the speakers one by one, because a model file holds a single flat array: two arrays of
    // one speaker become one array of two.
    for (auto& v : nlohmann::ordered_json::parse(a)) all.push_back(v);
  }
  return all.dump();
}

}  // namespace tvrl_voicevox::testing
