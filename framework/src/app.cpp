/*
 * Works out the application's folders and gives the rest of the program its handle to the shared
 * core. AppHandle holds little itself: it forwards to the options, runtime, window hooks and typed
 * state in AppCore. The hooks are replaceable functions that may be unset; events and exit
 * requests are then dropped, while window operations return an error.
 */
#include "framework/app.hpp"

#include <glib.h>
#include <sys/stat.h>
#include <unistd.h>

namespace framework {

// The identifier becomes one folder name below each base folder, so a separator, "." or ".." is
// refused, as it would point elsewhere. With data folder /d and cache folder /c, "x" gives
// /d/x/webview and /c/x/webview. Only paths are computed; no folder is created.
Result<AppPaths> AppPaths::for_identifier(const std::string& identifier) {
  if (identifier.empty() || identifier.find('/') != std::string::npos || identifier == "." || identifier == "..")
    return fail("invalid application identifier");
  namespace fs = std::filesystem;
  const char* data = g_get_user_data_dir();
  const char* config = g_get_user_config_dir();
  const char* cache = g_get_user_cache_dir();
  const char* state = g_get_user_state_dir();
  if (!data || !*data || !config || !*config || !cache || !*cache || !state || !*state)
    return fail("unable to determine the user's folders");
  AppPaths p;
  p.data = fs::path(data) / identifier;
  p.local_data = p.data;
  p.config = fs::path(config) / identifier;
  p.cache = fs::path(cache) / identifier;
  p.log = fs::path(state) / identifier / "logs";
  p.webview = p.local_data / "webview";
  p.webview_cache = p.cache / "webview";
  const char* run = g_getenv("XDG_RUNTIME_DIR");
  struct stat st {};
  // The session's runtime folder is used only if it is a directory owned by this user. The
  // single-instance lock and socket live under this path, so two starts that resolve it
  // differently would not find each other.
  if (run && *run && ::stat(run, &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == ::getuid())
    p.runtime = fs::path(run) / identifier;
  else
    p.runtime = p.cache / "tmp";
  return p;
}

// The thread count is read from options_, since the parameter has already been moved from;
// options_ must therefore be declared before runtime_.
AppCore::AppCore(Options options)
    : options_(std::move(options)), runtime_(std::make_unique<Runtime>(options_.runtime_threads)) {}

AppCore::~AppCore() { runtime_->stop(); }

void AppHandle::emit(const std::string& event, const Json& payload) const {
  if (core_ && core_->event_sink) core_->event_sink(event, payload);
}

void AppHandle::exit(int code) const {
  if (core_ && core_->exit_requester) core_->exit_requester(code);
}

// Unlike emit and exit, these accessors need a handle that has a core.
Runtime& AppHandle::runtime() const { return core_->runtime(); }
const AppPaths& AppHandle::paths() const { return core_->options().paths; }
const std::string& AppHandle::identifier() const { return core_->options().identifier; }
const std::vector<std::string>& AppHandle::args() const { return core_->options().args; }
const std::string& AppHandle::activation_token() const { return core_->options().activation_token; }

namespace {
// Turns an unset hook into an error; calling an empty std::function would throw.
Status window_op(const std::function<Status(const std::string&)>& op, const std::string& label) {
  if (!op) return fail("window operations are not available");
  return op(label);
}
}  // namespace

bool AppHandle::window_exists(const std::string& label) const {
  return core_ && core_->windows.exists && core_->windows.exists(label);
}
Status AppHandle::show_window(const std::string& label) const { return window_op(core_->windows.show, label); }
Status AppHandle::hide_window(const std::string& label) const { return window_op(core_->windows.hide, label); }
Status AppHandle::hide_window_to_tray(const std::string& label) const {
  return window_op(core_->windows.hide_to_tray, label);
}
Status AppHandle::unminimize_window(const std::string& label) const {
  return window_op(core_->windows.unminimize, label);
}
Status AppHandle::focus_window(const std::string& label, const std::string& activation_token) const {
  if (!core_->windows.focus) return fail("window operations are not available");
  return core_->windows.focus(label, activation_token);
}

bool AppHandle::manage_erased(std::type_index type, std::shared_ptr<void> value) const {
  std::lock_guard lock(core_->state_mutex_);
  // emplace keeps an existing entry: a second value of the same type is not stored and the result
  // is false.
  return core_->state_.emplace(type, std::move(value)).second;
}

std::shared_ptr<void> AppHandle::state_erased(std::type_index type) const {
  if (!core_) return nullptr;
  std::lock_guard lock(core_->state_mutex_);
  auto it = core_->state_.find(type);
  // The shared pointer is copied under the lock, so the value outlives it. The mutex protects the
  // map, not the value's contents.
  return it == core_->state_.end() ? nullptr : it->second;
}

}  // namespace framework
