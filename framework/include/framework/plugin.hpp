#pragma once
// A plugin adds operations that the page calls as "<plugin>:<operation>", after the window's permission
// check has passed, and may inject a page-side script at document start.
#include <string>

#include "framework/app.hpp"
#include "framework/config.hpp"
#include "framework/invoke.hpp"
#include "framework/result.hpp"

namespace framework {

// A navigation away from the application's page, which the web view refused.
struct NavigationRequest {
  std::string uri;
  bool new_window = false;    // a link targeting a new window, or window.open
  bool user_gesture = false;  // started by a click or a key press
  bool ctrl = false;          // Ctrl was held
  bool shift = false;         // Shift was held
};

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
  // Called on the main thread after the web view refused to leave the application's page (a link, a script
  // navigation or a new window).
  virtual void on_external_navigation(const NavigationRequest& request, AppHandle app) {
    (void)request; (void)app;
  }
};

}  // namespace framework
