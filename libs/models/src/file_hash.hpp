// Hashing a pack file already on disk, with Checking progress and cancel.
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

// Feeds the file at `path` to `hash` from its start and answers the bytes fed;
// Cancelled before any read once the flag is set, an io error when it cannot
// be opened or read.
tvrl_base::Result<std::uint64_t, Error> hash_into(tvrl_base::Sha256& hash, const std::filesystem::path& path,
                                                  const FileSpec& file, const std::atomic<bool>& cancel,
                                                  Tracker& tracker);

}  // namespace tvrl_models::store
