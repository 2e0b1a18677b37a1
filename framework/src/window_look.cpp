/*
 * Applies the page's background colour wherever something can show before the page is drawn: the
 * web view, the GTK window through CSS, and the GdkWindow beneath it. The last exists only once
 * the window is realized, so it is coloured from a "realize" handler, and also at once if that has
 * already happened.
 */
#include "window_look.hpp"

#include <cstdio>

namespace framework::detail {

std::optional<GdkRGBA> parse_color(const std::string& text) {
  GdkRGBA color;
  if (text.empty() || !gdk_rgba_parse(&color, text.c_str())) return std::nullopt;
  return color;
}

// The weights apply to the channel values as stored, without gamma decoding: #808080 gives about
// 0.502 and is not dark, while pure red gives 0.2126 and is.
bool is_dark(const GdkRGBA& c) { return 0.2126 * c.red + 0.7152 * c.green + 0.0722 * c.blue < 0.5; }

namespace {

void set_x_background(GtkWidget* widget, const GdkRGBA* color) {
  GdkWindow* window = gtk_widget_get_window(widget);
  if (!window) return;
  // The X server fills the window with this colour as soon as it is mapped, before GTK's first draw.
  G_GNUC_BEGIN_IGNORE_DEPRECATIONS
  gdk_window_set_background_rgba(window, color);
  G_GNUC_END_IGNORE_DEPRECATIONS
}

}  // namespace

void apply_background(GtkWidget* window, WebKitWebView* view, const GdkRGBA& color) {
  webkit_web_view_set_background_color(view, &color);

  // Room for "#rrggbb" and its terminating zero, given channels within 0 to 1. Adding 0.5 rounds
  // to nearest: 0.5 becomes 128, printed as 80.
  char rgb[8];
  std::snprintf(rgb, sizeof rgb, "#%02x%02x%02x", static_cast<int>(color.red * 255 + 0.5),
                static_cast<int>(color.green * 255 + 0.5), static_cast<int>(color.blue * 255 + 0.5));
  std::string css = std::string("window { background-color: ") + rgb + "; }";
  GtkCssProvider* provider = gtk_css_provider_new();
  gtk_css_provider_load_from_data(provider, css.c_str(), -1, nullptr);
  gtk_style_context_add_provider(gtk_widget_get_style_context(window), GTK_STYLE_PROVIDER(provider),
                                 GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
  g_object_unref(provider);

  // The handler outlives this call, so it gets its own copy of the colour, deleted with the
  // closure.
  auto* boxed = new GdkRGBA(color);
  g_signal_connect_data(window, "realize", G_CALLBACK(+[](GtkWidget* w, gpointer data) {
                          set_x_background(w, static_cast<GdkRGBA*>(data));
                        }),
                        boxed, [](gpointer data, GClosure*) { delete static_cast<GdkRGBA*>(data); },
                        G_CONNECT_AFTER);
  if (gtk_widget_get_realized(window)) set_x_background(window, &color);
}

void prefer_dark_widgets(bool dark) {
  if (GtkSettings* settings = gtk_settings_get_default())
    g_object_set(settings, "gtk-application-prefer-dark-theme", dark ? TRUE : FALSE, nullptr);
}

}  // namespace framework::detail
