// The VOICEVOX binding: the files of an engine, and the engine itself.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tvrl_base/json.hpp"
#include "tvrl_base/result.hpp"
#include "tvrl_voicevox/error.hpp"
#include "tvrl_voicevox/ffi.hpp"
#include "tvrl_voicevox/query.hpp"
#include "tvrl_voicevox/whitelist.hpp"

namespace tvrl_voicevox {

// The files one engine needs.
struct Paths {
  std::filesystem::path core_library;         // the VOICEVOX CORE library
  std::filesystem::path onnxruntime_library;  // the ONNX Runtime the core is told to load
  std::filesystem::path dictionary_dir;       // the Open JTalk dictionary folder
  std::vector<std::filesystem::path> model_files;  // voice models, in loading order

  // libvoicevox_core.so and libvoicevox_onnxruntime.so in the library folder,
  // the given dictionary folder and model files (order kept).
  static Paths in_dir(const std::filesystem::path& library_dir,
                      const std::filesystem::path& dictionary_dir,
                      std::vector<std::filesystem::path> model_files);
  // The installed product: the "*.vvm" entries of <models>/voicevox sorted by
  // path, and its "open_jtalk_dic_utf_8-1.11" folder. Never fails: a folder
  // that cannot be listed gives no model files.
  static Paths product(const std::filesystem::path& library_dir,
                       const std::filesystem::path& models_dir);
};

// One talking style of an exposed speaker.
struct Style {
  std::uint32_t id = 0;  // the core's style id
  std::string name;      // from the model file

  bool operator==(const Style&) const = default;
};

// An exposed speaker: its whitelist entry and its styles, unique ids sorted ascending.
struct Speaker {
  Character character;
  std::vector<Style> styles;
};

// One element of a model file's metas; other keys are ignored.
struct MetaStyle {
  std::string name;
  std::uint32_t id = 0;
  std::optional<std::string> type;  // none when absent or null
};
struct MetaSpeaker {
  std::string name;
  std::string speaker_uuid;
  std::vector<MetaStyle> styles;
};

// Reads a metas text (a JSON array of speakers); the error is the reader's message.
tvrl_base::Result<std::vector<MetaSpeaker>, tvrl_base::json::JsonError> parse_metas(
    std::string_view text);

// The core objects of an engine.
struct Handles {
  std::vector<ffi::VoiceModelFile*> voice_models;  // in opening order
  ffi::Synthesizer* synthesizer = nullptr;
  ffi::OpenJtalkRc* dictionary = nullptr;
};

// What speaking a query produces.
struct Synthesis {
  std::vector<float> samples;  // mono, 24000 Hz, each the 16-bit sample / 32768
  std::vector<MoraTiming> timings;
};

// A WAV from the core as samples. Fails with Input "unexpected WAV from
// VOICEVOX: <reason>", the reason one of "not RIFF/WAVE", "truncated chunk",
// "expected PCM s16 mono 24 kHz" and "no data chunk".
tvrl_base::Result<std::vector<float>, Error> decode_wav(std::string_view bytes);

// The core's query functions: plain text or kana notation.
using QueryFn = ffi::ResultCode (*)(const ffi::Synthesizer*, const char*, std::uint32_t, char**);
using QueryFunction = QueryFn ffi::Api::*;

// What an engine opened on the same files exposes: the core's version text
// and the speakers with their styles.
struct Catalog {
  std::string core_version;
  std::vector<Speaker> speakers;
};

// One opened VOICEVOX engine. Every native call that touches a core object
// runs under the engine's one lock; the other methods take no lock. Dropping
// the engine releases every model file, the synthesizer and the dictionary,
// in that order, then closes the library.
class Voicevox {
 public:
  // Loads the core, ONNX Runtime (never released), the dictionary, a
  // synthesizer and every model file, and exposes the whitelisted, allowed
  // speakers with their talking styles. On failure everything created so far
  // is released in the drop order and the library is closed.
  static tvrl_base::Result<Voicevox, Error> open(const Paths& paths, std::uint16_t cpu_threads);
  // The catalogue of the files, read from the core library and each model
  // file's metas alone: no ONNX Runtime, dictionary or synthesizer, and no
  // model loaded. Each model file is closed again, then the library. Fails
  // as open does for the library, a model file or its metas.
  static tvrl_base::Result<Catalog, Error> catalog(const Paths& paths);

  Voicevox(Voicevox&&) noexcept = default;
  Voicevox& operator=(Voicevox&&) = delete;
  Voicevox(const Voicevox&) = delete;
  Voicevox& operator=(const Voicevox&) = delete;
  ~Voicevox();

  // In order of first appearance; may be empty.
  const std::vector<Speaker>& speakers() const { return speakers_; }

  // An audio query from one of the core's query functions. Fails with
  // StyleUnavailable for a style no exposed speaker has (the core is not
  // called), Input for a text with a NUL, Library "poisoned", Core with the
  // context, or Library "<context> JSON: <reader's message>".
  tvrl_base::Result<AudioQuery, Error> query(QueryFunction function, std::string_view context,
                                             std::string_view text, std::uint32_t style_id);
  // query() with the plain-text function and the context "audio query".
  tvrl_base::Result<AudioQuery, Error> audio_query(std::string_view text, std::uint32_t style_id);

  // Speaks a query with the core's default synthesis options and answers the
  // checked samples and the mora timings. The lock covers only the synthesis
  // call; copying, freeing and decoding happen after it is released.
  tvrl_base::Result<Synthesis, Error> synthesize(const AudioQuery& query, std::uint32_t style_id);

  // The core's version text.
  std::string core_version() const { return api_.version(); }
  // The whitelist entry of the first exposed speaker with the style.
  std::optional<Character> character(std::uint32_t style_id) const;

  // Marks the lock poisoned, as a failure escaping while it is held does.
  void poison_for_testing();

 private:
  struct Guarded {
    std::mutex mu;
    Handles handles;
    bool poisoned = false;
  };
  Voicevox(std::vector<Speaker> speakers, ffi::Api api, Handles handles);
  bool exposes(std::uint32_t style_id) const;

  std::vector<Speaker> speakers_;
  ffi::Api api_;
  std::unique_ptr<Guarded> handles_;
};

}  // namespace tvrl_voicevox
