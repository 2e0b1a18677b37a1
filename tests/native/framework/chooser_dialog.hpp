#pragma once
// GTK's own file chooser dialog as the tests meet it on the display (no portal): found once shown, the main loop
// pumped until an answer arrives.
#include <gtk/gtk.h>

namespace qbtest {

// The chooser dialog once it is shown (pumping the main loop meanwhile), or null after about 5 s.
inline GtkFileChooser* shown_chooser() {
  for (int i = 0; i < 500; ++i) {
    while (gtk_events_pending()) gtk_main_iteration_do(FALSE);
    GList* windows = gtk_window_list_toplevels();
    GtkFileChooser* found = nullptr;
    for (GList* l = windows; l; l = l->next)
      if (GTK_IS_FILE_CHOOSER_DIALOG(l->data) && gtk_widget_get_visible(GTK_WIDGET(l->data)))
        found = GTK_FILE_CHOOSER(l->data);
    g_list_free(windows);
    if (found) return found;
    g_usleep(10000);
  }
  return nullptr;
}

// Pumps the main loop until `answered()` holds, for about 5 s at most.
template <typename Answered>
void pump_until(Answered answered) {
  for (int i = 0; i < 500 && !answered(); ++i) {
    while (gtk_events_pending()) gtk_main_iteration_do(FALSE);
    g_usleep(10000);
  }
}

}  // namespace qbtest
