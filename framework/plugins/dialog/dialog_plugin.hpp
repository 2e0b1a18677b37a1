#pragma once
// Dialogs for the page: "dialog:open" {filters?, title?, defaultPath?} lets the member pick one existing file;
// "dialog:save" {defaultPath?, filters?, title?} lets the member choose where to save (the chooser asks
// before replacing a file). Both answer the absolute path, or null when the member cancelled. The picked file
// may then be read (open) or written (save) once through the file plugin, even outside its scope.
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "framework/plugin.hpp"
#include "plugins/fs/path_scope.hpp"

namespace framework::plugins {

struct FileFilter {
  std::string name;
  std::vector<std::string> extensions;  // without the dot: "mp3"
};

struct FileRequest {
  std::string title;                        // empty: the chooser's default
  std::vector<FileFilter> filters;
  // open: a path whose folder is opened; save: the proposed path (a bare name from the page is placed in
  // default_save_folder(); a trailing '/' proposes no name)
  std::optional<std::string> default_path;
};

// The file chooser, replaceable in tests. `done` is called exactly once, on the main thread, with the
// picked absolute path or nothing when cancelled.
class FileChooser {
 public:
  using Done = std::function<void(std::optional<std::string>)>;
  virtual ~FileChooser() = default;
  virtual void open(const FileRequest& request, Done done) = 0;
  virtual void save(const FileRequest& request, Done done) = 0;
};

// The desktop's chooser (GtkFileChooserNative). Must be used on the main thread.
std::unique_ptr<FileChooser> make_gtk_file_chooser();

// Where a save dialog starts when the page names no folder: the user's download folder (XDG) when it exists,
// else the home folder.
std::string default_save_folder();

// "Fichier MP3" with "mp3" → the case-insensitive pattern "*.[mM][pP]3"; refuses extensions holding
// anything but letters, digits, '-' and '_'.
Result<std::string> extension_pattern(const std::string& extension);

class DialogPlugin final : public Plugin {
 public:
  DialogPlugin(std::shared_ptr<PickedFiles> picked, std::unique_ptr<FileChooser> chooser)
      : picked_(std::move(picked)), chooser_(std::shared_ptr<FileChooser>(std::move(chooser))) {}

  std::string name() const override { return "dialog"; }
  void handle(const std::string& operation, Invoke call, AppHandle app) override;

 private:
  std::shared_ptr<PickedFiles> picked_;
  std::shared_ptr<FileChooser> chooser_;
};

}  // namespace framework::plugins
