#pragma once
// Bringing the window forward for a launch: the launcher's activation token travels with the request.
#include <gtk/gtk.h>

#include <string>

namespace framework::detail {

// Presents `window`. With the activation token of the start that asks for it (XDG_ACTIVATION_TOKEN or
// DESKTOP_STARTUP_ID), the desktop may bring it forward: on Wayland the compositor activates the window with
// the token (xdg-activation); on X11 the token carries the launch's time for focus-stealing prevention and the
// launcher's startup feedback ends.
void present_window(GtkWindow* window, const std::string& activation_token);

}  // namespace framework::detail
