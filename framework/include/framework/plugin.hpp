#pragma once
// A plugin adds operations that the page calls as "<plugin>:<operation>", after the window's permission
// check has passed, and may inject a page-side script at document start.
#include <string>

#include "framework/app.hpp"
#include "framework/config.hpp"
#include "framework/invoke.hpp"
#include "framework/result.hpp"

namespace framework {

class Plugin {
 public:
  virtual ~Plugin() = default;
  virtual std::string name() const = 0;
  // Called in registration order while the application is built; an error ends the start.
  virtual Status init(AppHandle app, const AppConfig& config) {
    (void)app; (void)config;
    return {};
  }
  // Handles one granted operation; must answer the call exactly once (now or later, from any thread).
  virtual void handle(const std::string& operation, Invoke call, AppHandle app) = 0;
  // Script run in every page at document start, after the core bridge.
  virtual std::string init_script() const { return {}; }
  // Called on the main thread when the web view refused to leave the application's page for `uri` (a link,
  // a script navigation or a new window); `new_window` tells a request for a new window.
  virtual void on_external_navigation(const std::string& uri, bool new_window, AppHandle app) {
    (void)uri; (void)new_window; (void)app;
  }
};

}  // namespace framework
