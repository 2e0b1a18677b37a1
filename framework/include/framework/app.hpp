#pragma once
// The application handle: what commands, plugins and handlers reach of the running application. It is cheap
// to copy and safe to use from any thread. Window operations and events are carried out on the main thread.
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <typeindex>
#include <unordered_map>

#include "framework/json.hpp"
#include "framework/result.hpp"
#include "framework/runtime.hpp"

namespace framework {

// The application's folders, each named after the identifier.
struct AppPaths {
  std::filesystem::path config;      // $XDG_CONFIG_HOME/<id>
  std::filesystem::path data;        // roaming data: $XDG_DATA_HOME/<id>
  std::filesystem::path local_data;  // local data: the same folder on this platform
  std::filesystem::path cache;       // $XDG_CACHE_HOME/<id>
  std::filesystem::path log;         // $XDG_STATE_HOME/<id>/logs
  std::filesystem::path webview;     // the web view's own data, under local data (denied to the page)
  std::filesystem::path webview_cache;  // the web view's HTTP cache: $XDG_CACHE_HOME/<id>/webview (denied too)
  std::filesystem::path runtime;     // private per-user temporary folder (mode 0700)

  static Result<AppPaths> for_identifier(const std::string& identifier);
};

// What the windowing layer provides; a headless core (tests) leaves the operations unset.
struct WindowOps {
  std::function<bool(const std::string& label)> exists;
  std::function<Status(const std::string& label)> show;
  std::function<Status(const std::string& label)> hide;
  std::function<Status(const std::string& label)> hide_to_tray;
  std::function<Status(const std::string& label)> unminimize;
  std::function<Status(const std::string& label, const std::string& activation_token)> focus;
};

class AppCore;

class AppHandle {
 public:
  AppHandle() = default;
  explicit AppHandle(std::shared_ptr<AppCore> core) : core_(std::move(core)) {}

  // Sends an event with a JSON payload to every page that listens for it. Any thread.
  void emit(const std::string& event, const Json& payload) const;
  // Asks the event loop to end the application with `code`. Any thread.
  void exit(int code) const;

  Runtime& runtime() const;
  const AppPaths& paths() const;
  const std::string& identifier() const;
  const std::vector<std::string>& args() const;
  const std::string& activation_token() const;

  // Window operations by label. Missing windows or a headless core answer an error.
  bool window_exists(const std::string& label) const;
  Status show_window(const std::string& label) const;
  Status hide_window(const std::string& label) const;
  // Hides the window into the notification area. Where the desktop shows no tray icon (no StatusNotifier
  // host on the session bus), the window is minimised instead, so it stays in the task list; the log says why.
  // Called before the window was first shown (a hidden start), the window stays unshown until the answer, and
  // is then shown minimised where there is no tray icon.
  Status hide_window_to_tray(const std::string& label) const;
  Status unminimize_window(const std::string& label) const;
  // Gives the window the focus; `activation_token` is the launcher's token of the start that asks for it
  // (a second start's), which lets the desktop bring the window forward.
  Status focus_window(const std::string& label, const std::string& activation_token = {}) const;

  // Managed state, one value per type. `manage` refuses a second value of the same type.
  template <class T>
  bool manage(std::shared_ptr<T> value) const;
  template <class T>
  std::shared_ptr<T> state() const;

  AppCore* core() const { return core_.get(); }
  explicit operator bool() const { return core_ != nullptr; }

 private:
  bool manage_erased(std::type_index type, std::shared_ptr<void> value) const;
  std::shared_ptr<void> state_erased(std::type_index type) const;
  std::shared_ptr<AppCore> core_;
};

// The shared core behind every handle.
class AppCore {
 public:
  struct Options {
    std::string identifier;
    std::vector<std::string> args;
    // The launcher's activation token of this start (XDG_ACTIVATION_TOKEN, else DESKTOP_STARTUP_ID), read
    // before the toolkit takes it out of the environment; empty when the start had none.
    std::string activation_token;
    AppPaths paths;
    unsigned runtime_threads = 0;  // 0 = between 2 and 4, from the processor count
  };
  explicit AppCore(Options options);
  ~AppCore();

  Runtime& runtime() { return *runtime_; }
  const Options& options() const { return options_; }

  // Installed by the windowing layer (or by tests).
  std::function<void(const std::string& event, const Json& payload)> event_sink;
  std::function<void(int code)> exit_requester;
  WindowOps windows;

 private:
  friend class AppHandle;
  Options options_;
  std::unique_ptr<Runtime> runtime_;
  std::mutex state_mutex_;
  std::unordered_map<std::type_index, std::shared_ptr<void>> state_;
};

template <class T>
bool AppHandle::manage(std::shared_ptr<T> value) const {
  return manage_erased(std::type_index(typeid(T)), std::static_pointer_cast<void>(std::move(value)));
}

template <class T>
std::shared_ptr<T> AppHandle::state() const {
  return std::static_pointer_cast<T>(state_erased(std::type_index(typeid(T))));
}

}  // namespace framework
