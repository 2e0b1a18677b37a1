#pragma once
// System-wide shortcuts for the page.
//   "global-shortcut:register" {shortcut}: grabs the combination (text form of accelerator.hpp) and answers
//     its id (a number). Refused for an invalid text, a combination already registered by the application
//     or grabbed by another program, and when no X11 display is available.
//   "global-shortcut:unregister_all": releases every combination.
// Presses reach the page as the event "global-shortcut" with the payload
//   {id, shortcut (canonical text), state: "Pressed" | "Released"}:
// one "Pressed" per physical press however long the keys are held, then one "Released".
#include <map>
#include <memory>
#include <mutex>

#include "framework/plugin.hpp"
#include "plugins/global_shortcut/x11_hotkeys.hpp"

namespace framework::plugins {

inline constexpr const char* kGlobalShortcutEvent = "global-shortcut";

class GlobalShortcutPlugin final : public Plugin {
 public:
  GlobalShortcutPlugin() = default;
  ~GlobalShortcutPlugin() override;

  std::string name() const override { return "global-shortcut"; }
  void handle(const std::string& operation, Invoke call, AppHandle app) override;

  Result<int> register_shortcut(const std::string& text, AppHandle app);
  void unregister_all();

 private:
  std::mutex mutex_;
  std::unique_ptr<X11Hotkeys> layer_;  // opened at the first registration
  std::map<int, std::string> texts_;
};

}  // namespace framework::plugins
