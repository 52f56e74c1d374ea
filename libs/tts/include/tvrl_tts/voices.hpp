// Kokoro voice styles: a ZIP archive of one float32 .npy array per voice,
// listed at opening and loaded into a shared cache on first use.
#pragma once

#include <cstddef>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "tvrl_base/result.hpp"
#include "tvrl_tts/error.hpp"

namespace tvrl_tts::voices {

using StyleVector = std::shared_ptr<const std::vector<float>>;

// A voice entry larger than this is refused before it is read whole.
inline constexpr std::size_t kMaxEntryBytes = std::size_t{64} << 20;

class Voices {
 public:
  // Lists the ".npy" entries of the archive (names not valid UTF-8 are read
  // as CP437). Fails with VoiceFile "{path}: {system or ZIP reader text}".
  static tvrl_base::Result<Voices, Error> open(const std::filesystem::path& path);

  // The voice names, sorted byte-wise, fixed at opening.
  const std::vector<std::string>& names() const { return names_; }

  // The style vector of a voice: rows of 256 floats. A name not listed is
  // UnknownVoice without touching the archive; archive and array problems are
  // VoiceFile, and nothing is cached for them. Thread-safe; the lock is held
  // only to look up and to store, never while the archive is read.
  tvrl_base::Result<StyleVector, Error> get(std::string_view name) const;

 private:
  struct Cache {
    std::mutex mu;
    std::map<std::string, StyleVector, std::less<>> vectors;
  };
  Voices(std::filesystem::path path, std::vector<std::string> names)
      : path_(std::move(path)), names_(std::move(names)), cache_(std::make_unique<Cache>()) {}

  std::filesystem::path path_;
  std::vector<std::string> names_;
  std::unique_ptr<Cache> cache_;
};

// The floats of one .npy file (versions 1 to 3, '<f4', C order, shape ending
// in 256), or the message text of the first problem found.
tvrl_base::Result<std::vector<float>, std::string> parse_npy_f32(std::string_view bytes);

// VoiceFile "{path}: {text}".
Error bad(const std::filesystem::path& path, std::string_view text);

}  // namespace tvrl_tts::voices
