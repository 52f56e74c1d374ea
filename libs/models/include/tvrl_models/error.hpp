// The model-pack library's one error type: nine kinds with fixed English texts.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <system_error>
#include <variant>

namespace tvrl_models {

// "unknown model pack {id}"
struct UnknownPack {
  std::string id;
};
// "not enough disk space: need {need} bytes, {available} available"
struct NoSpace {
  std::uint64_t need = 0;
  std::uint64_t available = 0;
};
// "download failed ({url}): {message}"
struct Download {
  std::string url;
  std::string message;
  // The source's host could not be resolved or connected to: no network, as far as it can tell.
  bool unreachable = false;
};
// "{name} does not match its checksum"
struct Checksum {
  std::string name;
};
// A file found under its manifest name that is not the manifest's file, moved aside:
// "{name} as found does not match its checksum ({bytes} bytes[, sha256 {sha256}]; expected
// {expected} bytes, sha256 {expected_sha256}[, from {url}]); moved aside as {aside}[; then {then}]"
struct Rejected {
  std::string name;
  std::uint64_t bytes = 0;
  std::string sha256;  // empty when its size already differs
  std::uint64_t expected = 0;
  std::string expected_sha256;
  std::string url;    // the first source, empty without one
  std::string aside;  // the name it has now, in the same folder
  std::string then;   // the text of the fetch that followed and failed; empty when none failed
};
// An archive with the manifest's digest that cannot be unpacked as the pack needs:
// "{name} is not the expected archive: {reason}"
struct Archive {
  std::string name;
  std::string reason;
};
// "another download of this pack is running"
struct Busy {};
// "cancelled"
struct Cancelled {};
// the text alone: the system's text for a failed file or system operation
struct Io {
  std::string text;
};

class Error {
 public:
  using Kind = std::variant<UnknownPack, NoSpace, Download, Checksum, Rejected, Archive, Busy, Cancelled, Io>;

  Error() = default;
  Error(Kind kind) : kind_(std::move(kind)) {}

  static Error unknown_pack(std::string id) { return Error(UnknownPack{std::move(id)}); }
  static Error io(std::string text) { return Error(Io{std::move(text)}); }
  // "<what> <path>: <system text>" from an errno value or error code.
  static Error io(std::string_view what, const std::string& path, int errno_value);
  static Error io(std::string_view what, const std::string& path, std::error_code code);

  const Kind& kind() const { return kind_; }
  template <class T>
  bool is() const { return std::holds_alternative<T>(kind_); }
  template <class T>
  const T* get() const { return std::get_if<T>(&kind_); }

  std::string display() const;

 private:
  Kind kind_;
};

}  // namespace tvrl_models
