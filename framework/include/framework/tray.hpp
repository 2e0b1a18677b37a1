#pragma once
// The notification-area icon with its menu (AppIndicator). Without a session bus the icon cannot be shown:
// that is a warning, not a failure.
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "framework/app.hpp"
#include "framework/result.hpp"

namespace framework {

struct MenuItem {
  std::string id;
  std::string text;
  bool enabled = true;
};

struct TrayConfig {
  std::vector<MenuItem> items;
  std::string tooltip;
  // Use the application's default window icon as the image (none when the configuration has no icon).
  bool use_app_icon = false;
  std::function<void(AppHandle, const std::string& item_id)> on_menu;
};

class TrayIcon {
 public:
  virtual ~TrayIcon() = default;
  // Activates a menu item as a click would (used by tests and automation).
  virtual void activate(const std::string& item_id) = 0;
  virtual std::vector<MenuItem> items() const = 0;
};

// Builds the icon; the application keeps it alive until the end.
Result<std::shared_ptr<TrayIcon>> build_tray(AppHandle app, TrayConfig config);

}  // namespace framework
