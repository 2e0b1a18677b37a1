// Placeholder until the windowing layer lands: the application cannot start without it.
#include <cstdio>

#include "framework/builder.hpp"
#include "framework/tray.hpp"

namespace framework {

Builder& Builder::plugin(std::unique_ptr<Plugin> p) { plugins_.push_back(std::move(p)); return *this; }
Builder& Builder::setup(SetupFn fn) { setup_ = std::move(fn); return *this; }
Builder& Builder::on_window_event(WindowEventFn fn) { window_events_.push_back(std::move(fn)); return *this; }
Builder& Builder::invoke_handler(InvokeFn fn) { invoke_ = std::move(fn); return *this; }

int Builder::run(Context context, int, char**) {
  std::fprintf(stderr, "%s failed to start: the window layer is not built\n", context.config.product_name.c_str());
  return 101;
}

Result<std::shared_ptr<TrayIcon>> build_tray(AppHandle, TrayConfig) { return fail("tray not available"); }

}  // namespace framework
