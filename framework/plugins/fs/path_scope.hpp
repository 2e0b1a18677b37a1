#pragma once
// The file plugin's path scope: allowed folders (each folder and everything below it) and denied folders,
// a denial winning over an allowance. Paths are matched after symlinks are resolved; a path that does not
// exist yet is matched through its resolved parent folder. Files the member picked in a dialog get a grant
// for exactly one operation.
#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include "framework/app.hpp"
#include "framework/config.hpp"
#include "framework/result.hpp"

namespace framework::plugins {

// The absolute path `path` names, with "." and ".." applied after symlinks are followed, every symlink
// resolved; when the last component does not exist, its parent folder resolved and the name appended.
// Refuses relative paths, empty paths and names "." / "..".
Result<std::filesystem::path> resolve_path(const std::string& path);

// True when `path` is `folder` or lies below it (both already resolved).
bool path_within(const std::filesystem::path& path, const std::filesystem::path& folder);

class PathScope {
 public:
  PathScope() = default;
  PathScope(std::vector<std::filesystem::path> allow, std::vector<std::filesystem::path> deny)
      : allow_(std::move(allow)), deny_(std::move(deny)) {}

  // Replaces the $APP… placeholders of the configured entries with the application's folders.
  static Result<PathScope> from_config(const Scopes& scopes, const AppPaths& paths);

  bool denied(const std::filesystem::path& resolved) const;
  bool allowed(const std::filesystem::path& resolved) const;  // allowed and not denied

 private:
  std::vector<std::filesystem::path> allow_;
  std::vector<std::filesystem::path> deny_;
};

// One-shot grants for files the member just picked in the open or save dialog.
class PickedFiles {
 public:
  enum class Access { Read, Write };
  void grant(const std::filesystem::path& resolved, Access access);
  // Removes and answers true when a grant for exactly this path and access exists.
  bool consume(const std::filesystem::path& resolved, Access access);

 private:
  std::mutex mutex_;
  std::vector<std::pair<std::filesystem::path, Access>> grants_;
};

}  // namespace framework::plugins
