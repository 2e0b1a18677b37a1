#include "plugins/global_shortcut/global_shortcut_plugin.hpp"

#include "framework/args.hpp"

namespace framework::plugins {

GlobalShortcutPlugin::~GlobalShortcutPlugin() {
  std::unique_ptr<X11Hotkeys> layer;
  {
    std::lock_guard lock(mutex_);
    layer = std::move(layer_);
  }
}

Result<int> GlobalShortcutPlugin::register_shortcut(const std::string& text, AppHandle app) {
  auto accelerator = parse_accelerator(text);
  if (!accelerator) return std::move(accelerator).take_error();
  std::lock_guard lock(mutex_);
  if (!layer_) {
    auto layer = X11Hotkeys::open(nullptr, [this, app](int id, bool pressed) {
      std::string shortcut;
      {
        std::lock_guard l(mutex_);
        auto it = texts_.find(id);
        if (it == texts_.end()) return;  // released by unregister_all meanwhile
        shortcut = it->second;
      }
      app.emit(kGlobalShortcutEvent,
               Json{{"id", id}, {"shortcut", shortcut}, {"state", pressed ? "Pressed" : "Released"}});
    });
    if (!layer) return std::move(layer).take_error();
    layer_ = std::move(*layer);
  }
  auto id = layer_->grab(*accelerator);
  if (id) texts_[*id] = accelerator_text(*accelerator);
  return id;
}

void GlobalShortcutPlugin::unregister_all() {
  std::lock_guard lock(mutex_);
  if (layer_) layer_->ungrab_all();
  texts_.clear();
}

void GlobalShortcutPlugin::handle(const std::string& operation, Invoke call, AppHandle app) {
  auto& r = *call.responder;
  if (operation == "register") {
    Args args(call.args, "global-shortcut:register");
    auto text = args.text("shortcut");
    if (!text) {
      r.reject(text.error());
      return;
    }
    auto id = register_shortcut(*text, app);
    if (id) r.resolve(*id);
    else r.reject(id.error());
  } else if (operation == "unregister_all") {
    unregister_all();
    r.resolve(nullptr);
  } else {
    r.reject("unknown operation global-shortcut:" + operation);
  }
}

}  // namespace framework::plugins
