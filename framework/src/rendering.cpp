/*
 * Turns facts about the machine's GL support into a yes-or-no choice with a reason.
 * has_render_node scans a device directory and probe_gl_renderer reads the renderer string from a
 * short-lived EGL context, while choose_rendering only weighs the facts it is given and touches no
 * system state.
 */
#include "rendering.hpp"

#include <EGL/egl.h>
#include <EGL/eglext.h>
#include <dirent.h>

#include <algorithm>
#include <cctype>
#include <cstring>

namespace framework::detail {

namespace {

std::string lower(std::string_view text) {
  std::string out(text);
  // Taking unsigned char matters: tolower is undefined for negative char values.
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::tolower(c); });
  return out;
}

// Compares whole space-separated names, because a plain substring search would also accept a
// longer extension name that merely contains the wanted one. A null list, as eglQueryString
// returns on failure, counts as empty.
bool has_extension(const char* list, std::string_view name) {
  if (!list) return false;
  std::string_view rest(list);
  while (!rest.empty()) {
    auto end = rest.find(' ');
    if (rest.substr(0, end) == name) return true;
    if (end == std::string_view::npos) break;
    rest.remove_prefix(end + 1);
  }
  return false;
}

}  // namespace

bool is_software_renderer(std::string_view renderer) {
  std::string r = lower(renderer);
  for (const char* name : {"llvmpipe", "softpipe", "swrast", "software rasterizer"})
    if (r.find(name) != std::string::npos) return true;
  return false;
}

bool env_value_is_true(const char* value) {
  // An unset variable is false; YES is true in any case, but on is not accepted.
  if (!value) return false;
  std::string v = lower(value);
  return v == "1" || v == "true" || v == "y" || v == "yes";
}

// The first matching rule wins, so forced software outranks a GPU that is present. An unknown
// renderer still gives true once a render node exists; only a recognised software name turns it
// down.
RenderingChoice choose_rendering(const RenderingFacts& facts) {
  if (facts.software_forced) return {false, "LIBGL_ALWAYS_SOFTWARE asks for software GL"};
  if (!facts.render_node) return {false, "no GPU render node: GL would run on the CPU"};
  if (!facts.gl_renderer) return {true, "GL renderer unknown (no EGL context)"};
  if (is_software_renderer(*facts.gl_renderer)) return {false, "software GL renderer " + *facts.gl_renderer};
  return {true, "GL renderer " + *facts.gl_renderer};
}

bool has_render_node(const char* dri_dir) {
  DIR* dir = ::opendir(dri_dir);
  if (!dir) return false;
  bool found = false;
  while (dirent* entry = ::readdir(dir)) {
    if (std::strncmp(entry->d_name, "renderD", 7) == 0) {
      found = true;
      break;
    }
  }
  ::closedir(dir);
  return found;
}

std::optional<std::string> probe_gl_renderer() {
  // Querying without a display lists the client extensions, which tell whether a surfaceless
  // display can be requested at all.
  const char* client = eglQueryString(EGL_NO_DISPLAY, EGL_EXTENSIONS);
  if (!has_extension(client, "EGL_MESA_platform_surfaceless") || !has_extension(client, "EGL_EXT_platform_base"))
    return std::nullopt;
  auto get_display = reinterpret_cast<PFNEGLGETPLATFORMDISPLAYEXTPROC>(eglGetProcAddress("eglGetPlatformDisplayEXT"));
  if (!get_display) return std::nullopt;
  EGLDisplay display = get_display(EGL_PLATFORM_SURFACELESS_MESA, EGL_DEFAULT_DISPLAY, nullptr);
  if (display == EGL_NO_DISPLAY) return std::nullopt;
  // Returns up to here have no initialised display to terminate; later paths all reach the cleanup
  // at the end.
  if (!eglInitialize(display, nullptr, nullptr)) return std::nullopt;

  std::optional<std::string> renderer;
  const char* extensions = eglQueryString(display, EGL_EXTENSIONS);
  // These two extensions allow a context with neither a config nor a surface, so the probe needs
  // no window.
  if (has_extension(extensions, "EGL_KHR_no_config_context") && has_extension(extensions, "EGL_KHR_surfaceless_context") &&
      eglBindAPI(EGL_OPENGL_ES_API)) {
    const EGLint attributes[] = {EGL_CONTEXT_CLIENT_VERSION, 2, EGL_NONE};
    EGLContext context = eglCreateContext(display, EGL_NO_CONFIG_KHR, EGL_NO_CONTEXT, attributes);
    if (context != EGL_NO_CONTEXT) {
      if (eglMakeCurrent(display, EGL_NO_SURFACE, EGL_NO_SURFACE, context)) {
        using GetString = const unsigned char* (*)(unsigned int);
        constexpr unsigned int kGlRenderer = 0x1F01;
        // The string belongs to GL, so it is copied while the context is still current.
        if (auto get_string = reinterpret_cast<GetString>(eglGetProcAddress("glGetString")))
          if (const unsigned char* text = get_string(kGlRenderer)) renderer = reinterpret_cast<const char*>(text);
        // Unbinds first, since destroying a current context is deferred until it is released.
        eglMakeCurrent(display, EGL_NO_SURFACE, EGL_NO_SURFACE, EGL_NO_CONTEXT);
      }
      eglDestroyContext(display, context);
    }
  }
  // Also runs when no context could be made, in which case the result is still empty.
  eglTerminate(display);
  eglReleaseThread();
  return renderer;
}

}  // namespace framework::detail
