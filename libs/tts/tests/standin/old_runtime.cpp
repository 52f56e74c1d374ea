// A stand-in ONNX Runtime library of an old version: it exports OrtGetApiBase
// but offers no API table at version 23 or later.
#include <cstdint>

namespace {

struct ApiBase {
  const void* (*GetApi)(std::uint32_t version);
  const char* (*GetVersionString)();
};

const void* get_api(std::uint32_t) { return nullptr; }
const char* version_string() { return "1.14.0"; }

const ApiBase kBase{get_api, version_string};

}  // namespace

extern "C" __attribute__((visibility("default"))) const ApiBase* OrtGetApiBase() { return &kBase; }
