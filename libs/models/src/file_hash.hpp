// Opening and hashing pack files on disk, with Checking progress and cancel.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>

#include "tvrl_base/hash.hpp"
#include "tvrl_base/result.hpp"
#include "tvrl_models/error.hpp"
#include "tvrl_models/manifest.hpp"
#include "tvrl_models/progress.hpp"

namespace tvrl_models::store {

// Opens `path` with `flags` (plus close-on-exec; mode 0666 when created) without
// blocking on a FIFO or device, and answers the descriptor, in blocking mode,
// only when it is a regular file; the caller owns it. An io error otherwise,
// "... not a regular file" for anything else.
tvrl_base::Result<int, Error> open_regular(const std::filesystem::path& path, int flags);

// Feeds what `fd` holds from its current position to `hash` and answers the
// bytes fed; Cancelled before any read once the flag is set, an io error
// naming `path` when a read fails. The descriptor stays open.
tvrl_base::Result<std::uint64_t, Error> hash_fd(tvrl_base::Sha256& hash, int fd, const std::filesystem::path& path,
                                                const FileSpec& file, const std::atomic<bool>& cancel,
                                                Tracker& tracker);

// Feeds the regular file at `path` to `hash` from its start and answers the
// bytes fed; Cancelled before any read once the flag is set, an io error when
// it cannot be opened or read or is not a regular file.
tvrl_base::Result<std::uint64_t, Error> hash_into(tvrl_base::Sha256& hash, const std::filesystem::path& path,
                                                  const FileSpec& file, const std::atomic<bool>& cancel,
                                                  Tracker& tracker);

}  // namespace tvrl_models::store
