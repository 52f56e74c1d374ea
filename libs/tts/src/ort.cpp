/*
 * Loads ONNX Runtime at run time and wraps the calls the engine makes to it. The first runtime()
 * call finds the library, copies the needed function pointers into one process-wide table and
 * creates the environment; its outcome is kept for later calls. The other functions reach the
 * library through api(), so runtime() must have succeeded before them. Statuses from those calls
 * pass through check(), which turns them into results and releases them. Strings that the library
 * allocates are copied and given back to its allocator.
 */
#include "ort.hpp"

#include <dlfcn.h>
#include <unistd.h>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "tvrl_base/system.hpp"

#ifndef TVRL_ONNXRUNTIME_DEFAULT
#define TVRL_ONNXRUNTIME_DEFAULT ""
#endif

namespace tvrl_tts::ort {
namespace {

namespace fs = std::filesystem;
using tvrl_base::err;

// Matches the layout of the struct that OrtGetApiBase returns, so the order of the two pointers
// must not change.
struct ApiBase {
  const void* (*GetApi)(std::uint32_t version);
  const char* (*GetVersionString)();
};

using AnyFn = void (*)();

// The cast takes its type from the member, and nothing checks that the slot holds a function of
// that signature. A wrong number would compile and then call a different function.
template <class F>
void bind(F& member, const AnyFn* table, std::size_t slot) {
  member = reinterpret_cast<F>(table[slot]);
}

// Reads ONNX Runtime's API struct as a plain array of function pointers, with slots counted from
// 0. The slot numbers must agree with those noted beside the members of Api.
Api bind_table(const AnyFn* t) {
  // Members start as null, so one added to Api stays null until it gets a line here.
  Api a{};
  bind(a.GetErrorMessage, t, 2);
  bind(a.CreateEnv, t, 3);
  bind(a.CreateSession, t, 7);
  bind(a.CreateSessionFromArray, t, 8);
  bind(a.Run, t, 9);
  bind(a.CreateSessionOptions, t, 10);
  bind(a.SetSessionGraphOptimizationLevel, t, 23);
  bind(a.SetIntraOpNumThreads, t, 24);
  bind(a.SessionGetInputCount, t, 30);
  bind(a.SessionGetOutputCount, t, 31);
  bind(a.SessionGetInputName, t, 36);
  bind(a.SessionGetOutputName, t, 37);
  bind(a.CreateTensorWithDataAsOrtValue, t, 49);
  bind(a.GetTensorMutableData, t, 51);
  bind(a.GetTensorElementType, t, 60);
  bind(a.GetTensorShapeElementCount, t, 64);
  bind(a.GetTensorTypeAndShape, t, 65);
  bind(a.CreateCpuMemoryInfo, t, 69);
  bind(a.AllocatorFree, t, 76);
  bind(a.GetAllocatorWithDefaultOptions, t, 78);
  bind(a.ReleaseStatus, t, 93);
  bind(a.ReleaseMemoryInfo, t, 94);
  bind(a.ReleaseSession, t, 95);
  bind(a.ReleaseValue, t, 96);
  bind(a.ReleaseTensorTypeAndShapeInfo, t, 99);
  bind(a.ReleaseSessionOptions, t, 100);
  bind(a.SessionGetModelMetadata, t, 111);
  bind(a.ModelMetadataLookupCustomMetadataMap, t, 116);
  bind(a.ReleaseModelMetadata, t, 118);
  bind(a.SessionOptionsSetEpSelectionPolicy, t, 305);
  return a;
}

// One instance serves the whole process. start() fills the table before the environment, because
// creating the environment already goes through the table.
struct State {
  Api api{};
  OrtEnv* env = nullptr;
  std::string failure;  // empty once the environment exists
};

State& state() {
  static State s;
  return s;
}

// dlerror clears its message when read and may return null, so this is called once, right after
// the failing call, and null is replaced before a string is built from it.
std::string dl_text() {
  const char* why = ::dlerror();
  return why ? why : "unknown dynamic loader error";
}

// Loads the library and creates the environment; the failure text or "".
std::string start(State& s) {
  const fs::path file = library_path();
  // Local binding: another ONNX Runtime in the process (the VOICEVOX core's)
  // must not meet our symbols. The library stays loaded for the process.
  void* handle = ::dlopen(file.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!handle) return dl_text();
  void* sym = ::dlsym(handle, "OrtGetApiBase");
  if (!sym) return dl_text();
  const ApiBase* (*get_base)() = nullptr;
  static_assert(sizeof get_base == sizeof sym);
  // Copies the bytes because C++ does not guarantee a cast from an object pointer to a function
  // pointer; the assertion above makes sure the sizes agree.
  std::memcpy(&get_base, &sym, sizeof sym);
  const ApiBase* base = get_base();
  // A null base and a refused version both end in a null table and share the error below, which
  // names the library's version if it can be had.
  const void* table = base ? base->GetApi(kApiVersion) : nullptr;
  if (!table) {
    const char* version = base ? base->GetVersionString() : nullptr;
    return "ONNX Runtime " + std::string(version ? version : "(unknown version)") +
           " does not offer API version " + std::to_string(kApiVersion);
  }
  s.api = bind_table(static_cast<const AnyFn*>(table));
  OrtStatus* status = s.api.CreateEnv(kLoggingWarning, "tvrl-tts", &s.env);
  if (status) {
    // The message belongs to the status, so it is copied before the release.
    std::string m = s.api.GetErrorMessage(status);
    s.api.ReleaseStatus(status);
    s.env = nullptr;
    return m;
  }
  return {};
}

// Serves inputs and outputs alike: the caller picks the count and name functions as pointers to
// members of Api. The first failing call ends the listing, and no partial list is returned.
tvrl_base::Result<std::vector<std::string>, Error> names(
    OrtSession* session, OrtStatus* (*Api::*count_fn)(const OrtSession*, std::size_t*),
    OrtStatus* (*Api::*name_fn)(const OrtSession*, std::size_t, OrtAllocator*, char**)) {
  const Api& a = api();
  std::size_t count = 0;
  if (auto r = check((a.*count_fn)(session, &count)); !r) return err(std::move(r).error());
  OrtAllocator* allocator = nullptr;
  if (auto r = check(a.GetAllocatorWithDefaultOptions(&allocator)); !r) return err(std::move(r).error());
  std::vector<std::string> out;
  for (std::size_t i = 0; i < count; ++i) {
    char* name = nullptr;
    if (auto r = check((a.*name_fn)(session, i, allocator, &name)); !r) return err(std::move(r).error());
    // A null name becomes an empty string, so positions in the list still match the model's
    // indices.
    out.emplace_back(name ? name : "");
    // The name was allocated by the library, so it must go back through the same allocator, not
    // through free or delete.
    if (auto r = check(a.AllocatorFree(allocator, name)); !r) return err(std::move(r).error());
  }
  return out;
}

// Gives an empty path when the executable is unknown, which makes library_path() skip the
// installed copy.
fs::path executable_dir() { return tvrl_base::running_executable().value_or(fs::path()).parent_path(); }

}  // namespace

fs::path library_path() {
  // An empty variable counts as unset. A path given here is not tested for existence, so a wrong
  // one fails in dlopen and does not fall through to the other places.
  if (const char* env = std::getenv("TVRL_ONNXRUNTIME"); env && *env) return fs::path(env);
  if (fs::path dir = executable_dir(); !dir.empty()) {
    fs::path installed = dir / ".." / "lib" / "tavrel" / "libonnxruntime.so.1";
    // With an error code, exists() reports a failed lookup as false and does not throw.
    std::error_code ec;
    if (fs::exists(installed, ec)) return installed;
  }
  return fs::path(TVRL_ONNXRUNTIME_DEFAULT);
}

tvrl_base::Result<Runtime, Error> runtime() {
  static std::once_flag once;
  State& s = state();
  // Threads that arrive during the first call wait for it to finish. A failure text is stored and
  // there is no second try, so changing the environment variable afterwards has no effect.
  std::call_once(once, [&] { s.failure = start(s); });
  if (!s.failure.empty()) return err(Error::runtime(s.failure));
  return Runtime{&s.api, s.env};
}

// Before runtime() has succeeded the table may still hold null pointers, and calling through one
// of them would crash.
const Api& api() { return state().api; }

tvrl_base::Result<void, Error> check(OrtStatus* status) {
  if (!status) return {};
  const Api& a = api();
  std::string m = a.GetErrorMessage(status);
  a.ReleaseStatus(status);
  return err(Error::runtime(std::move(m)));
}

tvrl_base::Result<std::vector<std::string>, Error> input_names(OrtSession* session) {
  return names(session, &Api::SessionGetInputCount, &Api::SessionGetInputName);
}

tvrl_base::Result<std::vector<std::string>, Error> output_names(OrtSession* session) {
  return names(session, &Api::SessionGetOutputCount, &Api::SessionGetOutputName);
}

tvrl_base::Result<std::optional<std::string>, Error> metadata_value(OrtSession* session, const char* key) {
  const Api& a = api();
  // The owner releases the metadata on every return path, so only the looked-up string needs
  // freeing by hand.
  ModelMetadata metadata;
  if (auto r = check(a.SessionGetModelMetadata(session, metadata.out())); !r)
    return err(std::move(r).error());
  OrtAllocator* allocator = nullptr;
  if (auto r = check(a.GetAllocatorWithDefaultOptions(&allocator)); !r) return err(std::move(r).error());
  char* value = nullptr;
  // A lookup that fails counts as an absent entry.
  if (auto r = check(a.ModelMetadataLookupCustomMetadataMap(metadata.get(), allocator, key, &value));
      !r || !value)
    return std::optional<std::string>{};
  std::optional<std::string> out(value);
  if (auto r = check(a.AllocatorFree(allocator, value)); !r) return err(std::move(r).error());
  return out;
}

// The size is in bytes while the shape counts elements: 42 int64 tokens pass 336 bytes with shape
// {1, 42}. The memory is borrowed, not copied.
tvrl_base::Result<Value, Error> tensor(const MemoryInfo& memory, void* data, std::size_t bytes,
                                       const std::vector<std::int64_t>& shape, int element_type) {
  Value v;
  if (auto r = check(api().CreateTensorWithDataAsOrtValue(memory.get(), data, bytes, shape.data(),
                                                          shape.size(), element_type, v.out()));
      !r)
    return err(std::move(r).error());
  return v;
}

// The type and count are copied out before the type info is released on return, but the data
// pointer still points into the value. The view is therefore usable only while that value lives.
tvrl_base::Result<TensorView, Error> view(const Value& value) {
  const Api& a = api();
  TypeInfo info;
  if (auto r = check(a.GetTensorTypeAndShape(value.get(), info.out())); !r) return err(std::move(r).error());
  TensorView out;
  if (auto r = check(a.GetTensorElementType(info.get(), &out.element_type)); !r)
    return err(std::move(r).error());
  if (auto r = check(a.GetTensorShapeElementCount(info.get(), &out.count)); !r)
    return err(std::move(r).error());
  void* data = nullptr;
  if (auto r = check(a.GetTensorMutableData(value.get(), &data)); !r) return err(std::move(r).error());
  out.data = data;
  return out;
}

}  // namespace tvrl_tts::ort
