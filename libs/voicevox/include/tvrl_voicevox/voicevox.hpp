// The VOICEVOX binding: the files of an engine, and the engine itself.
#pragma once

#include <filesystem>
#include <vector>

#include "tvrl_voicevox/error.hpp"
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

}  // namespace tvrl_voicevox
