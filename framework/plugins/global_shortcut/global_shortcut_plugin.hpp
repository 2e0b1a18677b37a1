#pragma once
// System-wide shortcuts for the page.
//   "global-shortcut:register" {shortcut}: registers the combination (text form of accelerator.hpp) and answers
//     its id (a number). Refused for an invalid text, a combination already registered by the application
//     or held by another program, and when neither an X11 display nor the desktop portal is available.
//   "global-shortcut:unregister_all": releases every combination.
// Presses reach the page as the event "global-shortcut" with the payload
//   {id, shortcut (canonical text), state: "Pressed" | "Released"}:
// one "Pressed" per physical press however long the keys are held, then one "Released".
// A combination without Ctrl, Alt or Super is refused unless its key types nothing (F1 to F24, the keypad,
// media keys: `check_global`), whatever the layer: a grab takes its keys from every application.
// Two layers: our X11 grab in X11 sessions, the desktop portal in Wayland sessions (XDG_SESSION_TYPE=wayland)
// or when no X display can be opened. Through the portal the desktop may bind another trigger than the one
// asked for; the trigger it reports reaches the page as the event "global-shortcut-trigger"
//   {id, shortcut, trigger (the desktop's own description of the keys)}.
// When the desktop offers no global shortcuts at all (a Wayland desktop whose portal lacks them; no X display
// and no portal), every registration is refused with the reason, which also reaches the page as the event
// "global-shortcut-unavailable" {reason} and is logged once.
#include <functional>
#include <map>
#include <memory>
#include <mutex>

#include "framework/plugin.hpp"
#include "plugins/global_shortcut/portal_shortcuts.hpp"
#include "plugins/global_shortcut/x11_hotkeys.hpp"

namespace framework::plugins {

inline constexpr const char* kGlobalShortcutEvent = "global-shortcut";
inline constexpr const char* kGlobalShortcutTriggerEvent = "global-shortcut-trigger";
inline constexpr const char* kGlobalShortcutUnavailableEvent = "global-shortcut-unavailable";

class GlobalShortcutPlugin final : public Plugin {
 public:
  // `portal_bus` null: the session bus.
  explicit GlobalShortcutPlugin(const char* portal_bus = nullptr) : portal_bus_(portal_bus ? portal_bus : "") {}
  ~GlobalShortcutPlugin() override;

  std::string name() const override { return "global-shortcut"; }
  void handle(const std::string& operation, Invoke call, AppHandle app) override;

  // `done` runs on this thread (X11) or on the portal layer's thread.
  void register_async(const std::string& text, AppHandle app, std::function<void(Result<int>)> done);
  // Waits for the answer: for tests, never on the main thread.
  Result<int> register_shortcut(const std::string& text, AppHandle app);
  void unregister_all();

 private:
  void report(AppHandle app, int id, bool pressed);
  // A refusal through the portal: the desktop offering no global shortcuts is told to the page and logged.
  Error refused(AppHandle app, Error error);

  std::string portal_bus_;
  std::mutex mutex_;
  bool chosen_ = false;                // which layer is decided at the first registration
  std::unique_ptr<X11Hotkeys> x11_;
  std::unique_ptr<PortalShortcuts> portal_;
  std::map<int, std::string> texts_;
  std::string unavailable_logged_;  // the last reason logged
};

}  // namespace framework::plugins
