// The speech library's one error type and its timing record.
#pragma once

#include <string>
#include <variant>

namespace tvrl_tts {

// "ONNX Runtime: {text}": anything ONNX Runtime reports, and "session poisoned".
struct Runtime {
  std::string text;
};
// "model: {text}": a missing or unreadable model, a missing input, a bad vocabulary.
struct Model {
  std::string text;
};
// "voices: {text}": the voices file or one of its arrays.
struct VoiceFile {
  std::string text;
};
// "unknown voice {name}"
struct UnknownVoice {
  std::string name;
};
// "input: {text}": bad synthesis input.
struct Input {
  std::string text;
};
// "stopped": the caller's stop check answered true between two chunks.
struct Stopped {};

class Error {
 public:
  using Kind = std::variant<Runtime, Model, VoiceFile, UnknownVoice, Input, Stopped>;

  Error() = default;
  Error(Kind kind) : kind_(std::move(kind)) {}

  static Error runtime(std::string text) { return Kind{Runtime{std::move(text)}}; }
  static Error model(std::string text) { return Kind{Model{std::move(text)}}; }
  static Error voice_file(std::string text) { return Kind{VoiceFile{std::move(text)}}; }
  static Error unknown_voice(std::string name) { return Kind{UnknownVoice{std::move(name)}}; }
  static Error input(std::string text) { return Kind{Input{std::move(text)}}; }
  static Error stopped() { return Kind{Stopped{}}; }

  const Kind& kind() const { return kind_; }
  template <class T>
  bool is() const { return std::holds_alternative<T>(kind_); }
  template <class T>
  const T* get() const { return std::get_if<T>(&kind_); }

  // The whole display text: the kind's prefix and its text.
  std::string display() const;

 private:
  Kind kind_;
};

// One phoneme character of the output and the time its sound spans, in
// seconds from the first output sample.
struct Timing {
  double start = 0;
  double end = 0;
  char32_t phoneme = 0;

  friend bool operator==(const Timing&, const Timing&) = default;
};

}  // namespace tvrl_tts
