#pragma once
// Opening addresses with the desktop's handler. The page itself calls nothing here: the web view never
// leaves the application's page, and its navigation policy reports each navigation it refused
// (`on_external_navigation`). A click on a link to an "http:", "https:", "mailto:" or "tel:" address that
// targets a new window, or that is made with Ctrl or Shift held, goes to the desktop's handler
// (g_app_info_launch_default_for_uri, no shell). Other schemes never leave, and navigations that no click
// or key press started (a script's own) open nothing.
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "framework/plugin.hpp"

namespace framework::plugins {

// The scheme of `uri` in lower case, or empty when it has none (or holds characters a scheme cannot have).
std::string uri_scheme(std::string_view uri);

class OpenerPlugin final : public Plugin {
 public:
  using Launcher = std::function<Status(const std::string& uri)>;
  // `launcher` replaces the desktop handler (tests); unset: the desktop's default application.
  explicit OpenerPlugin(Launcher launcher = {});

  std::string name() const override { return "opener"; }
  Status init(AppHandle app, const AppConfig& config) override;
  void handle(const std::string& operation, Invoke call, AppHandle app) override;

  // True when `uri` may go to the desktop's handler (allowed scheme, no control characters or spaces).
  bool allowed(std::string_view uri) const;
  // Hands `uri` to the desktop's handler; refused for any other address.
  Status open(const std::string& uri) const;

  // The navigation policy's question: `new_window` for a link targeting another window, `ctrl_or_shift`
  // when the click held Ctrl or Shift. Answers true when the web view must ignore the navigation: it was
  // handed to the desktop, or it asked for a new window with an address that may not leave (refused).
  bool intercept(const std::string& uri, bool new_window, bool ctrl_or_shift) const;

  // The framework's navigation hook (main thread), for a navigation the web view refused.
  void on_external_navigation(const NavigationRequest& request, AppHandle app) override;

 private:
  Launcher launcher_;
  std::vector<std::string> schemes_ = {"http", "https", "mailto", "tel"};
};

}  // namespace framework::plugins
