#include "tvrl_voicevox/voicevox.hpp"

#include <algorithm>
#include <system_error>

namespace tvrl_voicevox {

Paths Paths::in_dir(const std::filesystem::path& library_dir,
                    const std::filesystem::path& dictionary_dir,
                    std::vector<std::filesystem::path> model_files) {
  Paths p;
  p.core_library = library_dir / "libvoicevox_core.so";
  p.onnxruntime_library = library_dir / "libvoicevox_onnxruntime.so";
  p.dictionary_dir = dictionary_dir;
  p.model_files = std::move(model_files);
  return p;
}

Paths Paths::product(const std::filesystem::path& library_dir,
                     const std::filesystem::path& models_dir) {
  const std::filesystem::path folder = models_dir / "voicevox";
  std::vector<std::filesystem::path> models;
  std::error_code ec;
  std::filesystem::directory_iterator it(folder, ec);
  const std::filesystem::directory_iterator end;
  while (!ec && it != end) {
    const std::filesystem::path& entry = it->path();
    if (entry.extension().native() == ".vvm") models.push_back(entry);
    it.increment(ec);
  }
  std::sort(models.begin(), models.end(),
            [](const std::filesystem::path& a, const std::filesystem::path& b) {
              return a.compare(b) < 0;
            });
  return in_dir(library_dir, folder / "open_jtalk_dic_utf_8-1.11", std::move(models));
}

}  // namespace tvrl_voicevox
