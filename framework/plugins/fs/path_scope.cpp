/*
 * Decides which files the page may touch. Configured entries are expanded once into allowed and
 * denied folders, while each requested path is resolved through its symlinks before being compared
 * with them component by component. Scope folders are resolved again at every check. Grants for
 * picked files are kept apart from the scope, behind a mutex, and match on the exact resolved path
 * and access.
 */
#include "plugins/fs/path_scope.hpp"

#include <climits>
#include <cstdlib>
#include <cstring>

namespace framework::plugins {

namespace fs = std::filesystem;

namespace {

Result<fs::path> real(const std::string& path) {
  char buffer[PATH_MAX];
  if (!::realpath(path.c_str(), buffer)) return fail(std::strerror(errno));
  return fs::path(buffer);
}

// The placeholder an entry starts with, replaced by its folder.
Result<fs::path> expand(const std::string& entry, const AppPaths& paths) {
  static const std::pair<const char*, fs::path AppPaths::*> table[] = {
      {"$APPCONFIG", &AppPaths::config}, {"$APPDATA", &AppPaths::data},   {"$APPLOCALDATA", &AppPaths::local_data},
      {"$APPCACHE", &AppPaths::cache},   {"$APPLOG", &AppPaths::log},     {"$APPWEBVIEW", &AppPaths::webview},
      {"$APPRUNTIME", &AppPaths::runtime}, {"$APPWEBVIEWCACHE", &AppPaths::webview_cache},
  };
  // An empty entry also lands here and is refused as not absolute.
  if (entry.empty() || entry[0] != '$') {
    if (!fs::path(entry).is_absolute()) return fail("file scope entry is not absolute: " + entry);
    return fs::path(entry).lexically_normal();
  }
  auto slash = entry.find('/');
  // The whole first component is compared, so "$APPDATA/models" matches "$APPDATA" while
  // "$APPDATAX" matches nothing. Without a slash the name is the entire entry.
  std::string name = entry.substr(0, slash);
  for (const auto& [placeholder, member] : table) {
    if (name != placeholder) continue;
    fs::path base = paths.*member;
    if (base.empty()) return fail("file scope entry names an unknown folder: " + entry);
    if (slash == std::string::npos) return base.lexically_normal();
    return (base / entry.substr(slash + 1)).lexically_normal();
  }
  return fail("file scope entry has an unknown placeholder: " + entry);
}

// A scope folder, resolved as far as it exists (folders may be created after start).
fs::path resolved_folder(const fs::path& folder) {
  // On an error the folder is compared as configured instead of being dropped from the check.
  std::error_code ec;
  fs::path p = fs::weakly_canonical(folder, ec);
  return ec ? folder : p;
}

}  // namespace

Result<fs::path> resolve_path(const std::string& input) {
  if (input.empty()) return fail("invalid path: empty");
  if (input.find('\0') != std::string::npos) return fail("invalid path: contains a NUL character");
  if (input[0] != '/') return fail("invalid path: not absolute: " + input);
  std::string path = input;
  while (path.size() > 1 && path.back() == '/') path.pop_back();

  auto full = real(path);
  if (full) return full;
  // Only a missing file may go on to the parent lookup; errors such as a refused permission or a
  // symlink loop end here.
  if (errno != ENOENT) return fail("cannot resolve " + input + ": " + full.error());

  // The file does not exist (yet): resolve its folder and keep the name.
  auto slash = path.rfind('/');
  std::string name = path.substr(slash + 1);
  // Appending ".." to a resolved folder would give a path that is no longer resolved.
  if (name.empty() || name == "." || name == "..") return fail("invalid path: " + input);
  // For "/new.txt" the slash is at 0, so the parent is "/". A missing parent fails as well: only
  // the last component may be absent.
  auto parent = real(slash == 0 ? "/" : path.substr(0, slash));
  if (!parent) return fail("cannot resolve " + input + ": " + parent.error());
  return *parent / name;
}

bool path_within(const fs::path& path, const fs::path& folder) {
  auto p = path.begin();
  // Comparing components rather than text keeps "/data/ab" out of "/data/a".
  for (auto f = folder.begin(); f != folder.end(); ++f, ++p) {
    // "/data/" ends in an empty component; stopping there lets "/data" itself match.
    if (f->empty() && std::next(f) == folder.end()) break;  // trailing separator
    if (p == path.end() || *p != *f) return false;
  }
  return true;
}

Result<PathScope> PathScope::from_config(const Scopes& scopes, const AppPaths& paths) {
  std::vector<fs::path> allow, deny;
  for (const auto& e : scopes.fs_allow) {
    auto p = expand(e, paths);
    // One bad entry fails the whole configuration, so a mistyped denial cannot silently vanish.
    if (!p) return std::move(p).take_error();
    allow.push_back(*p);
  }
  for (const auto& e : scopes.fs_deny) {
    auto p = expand(e, paths);
    if (!p) return std::move(p).take_error();
    deny.push_back(*p);
  }
  return PathScope(std::move(allow), std::move(deny));
}

bool PathScope::denied(const fs::path& resolved) const {
  for (const auto& d : deny_)
    if (path_within(resolved, resolved_folder(d))) return true;
  return false;
}

bool PathScope::allowed(const fs::path& resolved) const {
  // Testing denials first makes them win over any allowance, whatever the order of the entries.
  if (denied(resolved)) return false;
  for (const auto& a : allow_)
    if (path_within(resolved, resolved_folder(a))) return true;
  return false;
}

void PickedFiles::grant(const fs::path& resolved, Access access) {
  std::lock_guard lock(mutex_);
  grants_.emplace_back(resolved, access);
}

bool PickedFiles::consume(const fs::path& resolved, Access access) {
  std::lock_guard lock(mutex_);
  for (auto it = grants_.begin(); it != grants_.end(); ++it) {
    if (it->first == resolved && it->second == access) {
      // Just one grant is removed, so picking the same file twice permits two operations.
      grants_.erase(it);
      return true;
    }
  }
  return false;
}

}  // namespace framework::plugins
