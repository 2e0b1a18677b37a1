#pragma once
// Our X11 hot-key layer. A private display connection grabs each combination on the root window for every
// state of Num Lock, Caps Lock and Scroll Lock, with detectable auto-repeat, so that a held combination
// reports one press and one release. A combination that we already hold, that another program has grabbed, or
// that `check_global` refuses (a key that types, without Ctrl, Alt or Super) is refused. A thread of its own reads
// the connection and reports presses and releases.
#include <functional>
#include <memory>
#include <string>

#include "framework/result.hpp"
#include "plugins/global_shortcut/accelerator.hpp"

namespace framework::plugins {

class X11Hotkeys {
 public:
  // Called on the layer's thread with the id `grab` answered.
  using Handler = std::function<void(int id, bool pressed)>;

  // Connects to `display` (null: $DISPLAY). Fails when no X display can be opened.
  static Result<std::unique_ptr<X11Hotkeys>> open(const char* display, Handler handler);
  virtual ~X11Hotkeys() = default;

  // Grabs the combination and answers its id.
  virtual Result<int> grab(const Accelerator& accelerator) = 0;
  virtual void ungrab_all() = 0;
};

}  // namespace framework::plugins
