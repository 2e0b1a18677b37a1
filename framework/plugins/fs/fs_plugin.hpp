#pragma once
// File access for the page: "fs:read_file" {path} answers the file's bytes; "fs:write_file" {path} writes the
// call's byte body to the file (written beside it and renamed over it, so a failed write never leaves a
// truncated file). Every path is resolved (symlinks followed) and must lie in the scope, or be the file the
// member has just picked in a dialog for that one operation.
#include <memory>

#include "framework/plugin.hpp"
#include "plugins/fs/path_scope.hpp"

namespace framework::plugins {

class FsPlugin final : public Plugin {
 public:
  explicit FsPlugin(std::shared_ptr<PickedFiles> picked) : picked_(std::move(picked)) {}
  // For tests: a fixed scope instead of the configuration's.
  FsPlugin(std::shared_ptr<PickedFiles> picked, PathScope scope)
      : picked_(std::move(picked)), scope_(std::move(scope)), fixed_scope_(true) {}

  std::string name() const override { return "fs"; }
  Status init(AppHandle app, const AppConfig& config) override;
  void handle(const std::string& operation, Invoke call, AppHandle app) override;

  // The resolved path when `path` may be used for `access`; the refusal text otherwise. Consumes a
  // dialog grant when one is what admits the path.
  Result<std::filesystem::path> admit(const std::string& path, PickedFiles::Access access);

 private:
  std::shared_ptr<PickedFiles> picked_;
  PathScope scope_;
  bool fixed_scope_ = false;
};

// Whole-file helpers, usable without the plugin.
Result<std::vector<unsigned char>> read_whole_file(const std::filesystem::path& path);
// Writes through a temporary file in the same folder, then renames it over `path` (keeping an existing
// file's permissions).
Status replace_file(const std::filesystem::path& path, const unsigned char* data, std::size_t size);

}  // namespace framework::plugins
