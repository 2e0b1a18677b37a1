#pragma once
// How the web view may composite. On a software GL renderer (Mesa's llvmpipe, softpipe or swrast) WebKitGTK's
// accelerated path runs the threaded compositor on that renderer, which has crashed the page's process; there
// the web view's hardware acceleration is switched off and the page is painted by the CPU instead.
#include <optional>
#include <string>
#include <string_view>

namespace framework::detail {

// What start-up knows about the machine's GL.
struct RenderingFacts {
  bool software_forced = false;            // LIBGL_ALWAYS_SOFTWARE holds a true value
  bool render_node = false;                // a /dev/dri/renderD* node exists (no node: no GPU for GL)
  std::optional<std::string> gl_renderer;  // the renderer of a probe context, when one was made
};

struct RenderingChoice {
  bool hardware = true;  // false: WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER
  std::string reason;    // written to the log
};

// True for Mesa's software renderers: "llvmpipe (LLVM 15.0.6, 256 bits)", "softpipe", "Software Rasterizer".
bool is_software_renderer(std::string_view renderer);

// Mesa's reading of a boolean environment value: "1", "true", "y", "yes" (any case) are true.
bool env_value_is_true(const char* value);

RenderingChoice choose_rendering(const RenderingFacts& facts);

// Reads LIBGL_ALWAYS_SOFTWARE and /dev/dri; asks `probe` for the renderer only when neither already says
// software (the probe loads the GL driver, so machines without a GPU never pay for it).
template <class Probe>
RenderingFacts gather_rendering_facts(Probe&& probe, const char* libgl_always_software, bool render_node) {
  RenderingFacts facts;
  facts.software_forced = env_value_is_true(libgl_always_software);
  facts.render_node = render_node;
  if (!facts.software_forced && facts.render_node) facts.gl_renderer = probe();
  return facts;
}

// True when `dri_dir` (normally /dev/dri) holds a render node.
bool has_render_node(const char* dri_dir = "/dev/dri");

// The GL renderer string of a throw-away OpenGL ES context on the surfaceless EGL platform (no window, no
// display connection), or nothing when EGL cannot make one.
std::optional<std::string> probe_gl_renderer();

}  // namespace framework::detail
