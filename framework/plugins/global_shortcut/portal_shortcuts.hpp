#pragma once
// Global shortcuts through the desktop portal (org.freedesktop.portal.GlobalShortcuts on the session bus),
// for Wayland sessions where no program may grab keys. The portal binds a set of shortcuts per session: each
// registration re-binds the whole set with each shortcut's preferred trigger, and the desktop may ask the member
// to confirm or bind another trigger, which is reported back. Everything runs on a thread of its own with its own
// bus connection and main context; every call is asynchronous and every wait has a time-out, so no caller blocks
// on the bus. When the portal goes away the session is lost; when it comes back a new session is created and the
// set bound again.
#include <functional>
#include <memory>
#include <string>

#include "framework/result.hpp"
#include "plugins/global_shortcut/accelerator.hpp"

namespace framework::plugins {

// The refusal when neither an X11 display nor the desktop portal's global shortcuts are available.
inline constexpr const char* kNoGlobalShortcutsMessage =
    "global shortcuts need an X11 display and none could be opened (a Wayland session without X11 is not "
    "supported)";

class PortalShortcuts {
 public:
  // Called on the layer's thread.
  using Handler = std::function<void(int id, bool pressed)>;
  using TriggerHandler = std::function<void(int id, const std::string& trigger)>;
  using Done = std::function<void(Result<int>)>;

  // `bus_address` null: the session bus. Connecting happens on the layer's thread; failures reach `grab`.
  static std::unique_ptr<PortalShortcuts> open(const char* bus_address, Handler handler, TriggerHandler triggers);
  virtual ~PortalShortcuts() = default;

  // Adds the combination to the set and binds the set; `done` gets its id once the portal answered (or the
  // refusal). Called from any thread; `done` runs on the layer's thread.
  virtual void grab(const Accelerator& accelerator, Done done) = 0;
  // Empties the set and closes the portal session.
  virtual void ungrab_all() = 0;
};

}  // namespace framework::plugins
