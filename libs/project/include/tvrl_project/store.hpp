// The handle on one open project folder, and the store's JSON file writer.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "tvrl_base/json.hpp"
#include "tvrl_base/result.hpp"
#include "tvrl_project/error.hpp"
#include "tvrl_project/model.hpp"
#include "tvrl_project/state.hpp"

namespace tvrl_project::store {

// Writes the value as pretty JSON (no final line end), making missing parent
// folders first; the file is replaced through a temporary file and a rename.
tvrl_base::Result<void, error::ProjectError> write_json(const std::filesystem::path& path,
                                                        const model::Json& value);

// One journal line: {"at","event","state","project_id","detail"} compact, with the line feed.
std::string journal_line(model::Timestamp at, std::string_view event, state::ProjectState state,
                         std::string_view project_id, std::string_view detail);

}  // namespace tvrl_project::store
