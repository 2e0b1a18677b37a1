// The setup hook and the window, tray and second-instance handlers.
#include <algorithm>

#include "lib/commands.hpp"
#include "lib/shell.hpp"
#include "lib/state.hpp"

namespace quillbarrow_lib {

namespace {
constexpr const char* kMainWindow = "main";
}

bool has_hidden_flag(const std::vector<std::string>& args) {
  return std::find(args.begin(), args.end(), "--hidden") != args.end();
}

std::vector<framework::MenuItem> tray_menu_items() {
  return {
      {"open", "Ouvrir QuillBarrow", true},
      {"mute", "Couper / rétablir la soundboard", true},
      {"stop", "Arrêter tous les sons", true},
      {"quit", "Quitter", true},
  };
}

framework::Status setup_app(framework::AppHandle app) {
  const auto& data_dir = app.paths().data;
  if (data_dir.empty()) return framework::fail("unable to determine the application data folder");

  auto cache_paths = cache::init_cache(data_dir);
  if (!cache_paths) return std::move(cache_paths).take_error();

  auto engine = audio::AudioEngine::start();
  auto remote = remote::RemoteShared::create();

  auto state = std::make_shared<State>();
  state->audio_engine = std::move(engine);
  state->cache_paths = std::move(cache_paths).value();
  state->remote_shared = std::move(remote);
  state->close_to_tray.store(true, std::memory_order_relaxed);
  (void)app.manage(state);

  framework::TrayConfig tray;
  tray.items = tray_menu_items();
  tray.tooltip = "QuillBarrow";
  tray.use_app_icon = true;
  tray.on_menu = &on_tray_menu_event;
  auto icon = framework::build_tray(app, std::move(tray));
  if (!icon) return std::move(icon).take_error();

  // A hidden start lives in the tray; on a desktop that shows no tray icon the window starts minimised instead
  // (the framework's choice, logged), as closing does: nothing else would lead to it.
  if (has_hidden_flag(app.args()) && app.window_exists(kMainWindow)) (void)app.hide_window_to_tray(kMainWindow);
  return {};
}

void on_window_event(framework::AppHandle app, framework::WindowEvent& event) {
  if (event.kind != framework::WindowEvent::Kind::CloseRequested) return;
  auto state = app.state<State>();
  if (!state || !state->close_to_tray.load(std::memory_order_relaxed)) return;
  event.prevent_default = true;
  // Into the tray; on a desktop that shows no tray icon the window is minimised instead (the framework's
  // choice, logged), so the member can still reach it.
  (void)app.hide_window_to_tray(event.label);
}

void on_tray_menu_event(framework::AppHandle app, const std::string& item_id) {
  if (item_id == "open") {
    if (!app.window_exists(kMainWindow)) return;
    (void)app.show_window(kMainWindow);
    (void)app.focus_window(kMainWindow);
  } else if (item_id == "mute") {
    if (auto state = app.state<State>()) commands::tray_toggle_mute(*state);
  } else if (item_id == "stop") {
    if (auto state = app.state<State>()) commands::tray_stop_all(*state);
  } else if (item_id == "quit") {
    app.exit(0);
  }
}

void on_second_instance(framework::AppHandle app, const std::vector<std::string>&, const std::string&,
                        const std::string& activation_token) {
  if (!app.window_exists(kMainWindow)) return;
  (void)app.show_window(kMainWindow);
  (void)app.unminimize_window(kMainWindow);
  // With the second start's activation token the desktop lets the window come forward.
  (void)app.focus_window(kMainWindow, activation_token);
}

}  // namespace quillbarrow_lib
