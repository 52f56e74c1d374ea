// The one error record every command of the application fails with, and the
// mapping of project-store errors into it.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "tvrl_base/json.hpp"
#include "tvrl_ir/problem.hpp"
#include "tvrl_project/error.hpp"

namespace tavrel::error {

struct AppError {
  std::string code;         // "E" and three digits, e.g. "E402"
  std::string message_key;  // e.g. "error.project.not_found"; the UI translates it
  std::string detail;       // inner message or a locator; may be empty
  std::vector<ir::Problem> diagnostics;
  // Values the message's text names ("folder"); most errors have none.
  std::map<std::string, std::string> params;

  bool operator==(const AppError&) const = default;

  static AppError make(std::string code, std::string message_key, std::string detail = {});
  // "E401" / "error.ir.story_invalid"; the detail is the problems' messages
  // joined with "\n" (empty for an empty list).
  static AppError story_invalid(std::vector<ir::Problem> problems);

  // "{code} {message_key}: {detail}", for log lines.
  std::string text() const;
};

// Keys code, message_key, detail (always), then diagnostics and params when
// not empty.
tvrl_base::json::Json to_json(const AppError& e);

}  // namespace tavrel::error

namespace tavrel::commands {

// The record of a project-store error: its kind's code and key, its message
// as detail, no diagnostics.
error::AppError app_error(const tvrl_project::error::ProjectError& e);

}  // namespace tavrel::commands
