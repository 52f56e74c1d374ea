// tvrl_models_fixture <models dir> [pack id...]: makes the packs of this process's
// manifest (TVRL_MODELS_MANIFEST or the built-in one) read as ready, without real content.
#include <cstdio>
#include <string>
#include <vector>

#include "support/fixture.hpp"

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s <models dir> [pack id...]\n", argv[0]);
    return 2;
  }
  std::vector<std::string> ids(argv + 2, argv + argc);
  const tvrl_models::Manifest& manifest = tvrl_models::manifest();
  for (const std::string& id : ids) {
    if (manifest.find(id) == nullptr) {
      std::fprintf(stderr, "unknown model pack %s\n", id.c_str());
      return 1;
    }
  }
  auto made = tvrl_models::testing::make_ready(argv[1], manifest, ids);
  if (!made) {
    std::fprintf(stderr, "%s\n", made.error().display().c_str());
    return 1;
  }
  return 0;
}
