// How the window's pages are painted. WebKitGTK's Skia paints through OpenGL by
// default; on Mesa's software rasterizer (a machine without a GPU) that path has
// ended the web process in its GPU painting threads. There the pages are painted
// on the CPU instead (WEBKIT_SKIA_ENABLE_CPU_RENDERING=1), composited as before.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

namespace tavrel::shell {

// What the choice rests on.
struct GraphicsFacts {
  bool render_node = false;  // the DRI folder holds a renderD* node
  // GL_RENDERER of an OpenGL ES context on Mesa's surfaceless EGL platform;
  // nothing when it was not asked or no context could be made.
  std::optional<std::string> renderer;
  std::optional<std::string> always_software;  // LIBGL_ALWAYS_SOFTWARE
  std::optional<std::string> cpu_rendering;    // WEBKIT_SKIA_ENABLE_CPU_RENDERING, set by the user
};

// The facts of this machine. The renderer is asked only when a render node
// exists and neither variable decides already.
GraphicsFacts graphics_facts(const std::filesystem::path& dri = "/dev/dri");

// Whether pages are to be painted on the CPU: never when the user set
// WEBKIT_SKIA_ENABLE_CPU_RENDERING (either way); yes when LIBGL_ALWAYS_SOFTWARE
// is true, when there is no render node, or when the renderer is one of Mesa's
// software rasterizers (llvmpipe, softpipe, swrast). A render node whose
// renderer is unknown keeps the default.
bool paint_on_cpu(const GraphicsFacts& facts);

// The GL renderer's name on Mesa's surfaceless EGL platform, or nothing when
// that platform, a display or a context is not to be had.
std::optional<std::string> egl_renderer();

// Sets WEBKIT_SKIA_ENABLE_CPU_RENDERING=1 when paint_on_cpu(graphics_facts()),
// and answers why (the software renderer's name, "software OpenGL" or "no render
// node"); nothing when it left the default. It changes the environment that the
// web processes inherit: call it once, before any other thread runs and before
// the first web view.
std::optional<std::string> choose_painting();

}  // namespace tavrel::shell
