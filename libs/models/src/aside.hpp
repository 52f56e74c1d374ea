// Moving an entry of a pack folder that is not the pack's own out of the way, kept.
#pragma once

#include <filesystem>
#include <string>

#include "tvrl_base/result.hpp"
#include "tvrl_models/error.hpp"

namespace tvrl_models::store {

// Renames dir/name (a file, a folder or a link, as it is) to the first free one of
// "name.rejected", "name.rejected-2", ... without replacing anything there; answers the new
// name. Io when the rename fails or a thousand names are taken.
tvrl_base::Result<std::string, Error> set_aside(const std::filesystem::path& dir, const std::string& name);

}  // namespace tvrl_models::store
