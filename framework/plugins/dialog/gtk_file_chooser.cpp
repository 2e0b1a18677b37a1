// The desktop's file chooser through GtkFileChooserNative (a portal dialog when one is available).
#include <gtk/gtk.h>

#include "plugins/dialog/dialog_plugin.hpp"

namespace framework::plugins {

namespace {

// The application's visible top-level window, as the dialog's parent.
GtkWindow* parent_window() {
  // The returned list belongs to the caller but the windows in it do not, so only the list is
  // freed. With no visible top-level window the result is null and the dialog has no parent.
  GList* windows = gtk_window_list_toplevels();
  GtkWindow* found = nullptr;
  for (GList* l = windows; l; l = l->next) {
    auto* w = GTK_WINDOW(l->data);
    if (gtk_window_get_window_type(w) == GTK_WINDOW_TOPLEVEL && gtk_widget_get_visible(GTK_WIDGET(w))) {
      found = w;
      break;
    }
  }
  g_list_free(windows);
  return found;
}

// Carries the callback from run() to the response handler; the handler deletes it.
struct Pending {
  FileChooser::Done done;
};

// Shows the dialog and returns at once; the answer arrives later through the "response" signal.
// The reference from creation is kept until that handler drops it, which keeps the dialog alive
// meanwhile.
void run(GtkFileChooserAction action, const FileRequest& request, FileChooser::Done done) {
  bool save = action == GTK_FILE_CHOOSER_ACTION_SAVE;
  GtkFileChooserNative* native = gtk_file_chooser_native_new(
      request.title.empty() ? nullptr : request.title.c_str(), parent_window(), action, nullptr, nullptr);
  auto* chooser = GTK_FILE_CHOOSER(native);
  gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(native), TRUE);
  gtk_file_chooser_set_local_only(chooser, TRUE);
  gtk_file_chooser_set_select_multiple(chooser, FALSE);
  if (save) gtk_file_chooser_set_do_overwrite_confirmation(chooser, TRUE);

  for (const auto& f : request.filters) {
    GtkFileFilter* filter = gtk_file_filter_new();
    gtk_file_filter_set_name(filter, f.name.c_str());
    for (const auto& e : f.extensions)
      if (auto pattern = extension_pattern(e)) gtk_file_filter_add_pattern(filter, pattern->c_str());
    gtk_file_chooser_add_filter(chooser, filter);  // takes the floating reference
  }

  if (request.default_path && !request.default_path->empty()) {
    const std::string& d = *request.default_path;
    auto slash = d.rfind('/');
    if (slash != std::string::npos && d[0] == '/') {
      // For "/home/u/Music/a.mp3" the folder is "/home/u/Music" and a save proposes "a.mp3". For
      // "/a.mp3" the slash is at 0 and the cut would be empty, hence the explicit "/".
      std::string folder = slash == 0 ? "/" : d.substr(0, slash);
      gtk_file_chooser_set_current_folder(chooser, folder.c_str());
      if (save && slash + 1 < d.size()) gtk_file_chooser_set_current_name(chooser, d.c_str() + slash + 1);
    } else if (save) {
      gtk_file_chooser_set_current_name(chooser, d.c_str());
    }
  }

  auto* pending = new Pending{std::move(done)};
  g_signal_connect(native, "response", G_CALLBACK(+[](GtkNativeDialog* dialog, gint response, gpointer data) {
                     auto* p = static_cast<Pending*>(data);
                     std::optional<std::string> path;
                     // Any other response leaves the path empty, which the callback treats as a
                     // cancellation; so does an accepted dialog that yields no file name.
                     if (response == GTK_RESPONSE_ACCEPT) {
                       if (gchar* name = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(dialog))) {
                         path = name;
                         g_free(name);
                       }
                     }
                     // The callback is moved out first because deleting the Pending would destroy
                     // it. Dialog and record are released before it runs, so it touches neither.
                     auto done = std::move(p->done);
                     delete p;
                     g_object_unref(dialog);
                     done(std::move(path));
                   }),
                   pending);
  gtk_native_dialog_show(GTK_NATIVE_DIALOG(native));
}

class GtkFileChooser final : public FileChooser {
 public:
  void open(const FileRequest& request, Done done) override {
    run(GTK_FILE_CHOOSER_ACTION_OPEN, request, std::move(done));
  }
  void save(const FileRequest& request, Done done) override {
    run(GTK_FILE_CHOOSER_ACTION_SAVE, request, std::move(done));
  }
};

}  // namespace

std::unique_ptr<FileChooser> make_gtk_file_chooser() { return std::make_unique<GtkFileChooser>(); }

}  // namespace framework::plugins
