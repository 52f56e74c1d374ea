// Files of a render's work folder read as a cache: a project someone sends
// may hold anything there, so a file is opened only as itself (never through
// a symbolic link), only when it is a regular file (a FIFO does not block the
// open), and read no further than the largest size it can have.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>

#include "tvrl_base/fs.hpp"
#include "tvrl_base/result.hpp"

namespace tvrl_renderd::pipeline {

// The bytes of `name` inside the folder open as `dir`. Fails with the
// system's code (ENOENT for a missing file), or code 0 and "a link, not
// followed", "not a regular file" or "larger than <limit> bytes"; `path`
// names the file in the messages.
tvrl_base::Result<std::string, tvrl_base::IoError> read_cache_file(int dir, const std::filesystem::path& path,
                                                                   std::uint64_t limit);
// The same for a file of the folder at path.parent_path(), opened for the read.
tvrl_base::Result<std::string, tvrl_base::IoError> read_cache_file(const std::filesystem::path& path,
                                                                   std::uint64_t limit);

}  // namespace tvrl_renderd::pipeline
