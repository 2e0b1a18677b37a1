#pragma once
// A file field of the page (<input type="file">) opens the desktop's file chooser with the kinds of file the field
// accepts as its first filter, and every file as the second, instead of the engine's chooser that offers every
// file at once.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <functional>
#include <string>
#include <vector>

namespace framework::detail {

struct FileInputFilter {
  std::string name;
  std::vector<std::string> mime_types;  // empty: every file
};

// The filters for a field accepting `accepted` (its media types, "audio/*" forms included): the accepted kinds
// first, named after them ("Fichiers audio et vidéo", "Images", else "Fichiers acceptés"), then "Tous les
// fichiers". A field that names no type gets the second alone.
std::vector<FileInputFilter> file_input_filters(const std::vector<std::string>& accepted);

// Shows the chooser, modal over `parent`, for one file or several; `done` gets the paths picked (none when the
// member cancelled).
void show_file_input_chooser(GtkWindow* parent, const std::vector<std::string>& accepted, bool multiple,
                             std::function<void(std::vector<std::string>)> done);

// The web view's "run-file-chooser" handler: answers the request through show_file_input_chooser.
gboolean on_run_file_chooser(WebKitWebView* view, WebKitFileChooserRequest* request, gpointer);

}  // namespace framework::detail
