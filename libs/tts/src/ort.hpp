// The ONNX Runtime C API subset the Kokoro engine calls, bound at run time
// by slot index, and owners that release every object. Internal to tvrl_tts.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "tvrl_base/result.hpp"
#include "tvrl_tts/error.hpp"

namespace tvrl_tts::ort {

struct OrtStatus;
struct OrtEnv;
struct OrtSessionOptions;
struct OrtSession;
struct OrtRunOptions;
struct OrtValue;
struct OrtMemoryInfo;
struct OrtTensorTypeAndShapeInfo;
struct OrtAllocator;
struct OrtModelMetadata;

inline constexpr std::uint32_t kApiVersion = 23;
inline constexpr int kLoggingWarning = 2;
inline constexpr int kGraphLayout = 3;
inline constexpr int kPolicyPreferCpu = 1;
inline constexpr int kAllocatorArena = 1;
inline constexpr int kMemTypeDefault = 0;
inline constexpr int kElementFloat = 1;
inline constexpr int kElementInt64 = 7;

struct Api {
  const char* (*GetErrorMessage)(const OrtStatus*);                                       // 2
  OrtStatus* (*CreateEnv)(int, const char*, OrtEnv**);                                    // 3
  OrtStatus* (*CreateSession)(const OrtEnv*, const char*, const OrtSessionOptions*,
                              OrtSession**);                                             // 7
  OrtStatus* (*CreateSessionFromArray)(const OrtEnv*, const void*, std::size_t,
                                       const OrtSessionOptions*, OrtSession**);          // 8
  OrtStatus* (*Run)(OrtSession*, const OrtRunOptions*, const char* const*,
                    const OrtValue* const*, std::size_t, const char* const*, std::size_t,
                    OrtValue**);                                                          // 9
  OrtStatus* (*CreateSessionOptions)(OrtSessionOptions**);                                // 10
  OrtStatus* (*SetSessionGraphOptimizationLevel)(OrtSessionOptions*, int);                // 23
  OrtStatus* (*SetIntraOpNumThreads)(OrtSessionOptions*, int);                            // 24
  OrtStatus* (*SessionGetInputCount)(const OrtSession*, std::size_t*);                    // 30
  OrtStatus* (*SessionGetOutputCount)(const OrtSession*, std::size_t*);                   // 31
  OrtStatus* (*SessionGetInputName)(const OrtSession*, std::size_t, OrtAllocator*, char**);   // 36
  OrtStatus* (*SessionGetOutputName)(const OrtSession*, std::size_t, OrtAllocator*, char**);  // 37
  OrtStatus* (*CreateTensorWithDataAsOrtValue)(const OrtMemoryInfo*, void*, std::size_t,
                                               const std::int64_t*, std::size_t, int,
                                               OrtValue**);                              // 49
  OrtStatus* (*GetTensorMutableData)(OrtValue*, void**);                                  // 51
  OrtStatus* (*GetTensorElementType)(const OrtTensorTypeAndShapeInfo*, int*);             // 60
  OrtStatus* (*GetTensorShapeElementCount)(const OrtTensorTypeAndShapeInfo*, std::size_t*);  // 64
  OrtStatus* (*GetTensorTypeAndShape)(const OrtValue*, OrtTensorTypeAndShapeInfo**);      // 65
  OrtStatus* (*CreateCpuMemoryInfo)(int, int, OrtMemoryInfo**);                           // 69
  OrtStatus* (*AllocatorFree)(OrtAllocator*, void*);                                      // 76
  OrtStatus* (*GetAllocatorWithDefaultOptions)(OrtAllocator**);                           // 78
  void (*ReleaseStatus)(OrtStatus*);                                                      // 93
  void (*ReleaseMemoryInfo)(OrtMemoryInfo*);                                              // 94
  void (*ReleaseSession)(OrtSession*);                                                    // 95
  void (*ReleaseValue)(OrtValue*);                                                        // 96
  void (*ReleaseTensorTypeAndShapeInfo)(OrtTensorTypeAndShapeInfo*);                      // 99
  void (*ReleaseSessionOptions)(OrtSessionOptions*);                                      // 100
  OrtStatus* (*SessionGetModelMetadata)(const OrtSession*, OrtModelMetadata**);           // 111
  OrtStatus* (*ModelMetadataLookupCustomMetadataMap)(const OrtModelMetadata*, OrtAllocator*,
                                                     const char*, char**);               // 116
  void (*ReleaseModelMetadata)(OrtModelMetadata*);                                        // 118
  OrtStatus* (*SessionOptionsSetEpSelectionPolicy)(OrtSessionOptions*, int);              // 305
};

// The library file to load: TVRL_ONNXRUNTIME when set, else
// <exe dir>/../lib/tavrel/libonnxruntime.so.1 when it exists, else the copy
// the build recorded.
std::filesystem::path library_path();

// The process's API table and its one environment ("tvrl-tts"), made on the
// first call under a once-guard. A library that does not load, lacks
// OrtGetApiBase or does not offer API version 23, or an environment that
// fails, is Runtime with that text, on this and every later call.
struct Runtime {
  const Api* api = nullptr;
  OrtEnv* env = nullptr;
};
tvrl_base::Result<Runtime, Error> runtime();

// The table of a runtime that loaded; only called where runtime() succeeded.
const Api& api();

// Ok for a null status; else Runtime with ONNX Runtime's message (the status
// is released).
tvrl_base::Result<void, Error> check(OrtStatus* status);

// A released-on-destruction pointer to one ONNX Runtime object.
template <class T, void (*Api::*Release)(T*)>
class Owned {
 public:
  Owned() = default;
  explicit Owned(T* p) : p_(p) {}
  Owned(const Owned&) = delete;
  Owned& operator=(const Owned&) = delete;
  Owned(Owned&& o) noexcept : p_(std::exchange(o.p_, nullptr)) {}
  Owned& operator=(Owned&& o) noexcept {
    if (this != &o) {
      reset();
      p_ = std::exchange(o.p_, nullptr);
    }
    return *this;
  }
  ~Owned() { reset(); }
  void reset() {
    if (p_) (api().*Release)(std::exchange(p_, nullptr));
  }
  T* get() const { return p_; }
  T** out() {
    reset();
    return &p_;
  }

