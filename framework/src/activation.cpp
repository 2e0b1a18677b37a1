// Kept apart from the rest of the window layer: the X11 headers define macros (Status, None) that clash with
// the framework's names.
#include "activation.hpp"

#ifdef GDK_WINDOWING_WAYLAND
#include <gdk/gdkwayland.h>
#endif
#ifdef GDK_WINDOWING_X11
#include <gdk/gdkx.h>
#endif

namespace framework::detail {

void present_window(GtkWindow* window, const std::string& activation_token) {
  if (!activation_token.empty()) {
    GdkDisplay* display = gtk_widget_get_display(GTK_WIDGET(window));
#ifdef GDK_WINDOWING_WAYLAND
    if (GDK_IS_WAYLAND_DISPLAY(display))
      gdk_wayland_display_set_startup_notification_id(display, activation_token.c_str());
#endif
#ifdef GDK_WINDOWING_X11
    // The display's user time (read from the token's "_TIME<n>") is the time the window is presented with.
    if (GDK_IS_X11_DISPLAY(display)) gdk_x11_display_set_startup_notification_id(display, activation_token.c_str());
#endif
    // The window's own: its user time, and the end of the launch's startup feedback once it is mapped.
    gtk_window_set_startup_id(window, activation_token.c_str());
  }
  gtk_window_present(window);
}

}  // namespace framework::detail
