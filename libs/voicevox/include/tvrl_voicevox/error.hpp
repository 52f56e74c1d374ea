// The one error value of the VOICEVOX binding; callers show it only through display().
#pragma once

#include <cstdint>
#include <string>
#include <variant>

namespace tvrl_voicevox {

class Error {
 public:
  // "VOICEVOX library: {text}"
  struct Library {
    std::string text;
  };
  // "VOICEVOX {context}: {message} (code {code})"
  struct Core {
    std::string context;
    std::string message;
    std::int32_t code = 0;
  };
  // "voice style {id} is not available for commercial narration"
  struct StyleUnavailable {
    std::uint32_t id = 0;
  };
  // "input: {text}"
  struct Input {
    std::string text;
  };
  using Kind = std::variant<Library, Core, StyleUnavailable, Input>;

  Error() = default;
  Error(Kind kind) : kind_(std::move(kind)) {}

  static Error library(std::string text) { return Kind{Library{std::move(text)}}; }
  static Error core(std::string context, std::string message, std::int32_t code) {
    return Kind{Core{std::move(context), std::move(message), code}};
  }
  static Error style_unavailable(std::uint32_t id) { return Kind{StyleUnavailable{id}}; }
  static Error input(std::string text) { return Kind{Input{std::move(text)}}; }

  const Kind& kind() const { return kind_; }
  template <class T>
  bool is() const { return std::holds_alternative<T>(kind_); }
  template <class T>
  const T* get() const { return std::get_if<T>(&kind_); }

  // The message text of the error.
  std::string display() const;

 private:
  Kind kind_;
};

}  // namespace tvrl_voicevox
