// Projects of office-made decks through the executable's socket: the
// environment that imports them, and a deck created and imported.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "support/shell_client.hpp"

namespace tavrel::testing {

// The application's variables for importing decks: the office converter,
// PDFium, the system fonts, and HOME at `dir`/home (XDG_DATA_HOME its "data").
std::vector<std::pair<std::string, std::string>> office_env(const std::filesystem::path& dir);

// An ffmpeg (written at `path`) that runs /usr/bin/ffmpeg, except that the
// join of an export's pieces waits until the file `gate` exists: the MP4
// beside the output then stays while a test looks at it.
bool write_join_held_ffmpeg(const std::filesystem::path& path, const std::filesystem::path& gate);

// An ffmpeg (written at `path`) that runs /usr/bin/ffmpeg, except that the
// soundtrack's encode, once its file is whole, makes the file `held` and ends
// only when the file `gate` exists: the soundtrack's temporary file then
// stays in the export's work folder, and the join waits, while a test acts.
bool write_soundtrack_held_ffmpeg(const std::filesystem::path& path, const std::filesystem::path& held,
                                  const std::filesystem::path& gate);

struct ImportedProject {
  std::string id;
  std::filesystem::path root;
};

// project_create of the deck into `out`, then project_import; nothing, with a
// failure added, when either is refused.
std::optional<ImportedProject> create_and_import(ShellClient& client, const std::filesystem::path& deck,
                                                 const std::filesystem::path& out);

// The "export:progress" events of the project that have arrived by now (a
// command's answer first, so every event sent before it is in).
std::vector<tvrl_base::json::Json> progress_of(ShellClient& watcher, const std::string& id);

}  // namespace tavrel::testing
