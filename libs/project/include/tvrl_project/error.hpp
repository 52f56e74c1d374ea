// The project store's one error type: ten kinds of failure with fixed messages.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>
#include <variant>

#include "tvrl_pptx/error.hpp"

namespace tvrl_project::error {

// "another instance holds the project lock: {path} ({detail})"
struct Locked {
  std::filesystem::path path;
  std::string detail;
};
// "project not found: {path}"
struct NotFound {
  std::filesystem::path path;
};
// "unsupported project schema {found}, expected {expected}"
struct UnsupportedSchema {
  std::string found;
  std::string expected;
};
// "invalid project at {path}: {reason}"
struct Invalid {
  std::filesystem::path path;
  std::string reason;
};
// "illegal project state transition {from} -> {to}"
struct IllegalTransition {
  std::string from;
  std::string to;
};
// "hardware probe failed: {text}"
struct Hardware {
  std::string text;
};
// "I/O on {path}: {source}"
struct Io {
  std::filesystem::path path;
  std::error_code code;  // the system error, or empty for a wrapped non-system failure
  std::string source;    // its text
};
// "JSON at {path}: {source}"
struct Json {
  std::filesystem::path path;
  std::string source;
};
// "YAML at {path}: {source}"
struct Yaml {
  std::filesystem::path path;
  std::string source;
};
// "PPTX import failed: {error}"
struct Import {
  tvrl_pptx::error::PptxError error;
};

class ProjectError {
 public:
  using Kind = std::variant<Locked, NotFound, UnsupportedSchema, Invalid, IllegalTransition,
                            Hardware, Io, Json, Yaml, Import>;

  ProjectError() = default;
  ProjectError(Kind kind) : kind_(std::move(kind)) {}

  static ProjectError locked(const std::filesystem::path& path, std::string detail);
  static ProjectError not_found(const std::filesystem::path& path);
  static ProjectError unsupported_schema(std::string found, std::string expected);
  static ProjectError invalid(const std::filesystem::path& path, std::string reason);
  static ProjectError illegal_transition(std::string from, std::string to);
  static ProjectError hardware(std::string text);
  // errno value of the failed system call.
  static ProjectError io(const std::filesystem::path& path, int errno_value);
  static ProjectError io(const std::filesystem::path& path, std::error_code code);
  // A failure that is not a system call's, reported as an I/O error.
  static ProjectError io_other(const std::filesystem::path& path, std::string message);
  static ProjectError json(const std::filesystem::path& path, std::string source);
  static ProjectError yaml(const std::filesystem::path& path, std::string source);
  static ProjectError import(tvrl_pptx::error::PptxError error);

  const Kind& kind() const { return kind_; }
  template <class T>
  bool is() const { return std::holds_alternative<T>(kind_); }
  template <class T>
  const T* get() const { return std::get_if<T>(&kind_); }

  std::string display() const;
  // An Import error from a run the caller stopped (the deck error's Stopped kind).
  bool is_stopped() const;
  // The desktop shell's error code ("E702", ...) and message key ("error.project.locked", ...).
  std::string_view app_code() const;
  std::string_view message_key() const;

 private:
  Kind kind_;
};

}  // namespace tvrl_project::error
