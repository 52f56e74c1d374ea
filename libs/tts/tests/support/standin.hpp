// The stand-in Kokoro models and voices the build writes, and the rules they
// follow (see tests/fixtures/make_kokoro_standin.py).
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>

namespace tvrl_tts::testing {

inline const std::filesystem::path kStandin = TVRL_TTS_STANDIN_DIR;
inline const std::filesystem::path kModels = kStandin / "models";
inline const std::filesystem::path kEnglishVoices = kModels / "kokoro" / "voices-v1.0.bin";
inline const std::filesystem::path kChineseVoices = kModels / "kokoro" / "voices-v1.1-zh.bin";

// Samples per duration unit, and the duration table of every stand-in.
inline constexpr std::int64_t kHop = 600;
inline constexpr std::int64_t standin_duration(std::int64_t id) { return id % 3 + 1; }

inline std::filesystem::path model(const std::string& name) { return kStandin / (name + ".onnx"); }

}  // namespace tvrl_tts::testing
