// Where the helper programs, libraries, fonts and model packs are on this machine.
//
// Nothing here keeps state: every call reads the environment and the file
// system again, caches nothing and creates nothing. Safe from any thread.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>

#include "tvrl_base/system.hpp"

namespace tavrel::sidecars {

// The outside helpers the application starts or loads; the value is the index
// into kEnvVars and kDebugNames.
enum class Helper : std::uint8_t {
  Soffice,       // the office converter executable
  Chrome,        // the headless browser executable
  LlamaServer,   // the language-model server executable
  Ffmpeg,        // the video encoder executable
  Pdfium,        // the PDF rasteriser shared library
  VoicevoxLibs,  // the folder holding the VOICEVOX CORE library
  Fonts,         // the fonts folder handed to the office converter
};

inline constexpr std::array<std::string_view, 7> kEnvVars = {
    "TVRL_SOFFICE", "TVRL_CHROME",        "TVRL_LLAMA_SERVER", "TVRL_FFMPEG",
    "TVRL_PDFIUM",  "TVRL_VOICEVOX_LIBS", "TVRL_FONTS_DIR",
};
inline constexpr std::array<std::string_view, 7> kDebugNames = {
    "Soffice", "Chrome", "LlamaServer", "Ffmpeg", "Pdfium", "VoicevoxLibs", "Fonts",
};

// The path of the running executable (/proc/self/exe), or nothing when it cannot be had.
using tvrl_base::running_executable;

std::string_view env_var(Helper helper);
std::string_view debug_name(Helper helper);
std::ostream& operator<<(std::ostream& out, Helper helper);

// What the lookup asks of the machine; the system's by default, replaceable in tests.
struct Host {
  // The value of an environment variable, or nothing when it is unset.
  std::function<std::optional<std::string>(const std::string& name)> env;
  // The path of the running executable, or nothing when it cannot be had.
  std::function<std::optional<std::filesystem::path>()> executable;
  // The folder of the system's own programs, the last place some helpers are looked for.
  std::filesystem::path system_bin = "/usr/bin";

  // getenv, /proc/self/exe, /usr/bin.
  static Host system();
};

// The path of the helper, or nothing when it is not found:
// 1. its environment variable when set, unchanged and unchecked (empty gives an empty path);
// 2. installed layout: when the parent P of the executable's folder holds the folder
//    lib/tavrel, only the candidate under P/lib/tavrel (fonts: P/share/tavrel/fonts);
// 3. otherwise the development layout beside the executable (folder "sidecars");
// 4. for Soffice, Chrome and Ffmpeg, the system programs soffice, Chromium's headless shell
//    (<system_bin>/../lib/chromium/chromium-headless-shell, else chromium-headless-shell) or
//    else chromium, and ffmpeg.
// Programs and the library count when they are regular files (links followed), the fonts
// when they are a folder, the VOICEVOX folder when it holds one of the core library files.
std::optional<std::filesystem::path> locate(Helper helper);
std::optional<std::filesystem::path> locate(Helper helper, const Host& host);

// The per-user data folder: $XDG_DATA_HOME/Tavrel when XDG_DATA_HOME is an absolute
// path, else $HOME/.local/share/Tavrel, else nothing. Empty values count as unset.
// Neither checked nor created.
std::optional<std::filesystem::path> user_data_dir();
std::optional<std::filesystem::path> user_data_dir(const Host& host);

// The root folder of the model packs: TVRL_MODELS when set and not empty (used as
// given, also when relative), else user_data_dir()/models, else nothing.
// Neither checked nor created.
std::optional<std::filesystem::path> models_dir();
std::optional<std::filesystem::path> models_dir(const Host& host);

}  // namespace tavrel::sidecars
