/*
 * Builds the application's error values and renders them as a line of text or as JSON. Project
 * store errors are carried over by app_error with their own code, key and display text.
 */
#include "tvrl_ir/error.hpp"

#include <utility>

namespace tavrel::error {

AppError AppError::make(std::string code, std::string message_key, std::string detail) {
  return AppError{std::move(code), std::move(message_key), std::move(detail), {}, {}};
}

AppError AppError::story_invalid(std::vector<ir::Problem> problems) {
  // The detail is joined before the problems are moved into the result; two problems give two
  // lines with no trailing line feed.
  std::string detail;
  for (std::size_t i = 0; i < problems.size(); ++i) {
    if (i > 0) detail += '\n';
    detail += problems[i].message;
  }
  return AppError{"E401", "error.ir.story_invalid", std::move(detail), std::move(problems), {}};
}

std::string AppError::text() const { return code + " " + message_key + ": " + detail; }

tvrl_base::json::Json to_json(const AppError& e) {
  tvrl_base::json::Json j = tvrl_base::json::Json::object();
  j["code"] = e.code;
  j["message_key"] = e.message_key;
  j["detail"] = e.detail;
  // Diagnostics and params are left out when empty, so a reader of this JSON has to take a missing
  // member as none.
  if (!e.diagnostics.empty()) j["diagnostics"] = ir::to_json(e.diagnostics);
  if (!e.params.empty()) {
    tvrl_base::json::Json params = tvrl_base::json::Json::object();
    for (const auto& [key, value] : e.params) params[key] = value;
    j["params"] = std::move(params);
  }
  return j;
}

}  // namespace tavrel::error

namespace tavrel::commands {

error::AppError app_error(const tvrl_project::error::ProjectError& e) {
  return error::AppError::make(std::string(e.app_code()), std::string(e.message_key()), e.display());
}

}  // namespace tavrel::commands
