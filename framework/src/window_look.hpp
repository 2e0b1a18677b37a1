#pragma once
// The window's colours before and around the page: the first frame in the page's background colour, and GTK's
// own widgets (select pop-ups, dialogs) in the dark variant when that colour is dark.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <optional>
#include <string>

namespace framework::detail {

// "#rrggbb" (or any colour GDK reads) → the colour; nothing for an empty or unreadable text.
std::optional<GdkRGBA> parse_color(const std::string& text);

// True when text drawn on `color` would need to be light (relative luminance below one half).
bool is_dark(const GdkRGBA& color);

// Paints the window (its X background, so even the frame before GTK draws) and the web view in `color`.
void apply_background(GtkWidget* window, WebKitWebView* view, const GdkRGBA& color);

// GTK's dark variant on or off for the whole process (select pop-ups, script dialogs, file choosers).
void prefer_dark_widgets(bool dark);

}  // namespace framework::detail
