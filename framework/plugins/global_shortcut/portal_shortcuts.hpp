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

// Refusals when the desktop offers no global shortcuts at all. Outside a Wayland session, with no X11 display:
inline constexpr const char* kNoX11DisplayMessage = "global shortcuts need an X11 display and none could be opened";
// Through the desktop portal (a Wayland session, or no X11 display), why it offers none:
inline constexpr const char* kNoPortalInterfaceMessage =
    "global shortcuts are not available: the desktop portal offers no org.freedesktop.portal.GlobalShortcuts "
    "interface";
inline constexpr const char* kNoPortalMessage =
    "global shortcuts are not available: no desktop portal (org.freedesktop.portal.Desktop) answers on the "
    "session bus";
inline constexpr const char* kNoSessionBusMessage =
    "global shortcuts are not available: there is no session bus to reach the desktop portal";

// Whether a refusal is one of those above: the desktop offers no global shortcuts, whatever the combination.
bool desktop_offers_none(const std::string& refusal);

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
  // refusal: a combination `check_global` refuses, or one of the texts above when the desktop offers no global
  // shortcuts). Called from any thread; `done` runs on the layer's thread.
  virtual void grab(const Accelerator& accelerator, Done done) = 0;
  // Empties the set and closes the portal session.
  virtual void ungrab_all() = 0;
};

}  // namespace framework::plugins
