// Test helpers around the stand-in core library: its folders, its
// environment variables, a scratch folder for dictionaries and model files,
// and its call log.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "tvrl_base/fs.hpp"
#include "tvrl_voicevox/voicevox.hpp"

namespace tvrl_voicevox::testing {

// Folder of the stand-in with all 19 functions, and of the one without the kana query.
std::filesystem::path core_dir();
std::filesystem::path nokana_dir();

// One test's use of the stand-in. Creates a scratch folder with a dictionary
// folder and a call log, and clears every TVRL_VVCORE_* variable on creation
// and destruction.
class Standin {
 public:
  Standin();
  ~Standin();
  Standin(const Standin&) = delete;
  Standin& operator=(const Standin&) = delete;

  const std::filesystem::path& dir() const { return tmp_.path(); }
  std::filesystem::path dictionary() const { return dir() / "dict"; }
  // Writes <dir>/<name> holding the metas text and answers its path.
  std::filesystem::path model(std::string_view name, std::string_view metas) const;
  // Paths of the full stand-in, the dictionary and the given model files.
  Paths paths(std::vector<std::filesystem::path> models = {}) const;

  // Sets TVRL_VVCORE_<name>, e.g. set("FAIL", "voicevox_synthesizer_new=7").
  void set(std::string_view name, const std::string& value) const;
  void unset(std::string_view name) const;

  std::vector<std::string> log() const;
  // Log lines that begin with the prefix.
  std::vector<std::string> calls(std::string_view prefix) const;
  void clear_log() const;

 private:
  tvrl_base::TempDir tmp_;
};

// Metas text of one speaker with (id, name, type) styles; an empty type
// leaves the key out.
struct StyleDef {
  unsigned id;
  std::string name;
  std::string type;
};
std::string metas(std::string_view speaker_uuid, const std::vector<StyleDef>& styles,
                  std::string_view name = "speaker");
// Joins several speakers' metas arrays into one.
std::string join_metas(const std::vector<std::string>& arrays);

}  // namespace tvrl_voicevox::testing
