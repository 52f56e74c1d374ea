// File helpers shared by the store's source files.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "tvrl_base/fs.hpp"
#include "tvrl_base/result.hpp"
#include "tvrl_project/error.hpp"

namespace tvrl_project::store::io {

// Its metadata can be read (symbolic links followed).
bool exists(const std::filesystem::path& path);
// Makes the parent folder and its missing ancestors.
tvrl_base::Result<void, error::ProjectError> make_parent(const std::filesystem::path& path);
// Replaces the file's content through a temporary file in the same folder and a rename.
tvrl_base::Result<void, error::ProjectError> replace_file(const std::filesystem::path& path, std::string_view bytes);
// Io for a failed tvrl_base file operation on path.
error::ProjectError from_base(const std::filesystem::path& path, const tvrl_base::IoError& e);

}  // namespace tvrl_project::store::io
