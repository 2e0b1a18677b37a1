/*
 * Answers WebKit's file request with a native GTK chooser. on_run_file_chooser copies the accepted
 * types, keeps the request alive and hands a callback to show_file_input_chooser, which sets up
 * the filters and returns without waiting. The dialog's response later passes the paths to that
 * callback, which selects them or cancels, then drops the request.
 */
#include "file_input.hpp"

#include <algorithm>
#include <memory>

namespace framework::detail {

namespace {

bool starts_with(const std::string& text, const char* prefix) { return text.rfind(prefix, 0) == 0; }

std::string kinds_name(const std::vector<std::string>& types) {
  auto all = [&](auto&& test) { return std::all_of(types.begin(), types.end(), test); };
  if (all([](const std::string& t) { return starts_with(t, "audio/") || starts_with(t, "video/"); }))
    return "Fichiers audio et vidéo";
  if (all([](const std::string& t) { return starts_with(t, "image/"); })) return "Images";
  return "Fichiers acceptés";
}

}  // namespace

std::vector<FileInputFilter> file_input_filters(const std::vector<std::string>& accepted) {
  std::vector<std::string> types;
  // Entries without a slash, such as .pdf, are dropped because the filters match by MIME type;
  // repeats are dropped too, and the first occurrence keeps its place.
  for (const auto& t : accepted)
    if (!t.empty() && t.find('/') != std::string::npos && std::find(types.begin(), types.end(), t) == types.end())
      types.push_back(t);
  std::vector<FileInputFilter> filters;
  if (!types.empty()) filters.push_back({kinds_name(types), types});
  filters.push_back({"Tous les fichiers", {}});
  return filters;
}

void show_file_input_chooser(GtkWindow* parent, const std::vector<std::string>& accepted, bool multiple,
                             std::function<void(std::vector<std::string>)> done) {
  GtkFileChooserNative* native = gtk_file_chooser_native_new(
      multiple ? "Choisir des fichiers" : "Choisir un fichier", parent, GTK_FILE_CHOOSER_ACTION_OPEN, nullptr, nullptr);
  auto* chooser = GTK_FILE_CHOOSER(native);
  gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(native), TRUE);
  // Limits the choice to local files, so that each pick has a filename to return.
  gtk_file_chooser_set_local_only(chooser, TRUE);
  gtk_file_chooser_set_select_multiple(chooser, multiple);
  GtkFileFilter* first = nullptr;
  for (const auto& f : file_input_filters(accepted)) {
    GtkFileFilter* filter = gtk_file_filter_new();
    gtk_file_filter_set_name(filter, f.name.c_str());
    // A GTK filter without rules matches nothing, so the unrestricted entry needs an explicit
    // pattern.
    if (f.mime_types.empty()) gtk_file_filter_add_pattern(filter, "*");
    for (const auto& type : f.mime_types) gtk_file_filter_add_mime_type(filter, type.c_str());
    gtk_file_chooser_add_filter(chooser, filter);  // takes the floating reference
    if (!first) first = filter;
  }
  if (first) gtk_file_chooser_set_filter(chooser, first);

  using Done = std::function<void(std::vector<std::string>)>;
  g_signal_connect_data(
      native, "response", G_CALLBACK(+[](GtkNativeDialog* dialog, gint response, gpointer data) {
        std::vector<std::string> paths;
        if (response == GTK_RESPONSE_ACCEPT) {
          GSList* names = gtk_file_chooser_get_filenames(GTK_FILE_CHOOSER(dialog));
          // Copies each name before the GLib-allocated list and its strings are freed.
          for (GSList* l = names; l; l = l->next) paths.emplace_back(static_cast<char*>(l->data));
          g_slist_free_full(names, g_free);
        }
        // The callback moves to the stack before the unref, because the heap copy behind data goes
        // away with the dialog's signal closure.
        Done done = std::move(*static_cast<Done*>(data));
        g_object_unref(dialog);  // frees `data` too
        done(std::move(paths));
      }),
      new Done(std::move(done)), +[](gpointer data, GClosure*) { delete static_cast<Done*>(data); },
      GConnectFlags(0));
  // Returns at once; the reference from gtk_file_chooser_native_new keeps the dialog alive until
  // the response handler releases it.
  gtk_native_dialog_show(GTK_NATIVE_DIALOG(native));
}

gboolean on_run_file_chooser(WebKitWebView* view, WebKitFileChooserRequest* request, gpointer) {
  std::vector<std::string> accepted;
  if (const gchar* const* types = webkit_file_chooser_request_get_mime_types(request))
    for (auto t = types; *t; ++t) accepted.emplace_back(*t);
  GtkWidget* top = gtk_widget_get_toplevel(GTK_WIDGET(view));
  // For a view outside any window, gtk_widget_get_toplevel returns a widget that is no toplevel,
  // so the chooser then opens without a parent.
  GtkWindow* parent = gtk_widget_is_toplevel(top) ? GTK_WINDOW(top) : nullptr;
  // The answer comes after this handler has returned, so the request needs its own reference,
  // released at the end of the callback.
  g_object_ref(request);
  show_file_input_chooser(parent, accepted, webkit_file_chooser_request_get_select_multiple(request),
                          [request](std::vector<std::string> paths) {
                            if (paths.empty()) {
                              webkit_file_chooser_request_cancel(request);
                            } else {
                              std::vector<const gchar*> list;
                              for (const auto& p : paths) list.push_back(p.c_str());
                              // WebKit expects a null-terminated array; its pointers borrow from
                              // paths, which outlives the call.
                              list.push_back(nullptr);
                              webkit_file_chooser_request_select_files(request, list.data());
                            }
                            g_object_unref(request);
                          });
  // TRUE marks the request as handled, which keeps WebKit's default chooser from opening.
  return TRUE;
}

}  // namespace framework::detail
