/*
 * Resolves helper programs and data folders from the environment, the executable's position and
 * the system program folder. A lookup first asks for the helper's variable, then builds an ordered
 * candidate list for the one layout that applies, and last tries the system programs; the first
 * candidate that passes its check wins. The outside world is reached through the Host argument,
 * except for the file checks, which go to the real file system. The overloads without a Host build
 * the system one and forward to the others.
 */
#include "tvrl_host/sidecars.hpp"

#include <cstdlib>
#include <system_error>
#include <vector>

namespace tavrel::sidecars {
namespace fs = std::filesystem;

namespace {

constexpr std::array<std::string_view, 3> kVoicevoxLibraries = {"libvoicevox_core.dylib", "voicevox_core.dll",
                                                                "libvoicevox_core.so"};

std::size_t index_of(Helper helper) { return static_cast<std::size_t>(helper); }

// The error_code overload turns a missing or unreadable path into false instead of an exception,
// so the search moves on to the next candidate.
bool is_file(const fs::path& p) {
  std::error_code ec;
  return fs::is_regular_file(p, ec);
}

bool is_dir(const fs::path& p) {
  std::error_code ec;
  return fs::is_directory(p, ec);
}

bool passes(Helper helper, const fs::path& candidate) {
  switch (helper) {
    case Helper::VoicevoxLibs:
      if (!is_dir(candidate)) return false;
      for (std::string_view lib : kVoicevoxLibraries) {
        if (is_file(candidate / lib)) return true;
      }
      return false;
    case Helper::Fonts: return is_dir(candidate);
    default: return is_file(candidate);
  }
}

std::vector<fs::path> installed_candidates(Helper helper, const fs::path& prefix) {
  const fs::path lib = prefix / "lib" / "tavrel";
  switch (helper) {
    case Helper::Soffice: return {lib / "libreoffice" / "program" / "soffice"};
    case Helper::Chrome: return {lib / "chrome" / "chrome"};
    case Helper::LlamaServer: return {lib / "llama-server"};
    case Helper::Ffmpeg: return {lib / "ffmpeg"};
    case Helper::Pdfium: return {lib / "libpdfium.so"};
    // This folder is already known to exist when the installed layout is chosen, so finding a core
    // library inside it decides the result.
    case Helper::VoicevoxLibs: return {lib};
    case Helper::Fonts: return {prefix / "share" / "tavrel" / "fonts"};
  }
  return {};
}

std::vector<fs::path> development_candidates(Helper helper, const fs::path& dir) {
  const fs::path s = dir / "sidecars";
  switch (helper) {
    case Helper::Soffice: return {s / "libreoffice" / "program" / "soffice"};
    case Helper::Chrome: return {s / "chrome" / "chrome-headless-shell", s / "chrome" / "chrome"};
    case Helper::LlamaServer: return {s / "llama" / "llama-server"};
    case Helper::Ffmpeg: return {s / "ffmpeg" / "bin" / "ffmpeg", s / "ffmpeg" / "ffmpeg"};
    case Helper::Pdfium: return {dir / "pdfium" / "lib" / "libpdfium.so"};
    case Helper::VoicevoxLibs: return {dir / "voicevox-runtime" / "linux-x64"};
    case Helper::Fonts: return {s / "fonts"};
  }
  return {};
}

// Chromium's headless shell before the full browser: it starts faster and paints the same
// frames. Debian's binary (<bin>/../lib/chromium) comes before its wrapper in bin, a shell that
// stays the browser's parent.
std::vector<fs::path> system_candidates(Helper helper, const fs::path& bin) {
  switch (helper) {
    case Helper::Soffice: return {bin / "soffice"};
    case Helper::Chrome:
      // For a bin of /usr/bin the parent is /usr, giving
      // /usr/lib/chromium/chromium-headless-shell.
      return {bin.parent_path() / "lib" / "chromium" / "chromium-headless-shell",
              bin / "chromium-headless-shell", bin / "chromium"};
    case Helper::Ffmpeg: return {bin / "ffmpeg"};
    // An empty list ends the search, so the remaining helpers are never taken from the system.
    default: return {};
  }
}

// Folds unset and empty into one answer for the data folders; locate reads its variable directly
// because there an empty value counts as set.
std::optional<std::string> non_empty(const Host& host, const std::string& name) {
  std::optional<std::string> value = host.env(name);
  if (!value || value->empty()) return std::nullopt;
  return value;
}

std::optional<fs::path> layout_lookup(Helper helper, const Host& host) {
  std::optional<fs::path> exe = host.executable();
  if (!exe || !exe->has_parent_path()) return std::nullopt;
  const fs::path dir = exe->parent_path();
  std::vector<fs::path> candidates;
  // With /opt/t/bin/tavrel this tests /opt/t/lib/tavrel. The comparison with dir excludes the root
  // folder, whose parent is itself. The choice is exclusive: a helper missing from an installed
  // tree is not looked for under sidecars.
  if (dir.has_parent_path() && dir.parent_path() != dir && is_dir(dir.parent_path() / "lib" / "tavrel")) {
    candidates = installed_candidates(helper, dir.parent_path());
  } else {
    candidates = development_candidates(helper, dir);
  }
  for (const fs::path& candidate : candidates) {
    if (passes(helper, candidate)) return candidate;
  }
  return std::nullopt;
}

}  // namespace

// at() throws std::out_of_range for a value outside the enum's range instead of reading past the
// table.
std::string_view env_var(Helper helper) { return kEnvVars.at(index_of(helper)); }

std::string_view debug_name(Helper helper) { return kDebugNames.at(index_of(helper)); }

std::ostream& operator<<(std::ostream& out, Helper helper) { return out << debug_name(helper); }

Host Host::system() {
  Host host;
  host.env = [](const std::string& name) -> std::optional<std::string> {
    const char* value = std::getenv(name.c_str());
    if (value == nullptr) return std::nullopt;
    // Copied at once, since a later change to the environment may invalidate getenv's pointer.
    return std::string(value);
  };
  host.executable = running_executable;
  return host;
}

std::optional<fs::path> locate(Helper helper) { return locate(helper, Host::system()); }

std::optional<fs::path> locate(Helper helper, const Host& host) {
  if (std::optional<std::string> value = host.env(std::string(env_var(helper)))) {
    return fs::path(*value);
  }
  if (std::optional<fs::path> found = layout_lookup(helper, host)) return found;
  // A plain file check is enough here, as the helpers with system candidates are all programs.
  for (const fs::path& program : system_candidates(helper, host.system_bin)) {
    if (is_file(program)) return program;
  }
  return std::nullopt;
}

std::optional<fs::path> user_data_dir() { return user_data_dir(Host::system()); }

std::optional<fs::path> user_data_dir(const Host& host) {
  if (std::optional<std::string> xdg = non_empty(host, "XDG_DATA_HOME")) {
    fs::path base(*xdg);
    // A relative value falls through to HOME rather than ending the search.
    if (base.is_absolute()) return base / "Tavrel";
  }
  if (std::optional<std::string> home = non_empty(host, "HOME")) {
    return fs::path(*home) / ".local" / "share" / "Tavrel";
  }
  return std::nullopt;
}

std::optional<fs::path> models_dir() { return models_dir(Host::system()); }

std::optional<fs::path> models_dir(const Host& host) {
  if (std::optional<std::string> models = non_empty(host, "TVRL_MODELS")) return fs::path(*models);
  if (std::optional<fs::path> data = user_data_dir(host)) return *data / "models";
  return std::nullopt;
}

}  // namespace tavrel::sidecars
