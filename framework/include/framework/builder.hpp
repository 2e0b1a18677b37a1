#pragma once
// Builds and runs the application: plugins in registration order, the setup hook, the window-event handlers
// and the command handler, then the GTK event loop on the main thread.
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "framework/app.hpp"
#include "framework/config.hpp"
#include "framework/invoke.hpp"
#include "framework/plugin.hpp"

namespace framework {

struct WindowEvent {
  enum class Kind { CloseRequested, Destroyed, Focused, Other };
  Kind kind = Kind::Other;
  std::string label;
  bool prevent_default = false;  // for CloseRequested: keep the window open
};

class Builder {
 public:
  using SetupFn = std::function<Status(AppHandle)>;
  using WindowEventFn = std::function<void(AppHandle, WindowEvent&)>;
  // Returns true when the command was one of the application's (answered now or later).
  using InvokeFn = std::function<bool(Invoke&, AppHandle)>;

  Builder& plugin(std::unique_ptr<Plugin> plugin);
  Builder& setup(SetupFn fn);
  Builder& on_window_event(WindowEventFn fn);
  Builder& invoke_handler(InvokeFn fn);

  // Builds the application from `context` and runs the event loop on the calling (main) thread.
  // A failure to build prints "<product> failed to start: <text>" and answers 101; a failing setup hook
  // prints the framework's setup error ("error while running <product>: setup failed: <text>") and answers
  // 101. Once the loop has run, the process ends with the requested exit code (it does not return: worker
  // threads may still run, so no destructor of the application runs).
  int run(Context context, int argc, char** argv);

 private:
  std::vector<std::unique_ptr<Plugin>> plugins_;
  SetupFn setup_;
  std::vector<WindowEventFn> window_events_;
  InvokeFn invoke_;
};

}  // namespace framework
