// The self-updater: asks the update server for a newer release, downloads
// its package, verifies its minisign signature and replaces the executable.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "tvrl_base/json.hpp"
#include "tvrl_base/result.hpp"

namespace tavrel::updater {

// The running program's version: the build's project version.
inline constexpr std::string_view kCurrentVersion = TVRL_VERSION;

struct UpdateError {
  std::string message;  // the failure's display text
};

struct UpdaterConfig {
  std::string endpoint;    // "{{target}}" and "{{arch}}" are replaced; empty: not configured
  std::string public_key;  // base64 text of a minisign public-key file; empty: not configured
  std::string current_version = std::string(kCurrentVersion);
  std::string target = "linux";
  std::string arch;  // uname's machine, e.g. "x86_64"
  std::filesystem::path executable;
  // The longest package body taken; the manifest states no size.
  std::uint64_t max_package_bytes = std::uint64_t{256} << 20;

  // The build settings, each overridden by the environment variable
  // TVRL_UPDATE_ENDPOINT / TVRL_UPDATE_PUBKEY when that is set; the arch of
  // this machine. Never fails; emptiness is reported by check and install.
  static UpdaterConfig from_settings(std::string endpoint, std::string public_key,
                                     std::filesystem::path executable);
};

// uname's machine name ("x86_64", "aarch64"); "unknown" when uname fails.
std::string machine_arch();

struct Update {
  std::string version;
  std::optional<std::string> notes;
  std::optional<std::string> pub_date;
  std::string url;
  std::string signature;  // base64 text of the minisign signature file
};

// Fetches the manifest and answers the offered update, or none when the server
// answers 204 or a version not above the running one. Fails on an unconfigured
// updater, a failed request, a status other than 200/204, a manifest longer
// than 4 MiB, not JSON or with an invalid version, no entry for
// "<target>-<arch>", or a package address holding CR or LF.
tvrl_base::Result<std::optional<Update>, UpdateError> check(const UpdaterConfig& config);

// Downloads the package beside the executable, verifies it and renames it over
// the executable with the old one's mode. Refuses, before downloading, an
// offer that is not newer than the running version, a signature whose
// trusted comment is not exactly "tavrel update <offered version>" (the
// global signature over that comment is verified with the package) and an
// address holding CR or LF. On any
// failure the download is removed and the executable is untouched. An address
// that is not https is fetched all the same, with a warning line on standard
// error.
tvrl_base::Result<void, UpdateError> install(const UpdaterConfig& config, const Update& update);

// The answer of the update check.
struct UpdateInfo {
  bool supported = true;
  std::string current = std::string(kCurrentVersion);
  std::optional<std::string> version;
  std::optional<std::string> notes;

  static UpdateInfo from(const std::optional<Update>& update);
};

// {"supported", "current", "version", "notes"} in that order; absent values are null.
tvrl_base::json::Json to_json(const UpdateInfo& info);

}  // namespace tavrel::updater
