#include "tvrl_project/store.hpp"

#include <system_error>

#include "tvrl_base/fs.hpp"

namespace tvrl_project::store {

namespace fs = std::filesystem;
using error::ProjectError;
using tvrl_base::err;
using tvrl_base::Result;

namespace {

Result<void, ProjectError> make_parent(const fs::path& path) {
  const fs::path parent = path.parent_path();
  if (parent.empty()) return {};
  std::error_code ec;
  fs::create_directories(parent, ec);
  if (ec) return err(ProjectError::io(parent, ec));
  return {};
}

Result<void, ProjectError> replace_file(const fs::path& path, std::string_view bytes) {
  auto w = tvrl_base::write_file_atomic(path, bytes);
  if (!w) {
    const int code = w.error().code;
    if (code != 0) return err(ProjectError::io(path, code));
    return err(ProjectError::io_other(path, w.error().message));
  }
  return {};
}

}  // namespace

Result<void, ProjectError> write_json(const fs::path& path, const model::Json& value) {
  auto parent = make_parent(path);
  if (!parent) return parent;
  return replace_file(path, tvrl_base::json::pretty(value));
}

std::string journal_line(model::Timestamp at, std::string_view event, state::ProjectState st,
                         std::string_view project_id, std::string_view detail) {
  model::Json j = model::Json::object();
  j["at"] = model::format_time(at);
  j["event"] = std::string(event);
  j["state"] = std::string(state::name(st));
  j["project_id"] = std::string(project_id);
  j["detail"] = std::string(detail);
  return tvrl_base::json::compact(j) + "\n";
}

}  // namespace tvrl_project::store
