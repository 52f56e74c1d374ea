// The Kokoro speech engine: a Kokoro model on ONNX Runtime, edited in memory
// to also answer per-token durations, turning phoneme text into 24 kHz
// samples and per-phoneme timings.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "tvrl_base/result.hpp"
#include "tvrl_tts/error.hpp"

namespace tvrl_tts::kokoro {

inline constexpr std::uint32_t kSampleRate = 24000;
inline constexpr std::size_t kChunkSize = 510;

// Phoneme character -> token id.
using Vocab = std::map<char32_t, std::int64_t>;

struct CreateOptions {
  double sentence_pause = 0.25;  // seconds after ".!?…"
  double clause_pause = 0.10;    // seconds after ",;:"
  float speed = 1.0f;            // 0.5 to 2.0
  bool trim = true;              // trim each chunk's silence and join with pauses
  // Asked before each chunk; true ends the synthesis with Stopped. Empty: never.
  std::function<bool()> stopped;
};

struct Synthesis {
  std::vector<float> samples;   // 24000 Hz mono
  std::vector<Timing> timings;  // in phoneme order; empty when the model gives no durations
};

// The voices file open() reads: <models>/kokoro/voices-v1.0.bin for English,
// voices-v1.1-zh.bin for Chinese.
std::filesystem::path voices_file(bool english, const std::filesystem::path& models);

class Kokoro {
 public:
  // The engine of one language from <models>/kokoro/: "kokoro-v1.0.onnx" and
  // "voices-v1.0.bin" for English; "kokoro-v1.1-zh.onnx", "voices-v1.1-zh.bin"
  // and, when present, the vocabulary "config-v1.1-zh.json" for Chinese.
  // Errors as for load; an unreadable vocabulary file is Model "{path}: {why}".
  static tvrl_base::Result<Kokoro, Error> open(bool english, const std::filesystem::path& models,
                                               std::optional<std::uint32_t> intra_op_threads);

  // Loads the model (with the duration output added when the edit applies),
  // its vocabulary (the given one, else the model's "kokoro_config" metadata,
  // else the built-in table) and the voices file. Thread-safe. Fails with
  // Model (missing file, missing input, bad vocabulary), Runtime (anything ONNX
  // Runtime reports, including a library that cannot be loaded) or VoiceFile.
  static tvrl_base::Result<Kokoro, Error> load(const std::filesystem::path& model,
                                               const std::filesystem::path& voices,
                                               std::optional<Vocab> vocab,
                                               std::optional<std::uint32_t> intra_op_threads);

  Kokoro(Kokoro&&) noexcept;
  Kokoro& operator=(Kokoro&&) noexcept;
  ~Kokoro();

  // Speaks phoneme text with a listed voice. Thread-safe; one model run at a
  // time per engine. Fails with Input (speed out of range, nothing to speak, a
  // chunk without a known phoneme), UnknownVoice, VoiceFile, Runtime or
  // Stopped (the options' stop check); no partial result.
  tvrl_base::Result<Synthesis, Error> create(std::string_view phonemes, std::string_view voice,
                                             const CreateOptions& options) const;

  // The voice names of the voices file, sorted byte-wise.
  const std::vector<std::string>& voice_names() const;
  // "input_ids" when the model has that input, else "tokens".
  const std::string& token_input() const;
  // Whether the session answers an output "duration".
  bool has_durations() const;

 private:
  struct Impl;
  explicit Kokoro(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// The model file followed by the bytes that add an Identity node copying
// "/encoder/Gather_output_0" to a new graph output "duration". Held in an
// anonymous mapping, released with the object.
class ModelImage {
 public:
  ModelImage(ModelImage&& o) noexcept;
  ModelImage& operator=(ModelImage&& o) noexcept;
  ModelImage(const ModelImage&) = delete;
  ModelImage& operator=(const ModelImage&) = delete;
  ~ModelImage();
  std::span<const std::uint8_t> bytes() const { return {data_, size_}; }

 private:
  friend tvrl_base::Result<std::optional<ModelImage>, Error> timed_model(
      const std::filesystem::path&);
  ModelImage(std::uint8_t* data, std::size_t size) : data_(data), size_(size) {}
  std::uint8_t* data_ = nullptr;
  std::size_t size_ = 0;
};

// The edited image of a model, or nullopt when the model lacks the tensor
// name or already carries the edit ("tvrl_expose_duration"). Open, map and
// allocation failures are Model "{path}: {system text}".
tvrl_base::Result<std::optional<ModelImage>, Error> timed_model(const std::filesystem::path& model);

// One length-delimited protocol-buffer field: tag byte (number * 8 + 2, for
// numbers below 16), varint length, bytes.
std::string field(std::uint8_t number, std::string_view bytes);

// A vocabulary from JSON: a map of one-character keys to 64-bit integers,
// either the top object or its member "vocab". A later duplicate key wins.
// Fails with Model "vocabulary: {reader text}", "vocabulary is not a map" or
// "vocabulary entry {key:?}: {value}".
tvrl_base::Result<Vocab, Error> parse_vocab(std::string_view json);

// The built-in vocabulary (114 entries) as JSON text.
std::string_view builtin_vocab_json();

}  // namespace tvrl_tts::kokoro