 private:
  T* p_ = nullptr;
};

using SessionOptions = Owned<OrtSessionOptions, &Api::ReleaseSessionOptions>;
using Session = Owned<OrtSession, &Api::ReleaseSession>;
using Value = Owned<OrtValue, &Api::ReleaseValue>;
using MemoryInfo = Owned<OrtMemoryInfo, &Api::ReleaseMemoryInfo>;
using TypeInfo = Owned<OrtTensorTypeAndShapeInfo, &Api::ReleaseTensorTypeAndShapeInfo>;
using ModelMetadata = Owned<OrtModelMetadata, &Api::ReleaseModelMetadata>;

// The session's input or output names, in model order.
tvrl_base::Result<std::vector<std::string>, Error> input_names(OrtSession* session);
tvrl_base::Result<std::vector<std::string>, Error> output_names(OrtSession* session);

// The custom metadata value under key; nullopt when absent or unreadable.
// Failing to read the metadata itself is Runtime.
tvrl_base::Result<std::optional<std::string>, Error> metadata_value(OrtSession* session,
                                                                    const char* key);

// A tensor over caller memory, which must outlive the value.
tvrl_base::Result<Value, Error> tensor(const MemoryInfo& memory, void* data, std::size_t bytes,
                                       const std::vector<std::int64_t>& shape, int element_type);

// An output's element type, element count and data.
struct TensorView {
  int element_type = 0;
  std::size_t count = 0;
  const void* data = nullptr;
};
tvrl_base::Result<TensorView, Error> view(const Value& value);

}  // namespace tvrl_tts::ort
