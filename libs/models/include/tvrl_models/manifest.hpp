// The model-pack manifest: which packs exist, their files, sizes, digests and sources.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tvrl_base/result.hpp"

namespace tvrl_models {

struct FileSpec {
  std::string name;                   // file name inside the pack folder
  std::uint64_t bytes = 0;            // exact size
  std::string sha256;                 // 64 lower-case hexadecimal digits
  std::vector<std::string> urls;      // sources, tried in order
  std::optional<std::string> unpack;  // for a .tar.gz: the top-level folder it holds
};

struct Pack {
  std::string id;
  std::string dir;
  std::string version;
  std::string purpose;
  std::string license;
  std::string source;
  std::vector<FileSpec> files;
};

struct Manifest {
  std::uint32_t schema = 0;
  std::vector<Pack> packs;

  // The pack with exactly this id, or nullptr.
  const Pack* find(std::string_view id) const;
};

struct ManifestError {
  std::string message;  // names the problem and, when known, its line and column
};

// The manifest of this process, built on the first call (thread-safe) and kept
// until the process ends. When TVRL_MODELS_MANIFEST names a file, that file
// replaces the built-in manifest; otherwise the embedded text is used with the
// sources of the build settings. A named file that cannot be read or parsed
// gives a manifest without packs and manifest_error; an embedded text that
// cannot be read stops the process with "embedded model manifest: ...".
const Manifest& manifest();
// Why the file TVRL_MODELS_MANIFEST names could not be used ("model manifest
// <path>: <why>"); nothing when the manifest is whole. Builds it as manifest().
const std::optional<ManifestError>& manifest_error();

// The strict reader both manifest texts go through. Unknown keys are ignored.
// Digests must be 64 lower-case hexadecimal digits; `dir`, `name` and `unpack`
// plain names (not empty, no "/", not "." or "..", no NUL); sources http or https.
tvrl_base::Result<Manifest, ManifestError> parse_manifest(std::string_view text);

// The built-in manifest with the sources of the build settings: with `server`
// not empty, "<server>/<pack id>/<sha256>/<name>" comes first; then the
// address `mirrors` (a JSON object from file name to address) gives for the
// file, or else the embedded text's own sources. Fails on a bad mirrors text or
// a source that is not http or https.
tvrl_base::Result<Manifest, ManifestError> with_sources(Manifest manifest, std::string_view server,
                                                        std::string_view mirrors_json);

// The embedded manifest text and the two build settings, as compiled in.
std::string_view embedded_manifest_text();
std::string_view build_models_server();
std::string_view build_models_mirrors();

}  // namespace tvrl_models
