// The VOICEVOX CORE C interface: the 19 functions resolved by name from the
// core library opened at run time, the option records passed by value, and
// the conversions of text, paths, result codes and returned buffers.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "tvrl_base/result.hpp"
#include "tvrl_voicevox/error.hpp"

namespace tvrl_voicevox::ffi {

// The core's objects, only ever seen as opaque pointers.
struct OnnxRuntime;
struct OpenJtalkRc;
struct Synthesizer;
struct VoiceModelFile;

// Option records in the core's C layout.
struct LoadOnnxruntimeOptions {
  const char* filename;  // NUL-terminated path of the ONNX Runtime library
};
struct InitializeOptions {
  std::int32_t acceleration_mode;  // 1: CPU
  std::uint16_t cpu_num_threads;   // 0 leaves the choice to the core
};
struct LoadVoiceModelOptions {
  std::uint32_t value;  // always 2
};
struct SynthesisOptions {
  bool interrogative_upspeak;  // rising ending for questions
};

// Result codes: 0 is success.
using ResultCode = std::int32_t;

// The resolved entry points and the open library. Move-only; the library is
// closed when the Api is destroyed, so every core object must be released first.
class Api {
 public:
  const char* (*voicevox_get_version)() = nullptr;
  const char* (*voicevox_error_result_to_message)(ResultCode) = nullptr;
  LoadOnnxruntimeOptions (*voicevox_make_default_load_onnxruntime_options)() = nullptr;
  ResultCode (*voicevox_onnxruntime_load_once)(LoadOnnxruntimeOptions,
                                               const OnnxRuntime** out) = nullptr;
  ResultCode (*voicevox_open_jtalk_rc_new)(const char* dictionary_dir, OpenJtalkRc** out) = nullptr;
  void (*voicevox_open_jtalk_rc_delete)(OpenJtalkRc*) = nullptr;
  InitializeOptions (*voicevox_make_default_initialize_options)() = nullptr;
  ResultCode (*voicevox_synthesizer_new)(const OnnxRuntime*, const OpenJtalkRc*, InitializeOptions,
                                         Synthesizer** out) = nullptr;
  void (*voicevox_synthesizer_delete)(Synthesizer*) = nullptr;
  ResultCode (*voicevox_voice_model_file_open)(const char* path, VoiceModelFile** out) = nullptr;
  void (*voicevox_voice_model_file_delete)(VoiceModelFile*) = nullptr;
  char* (*voicevox_voice_model_file_create_metas_json)(const VoiceModelFile*) = nullptr;
  ResultCode (*voicevox_synthesizer_load_voice_model)(Synthesizer*, const VoiceModelFile*,
                                                      LoadVoiceModelOptions) = nullptr;
  ResultCode (*voicevox_synthesizer_create_audio_query)(const Synthesizer*, const char* text,
                                                        std::uint32_t style_id,
                                                        char** out_json) = nullptr;
  ResultCode (*voicevox_synthesizer_create_audio_query_from_kana)(const Synthesizer*,
                                                                  const char* kana,
                                                                  std::uint32_t style_id,
                                                                  char** out_json) = nullptr;
  SynthesisOptions (*voicevox_make_default_synthesis_options)() = nullptr;
  ResultCode (*voicevox_synthesizer_synthesis)(const Synthesizer*, const char* audio_query_json,
                                               std::uint32_t style_id, SynthesisOptions,
                                               std::uintptr_t* out_length,
                                               std::uint8_t** out_wav) = nullptr;
  void (*voicevox_json_free)(char*) = nullptr;
  void (*voicevox_wav_free)(std::uint8_t*) = nullptr;

  // Opens the core library (lazy binding, local symbols) and resolves all 19
  // names. Fails with Library "<path>: <loader message>" when the file does not
  // load, or "<function>: <loader message>" at the first missing name, with
  // the library closed again.
  static tvrl_base::Result<Api, Error> load(const std::filesystem::path& core_library);

  Api(Api&& other) noexcept;
  Api& operator=(Api&& other) noexcept;
  Api(const Api&) = delete;
  Api& operator=(const Api&) = delete;
  ~Api();

  // Success for code 0; otherwise Core with the context, the core's text for
  // the code and the code.
  tvrl_base::Result<void, Error> check(std::string_view context, ResultCode code) const;
  // The core's version text.
  std::string version() const;
  // Copies a JSON text the core handed over and frees it with
  // voicevox_json_free; a null pointer gives "" and frees nothing.
  std::string take_json(char* json) const;

 private:
  Api() = default;
  void* handle_ = nullptr;
};

// A NUL-terminated copy of the text; Input "text contains a NUL character"
// when it holds a NUL byte.
tvrl_base::Result<std::string, Error> cstring(std::string_view text);
// As cstring for a path; Input "non-UTF-8 path <path>" (invalid bytes shown
// as U+FFFD) when the path is not valid UTF-8.
tvrl_base::Result<std::string, Error> cpath(const std::filesystem::path& path);

}  // namespace tvrl_voicevox::ffi
