/*
 * Decides whether pages should be painted on the CPU and, if so, says it through an environment
 * variable that child processes inherit. Facts are gathered first: the render node, two variables
 * and, only when these leave the question open, the GL renderer's name. A rule without side
 * effects then judges them, and the last step sets the variable and words the reason. The
 * gathering skips the EGL probe in just the cases that the rule settles without a renderer, so the
 * two conditions must stay in step.
 */
#include "shell/painting.hpp"

// Without Xlib's types (and its macros) in the EGL headers.
#define EGL_NO_X11
#include <EGL/egl.h>
#include <EGL/eglext.h>

#include <cstdlib>
#include <string_view>
#include <system_error>

namespace tavrel::shell {

namespace fs = std::filesystem;

namespace {

constexpr const char* kCpuRendering = "WEBKIT_SKIA_ENABLE_CPU_RENDERING";
constexpr const char* kAlwaysSoftware = "LIBGL_ALWAYS_SOFTWARE";

// Unset gives nothing, while a variable set to no text still gives a value; the callers treat mere
// presence of kCpuRendering as a choice already made.
std::optional<std::string> env(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

// ASCII only: variable values and renderer names.
std::string lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// Mesa's reading of a boolean variable.
bool truthy(const std::string& value) {
  const std::string v = lower(value);
  return v == "1" || v == "y" || v == "yes" || v == "t" || v == "true";
}

bool software_renderer(const std::string& renderer) {
  const std::string r = lower(renderer);
  for (std::string_view name : {"llvmpipe", "softpipe", "swrast", "software rasterizer"}) {
    if (r.find(name) != std::string::npos) return true;
  }
  return false;
}

// A missing or unreadable folder sets ec, which ends the loop and answers false without an
// exception.
bool has_render_node(const fs::path& dri) {
  std::error_code ec;
  for (fs::directory_iterator it(dri, ec); !ec && it != fs::directory_iterator(); it.increment(ec)) {
    if (it->path().filename().string().starts_with("renderD")) return true;
  }
  return false;
}

// Compares whole words, since one extension's name can begin another's: EGL_KHR_image must not be
// found in a list that holds only EGL_KHR_image_base. A null list, which EGL gives on failure,
// counts as empty.
bool has_extension(const char* list, std::string_view name) {
  if (list == nullptr) return false;
  std::string_view all(list);
  std::size_t start = 0;
  while (start < all.size()) {
    std::size_t end = all.find(' ', start);
    if (end == std::string_view::npos) end = all.size();
    if (all.substr(start, end - start) == name) return true;
    start = end + 1;
  }
  return false;
}

}  // namespace

std::optional<std::string> egl_renderer() {
  if (!has_extension(eglQueryString(EGL_NO_DISPLAY, EGL_EXTENSIONS), "EGL_MESA_platform_surfaceless")) {
    return std::nullopt;
  }
  EGLDisplay display = eglGetPlatformDisplay(EGL_PLATFORM_SURFACELESS_MESA, EGL_DEFAULT_DISPLAY, nullptr);
  if (display == EGL_NO_DISPLAY) return std::nullopt;
  if (eglInitialize(display, nullptr, nullptr) != EGL_TRUE) return std::nullopt;
  std::optional<std::string> renderer;
  const char* extensions = eglQueryString(display, EGL_EXTENSIONS);
  // The context is made with neither a config nor a surface, and each of the two omissions needs
  // its own extension.
  if (has_extension(extensions, "EGL_KHR_no_config_context") &&
      has_extension(extensions, "EGL_KHR_surfaceless_context") && eglBindAPI(EGL_OPENGL_ES_API) == EGL_TRUE) {
    const EGLint attributes[] = {EGL_CONTEXT_MAJOR_VERSION, 2, EGL_NONE};
    EGLContext context = eglCreateContext(display, EGL_NO_CONFIG_KHR, EGL_NO_CONTEXT, attributes);
    if (context != EGL_NO_CONTEXT) {
      if (eglMakeCurrent(display, EGL_NO_SURFACE, EGL_NO_SURFACE, context) == EGL_TRUE) {
        using GetString = const unsigned char* (*)(unsigned int);
        constexpr unsigned int kGlRenderer = 0x1F01;
        auto get_string = reinterpret_cast<GetString>(eglGetProcAddress("glGetString"));
        const unsigned char* name = get_string != nullptr ? get_string(kGlRenderer) : nullptr;
        // The text belongs to GL, so it is copied while the context still exists.
        if (name != nullptr) renderer = std::string(reinterpret_cast<const char*>(name));
        // A context destroyed while current is only marked for deletion, so it is unbound first.
        eglMakeCurrent(display, EGL_NO_SURFACE, EGL_NO_SURFACE, EGL_NO_CONTEXT);
      }
      eglDestroyContext(display, context);
    }
  }
  eglTerminate(display);
  eglReleaseThread();
  return renderer;
}

GraphicsFacts graphics_facts(const fs::path& dri) {
  GraphicsFacts facts;
  facts.render_node = has_render_node(dri);
  facts.always_software = env(kAlwaysSoftware);
  facts.cpu_rendering = env(kCpuRendering);
  // LIBGL_ALWAYS_SOFTWARE=0 is set but not true, so it decides nothing and the probe still runs.
  const bool decided = facts.cpu_rendering || (facts.always_software && truthy(*facts.always_software));
  if (facts.render_node && !decided) facts.renderer = egl_renderer();
  return facts;
}

bool paint_on_cpu(const GraphicsFacts& facts) {
  if (facts.cpu_rendering) return false;
  if (facts.always_software && truthy(*facts.always_software)) return true;
  if (!facts.render_node) return true;
  return facts.renderer && software_renderer(*facts.renderer);
}

std::optional<std::string> choose_painting() {
  const GraphicsFacts facts = graphics_facts();
  if (!paint_on_cpu(facts)) return std::nullopt;
  ::setenv(kCpuRendering, "1", 0);
  // A renderer present at this point is a software one, because paint_on_cpu says no to any other.
  if (facts.renderer) return *facts.renderer;
  // With a render node but no renderer, only a true LIBGL_ALWAYS_SOFTWARE can have led here.
  return facts.render_node ? "software OpenGL" : "no render node";
}

}  // namespace tavrel::shell
