// Test fixtures for model packs: ready-looking pack folders without real content,
// and small tar.gz archives written with libarchive.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "tvrl_base/result.hpp"
#include "tvrl_models/error.hpp"
#include "tvrl_models/manifest.hpp"

namespace tvrl_models::testing {

// Makes the named packs (all when `ids` is empty) read as ready under `root`:
// sparse files of the manifest sizes, each archive's unpacked folder with its
// unpack marker, and a marker holding the files' current modification times.
tvrl_base::Result<void, Error> make_ready(const std::filesystem::path& root, const Manifest& manifest,
                                          const std::vector<std::string>& ids = {});

struct TarEntry {
  enum class Kind { File, Dir, Symlink, Hardlink, Fifo };
  Kind kind = Kind::File;
  std::string path;
  std::string data;  // content of a file, target of a link
};

// Writes a gzip-compressed tar archive of the entries, in order, as given
// (absolute names and ".." are kept). Aborts the test on failure.
void write_tar_gz(const std::filesystem::path& path, const std::vector<TarEntry>& entries);

}  // namespace tvrl_models::testing
