/*
 * Turns the page's open and save dialog calls into a native chooser and a one-time file grant. The
 * handler decodes the JSON arguments into a request, gives a save a starting folder when none is
 * named, and moves to the GLib main thread to show the chooser. When a file is picked, its
 * resolved path is granted in the store shared through picked_, and only then is the page
 * answered.
 */
#include "plugins/dialog/dialog_plugin.hpp"

#include <glib.h>

#include "framework/args.hpp"

namespace framework::plugins {

namespace {

Result<FileRequest> decode(const Json& args, const std::string& command) {
  Args a(args, command);
  FileRequest r;
  auto title = a.optional_text("title");
  if (!title) return std::move(title).take_error();
  r.title = title->value_or("");
  auto def = a.optional_text("defaultPath");
  if (!def) return std::move(def).take_error();
  r.default_path = *def;
  auto it = args.find("filters");
  // Missing or null filters are allowed and leave the request without any; a value of another type
  // is refused.
  if (it == args.end() || it->is_null()) return r;
  if (!it->is_array()) return a.invalid("filters", "expected an array of {name, extensions}");
  for (const auto& f : *it) {
    if (!f.is_object() || !f.contains("name") || !f["name"].is_string() || !f.contains("extensions") ||
        !f["extensions"].is_array())
      return a.invalid("filters", "expected an array of {name, extensions}");
    FileFilter filter{f["name"].get<std::string>(), {}};
    for (const auto& e : f["extensions"]) {
      // Checking the extension here rejects the call before a dialog appears, rather than showing
      // one with a filter missing.
      if (!e.is_string() || !extension_pattern(e.get<std::string>()))
        return a.invalid("filters", "invalid extension " + e.dump());
      filter.extensions.push_back(e.get<std::string>());
    }
    r.filters.push_back(std::move(filter));
  }
  return r;
}

// Runs `fn` on the main thread (the GLib default context).
void on_main_thread(std::function<void()> fn) {
  // The callable is boxed on the heap because it may run after this function has returned; the
  // destroy callback frees it once the source is done.
  auto* boxed = new std::function<void()>(std::move(fn));
  g_main_context_invoke_full(
      nullptr, G_PRIORITY_DEFAULT,
      [](gpointer data) -> gboolean {
        (*static_cast<std::function<void()>*>(data))();
        // Removing the source makes the call run once instead of on each loop iteration.
        return G_SOURCE_REMOVE;
      },
      boxed, [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
}

}  // namespace

std::string default_save_folder() {
  const char* downloads = g_get_user_special_dir(G_USER_DIRECTORY_DOWNLOAD);
  if (downloads && *downloads && g_file_test(downloads, G_FILE_TEST_IS_DIR)) return downloads;
  return g_get_home_dir();
}

Result<std::string> extension_pattern(const std::string& extension) {
  if (extension.empty()) return fail("empty extension");
  std::string out = "*.";
  for (char c : extension) {
    // Each letter becomes a two-case set and digits stay as they are, so "7z" gives "*.7[zZ]".
    if (std::isalpha(static_cast<unsigned char>(c))) {
      out += '[';
      out += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      out += static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
      out += ']';
    } else if (std::isdigit(static_cast<unsigned char>(c)) || c == '-' || c == '_') {
      out += c;
    } else {
      return fail("invalid extension: " + extension);
    }
  }
  return out;
}

void DialogPlugin::handle(const std::string& operation, Invoke call, AppHandle) {
  auto responder = call.responder;
  if (operation != "open" && operation != "save") {
    responder->reject("unknown operation dialog:" + operation);
    return;
  }
  auto request = decode(call.args, "dialog:" + operation);
  if (!request) {
    responder->reject(request.error());
    return;
  }
  bool save = operation == "save";
  // A save without a folder would open in the process's working folder: it starts in the member's downloads.
  if (save && (!request->default_path || request->default_path->find('/') == std::string::npos)) {
    std::string folder = default_save_folder();
    if (folder.empty() || folder.back() != '/') folder += '/';
    // With the folder "/home/u/Downloads", "song.mp3" becomes "/home/u/Downloads/song.mp3";
    // without a name the trailing slash remains, which proposes no file name.
    request->default_path = folder + request->default_path.value_or("");
  }
  on_main_thread([chooser = chooser_, picked = picked_, responder, save, request = std::move(*request)] {
    auto done = [picked, responder, save](std::optional<std::string> path) {
      if (!path) {
        responder->resolve(nullptr);
        return;
      }
      auto resolved = resolve_path(*path);
      if (!resolved) {
        responder->reject(resolved.error());
        return;
      }
      // The grant must exist before the answer goes out, since the page may use the path at once.
      picked->grant(*resolved, save ? PickedFiles::Access::Write : PickedFiles::Access::Read);
      responder->resolve(*path);
    };
    if (save) chooser->save(request, done);
    else chooser->open(request, done);
  });
}

}  // namespace framework::plugins
