/*
 * Opens the core library with the dynamic loader, fills a table of function pointers by name and
 * keeps the library open as long as the table's owner lives. One macro list drives both the lookup
 * in load and the copying in the move assignment, so an entry point added to the class must be
 * added to that list too. Text from the loader or the core passes through sanitize_utf8 on its way
 * out, and text and paths going in are refused when they hold a NUL.
 */
#include "tvrl_voicevox/ffi.hpp"

#include <dlfcn.h>

#include <utility>

#include "tvrl_base/utf8.hpp"

namespace tvrl_voicevox::ffi {
namespace {

// The entry points in table order.
#define TVRL_VOICEVOX_FUNCTIONS(X)                    \
  X(voicevox_get_version)                             \
  X(voicevox_error_result_to_message)                 \
  X(voicevox_make_default_load_onnxruntime_options)   \
  X(voicevox_onnxruntime_load_once)                   \
  X(voicevox_open_jtalk_rc_new)                       \
  X(voicevox_open_jtalk_rc_delete)                    \
  X(voicevox_make_default_initialize_options)         \
  X(voicevox_synthesizer_new)                         \
  X(voicevox_synthesizer_delete)                      \
  X(voicevox_voice_model_file_open)                   \
  X(voicevox_voice_model_file_delete)                 \
  X(voicevox_voice_model_file_create_metas_json)      \
  X(voicevox_synthesizer_load_voice_model)            \
  X(voicevox_synthesizer_create_audio_query)          \
  X(voicevox_synthesizer_create_audio_query_from_kana) \
  X(voicevox_make_default_synthesis_options)          \
  X(voicevox_synthesizer_synthesis)                   \
  X(voicevox_json_free)                               \
  X(voicevox_wav_free)

// dlerror clears the pending message as it returns it, so call this once per failure; a second
// call would give the fallback text.
std::string loader_message() {
  const char* text = dlerror();
  return text == nullptr ? "unknown loader error" : tvrl_base::sanitize_utf8(text);
}

std::string core_text(const char* text) {
  return text == nullptr ? std::string() : tvrl_base::sanitize_utf8(text);
}

// Resolves one name into a function pointer of the member's type.
template <class F>
bool resolve(void* handle, const char* name, F& slot, std::string& failure) {
  // Drops a message left by an earlier loader call, so the one read on failure belongs to this
  // lookup.
  dlerror();
  void* symbol = dlsym(handle, name);
  if (symbol == nullptr) {
    failure = std::string(name) + ": " + loader_message();
    return false;
  }
  slot = reinterpret_cast<F>(symbol);
  return true;
}

}  // namespace

tvrl_base::Result<Api, Error> Api::load(const std::filesystem::path& core_library) {
  const std::string& native = core_library.native();
  const std::string shown = tvrl_base::sanitize_utf8(native);
  // c_str() would end at an embedded NUL, and dlopen would then try a different, shorter path.
  if (native.find('\0') != std::string::npos) {
    return tvrl_base::err(Error::library(shown + ": path contains a NUL character"));
  }
  dlerror();
  void* handle = dlopen(native.c_str(), RTLD_LAZY | RTLD_LOCAL);
  if (handle == nullptr) return tvrl_base::err(Error::library(shown + ": " + loader_message()));

  Api api;
  // From here the Api owns the handle, so the early return on a missing name closes the library
  // through the destructor.
  api.handle_ = handle;
  std::string failure;
#define TVRL_RESOLVE(name) \
  if (!resolve(handle, #name, api.name, failure)) return tvrl_base::err(Error::library(failure));
  TVRL_VOICEVOX_FUNCTIONS(TVRL_RESOLVE)
#undef TVRL_RESOLVE
  return api;
}

// The default member initialisers have already set handle_ to null, so the assignment finds
// nothing of its own to close.
Api::Api(Api&& other) noexcept { *this = std::move(other); }

Api& Api::operator=(Api&& other) noexcept {
  if (this == &other) return *this;
  if (handle_ != nullptr) dlclose(handle_);
#define TVRL_MOVE(name) name = other.name;
  TVRL_VOICEVOX_FUNCTIONS(TVRL_MOVE)
#undef TVRL_MOVE
  handle_ = std::exchange(other.handle_, nullptr);
  return *this;
}

Api::~Api() {
  if (handle_ != nullptr) dlclose(handle_);
}

tvrl_base::Result<void, Error> Api::check(std::string_view context, ResultCode code) const {
  if (code == 0) return {};
  return tvrl_base::err(
      Error::core(std::string(context), core_text(voicevox_error_result_to_message(code)), code));
}

std::string Api::version() const { return core_text(voicevox_get_version()); }

std::string Api::take_json(char* json) const {
  if (json == nullptr) return {};
  // The copy must come before the free, which ends the life of the buffer.
  std::string text = tvrl_base::sanitize_utf8(json);
  voicevox_json_free(json);
  return text;
}

tvrl_base::Result<std::string, Error> cstring(std::string_view text) {
  if (text.find('\0') != std::string_view::npos) {
    return tvrl_base::err(Error::input("text contains a NUL character"));
  }
  return std::string(text);
}

tvrl_base::Result<std::string, Error> cpath(const std::filesystem::path& path) {
  const std::string& native = path.native();
  if (!tvrl_base::is_valid_utf8(native)) {
    return tvrl_base::err(Error::input("non-UTF-8 path " + tvrl_base::sanitize_utf8(native)));
  }
  // A NUL byte is valid UTF-8, so the check above does not rule it out and cstring still has to
  // look.
  return cstring(native);
}

}  // namespace tvrl_voicevox::ffi
