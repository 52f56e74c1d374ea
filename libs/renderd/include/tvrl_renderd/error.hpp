// The renderer's one error type: ten kinds of failure with fixed messages.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>
#include <variant>

#include "tvrl_base/fs.hpp"

namespace tvrl_renderd::error {

// "invalid render job at {path}: {message}"
struct Invalid {
  std::filesystem::path path;
  std::string message;
};
// "template not found: {id}"
struct TemplateNotFound {
  std::string id;
};
// "asset outside project root: {path}"
struct AssetOutsideRoot {
  std::filesystem::path path;  // as written in the job
};
// "I/O on {path}: {source}"
struct Io {
  std::filesystem::path path;
  std::error_code code;  // the system error, or empty for a failure that is not a system call's
  std::string source;    // its text
};
// "JSON at {path}: {source}"
struct Json {
  std::filesystem::path path;
  std::string source;
};
// "Chromium failed: {text}"
struct Chromium {
  std::string text;
};
// "CDP protocol error: {text}"
struct Cdp {
  std::string text;
};
// "ffmpeg failed: {text}"
struct Ffmpeg {
  std::string text;
};
// "renderer requested external network: {text}"
struct ExternalNetwork {
  std::string text;
};
// "render cancelled"
struct Cancelled {};

class RenderError {
 public:
  using Kind = std::variant<Invalid, TemplateNotFound, AssetOutsideRoot, Io, Json, Chromium, Cdp,
                            Ffmpeg, ExternalNetwork, Cancelled>;

  RenderError() = default;
  RenderError(Kind kind) : kind_(std::move(kind)) {}

  static RenderError invalid(const std::filesystem::path& path, std::string message);
  static RenderError template_not_found(std::string id);
  static RenderError asset_outside_root(const std::filesystem::path& path);
  static RenderError io(const std::filesystem::path& path, std::error_code code);
  // Takes the system error of a base file operation; a failure without errno keeps its text.
  static RenderError io(const std::filesystem::path& path, const tvrl_base::IoError& error);
  // Io at the file a writer could not write for a full disk: the system error
  // ENOSPC with the writer's own words as its text.
  static RenderError no_space(const std::filesystem::path& path, std::string text);
  static RenderError json(const std::filesystem::path& path, std::string source);
  static RenderError chromium(std::string text);
  static RenderError cdp(std::string text);
  static RenderError ffmpeg(std::string text);
  static RenderError external_network(std::string text);
  static RenderError cancelled();

  // Appends "\nChrome log:\n" and the trimmed tail to a Chromium or Cdp error;
  // any other error, or a tail of only white space, comes back unchanged.
  static RenderError with_chrome_log(RenderError error, std::string_view tail);

  const Kind& kind() const { return kind_; }
  // An Io whose system error says the disk, or the user's quota on it, is full.
  bool disk_full() const;
  template <class T>
  bool is() const { return std::holds_alternative<T>(kind_); }
  template <class T>
  const T* get() const { return std::get_if<T>(&kind_); }

  // The fixed English message; paths are shown lossily when not UTF-8.
  std::string display() const;

 private:
  Kind kind_;
};

}  // namespace tvrl_renderd::error
