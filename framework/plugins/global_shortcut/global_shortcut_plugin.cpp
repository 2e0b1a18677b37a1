/*
 * Turns the page's register and unregister requests into grabs on one of two layers, and turns key
 * events from that layer into page events. The first registration whose text parses picks the
 * layer and keeps it. A granted grab stores its canonical text under its id in texts_, and
 * report() and the trigger callback look it up there, dropping ids they no longer find. mutex_
 * guards the layer pointers, texts_ and the logged reason, because portal callbacks arrive on that
 * layer's own thread.
 */
#include "plugins/global_shortcut/global_shortcut_plugin.hpp"

#include <cstdlib>
#include <future>

#include "framework/args.hpp"
#include "framework/log.hpp"

namespace framework::plugins {

namespace {

// An unset XDG_SESSION_TYPE counts as not Wayland, so X11 is tried first.
bool wayland_session() {
  const char* type = std::getenv("XDG_SESSION_TYPE");
  return type && std::string(type) == "wayland";
}

}  // namespace

GlobalShortcutPlugin::~GlobalShortcutPlugin() {
  // The layers are destroyed after the lock is released: the portal layer's destructor joins a
  // thread whose callbacks take mutex_.
  std::unique_ptr<X11Hotkeys> x11;
  std::unique_ptr<PortalShortcuts> portal;
  {
    std::lock_guard lock(mutex_);
    x11 = std::move(x11_);
    portal = std::move(portal_);
  }
}

void GlobalShortcutPlugin::report(AppHandle app, int id, bool pressed) {
  std::string shortcut;
  {
    std::lock_guard l(mutex_);
    auto it = texts_.find(id);
    if (it == texts_.end()) return;  // released by unregister_all meanwhile
    shortcut = it->second;
  }
  app.emit(kGlobalShortcutEvent, Json{{"id", id}, {"shortcut", shortcut}, {"state", pressed ? "Pressed" : "Released"}});
}

Error GlobalShortcutPlugin::refused(AppHandle app, Error error) {
  if (!desktop_offers_none(error.message)) return error;
  // Outside a Wayland session the portal only stood in for a missing X display: that is what to mend.
  if (!wayland_session()) error.message = kNoX11DisplayMessage;
  bool log = false;
  {
    std::lock_guard l(mutex_);
    // The same reason twice in a row is logged once, while the event goes out for each refusal.
    log = unavailable_logged_ != error.message;
    unavailable_logged_ = error.message;
  }
  if (log) framework::log::get("framework::global_shortcut")->warn("{}", error.message);
  app.emit(kGlobalShortcutUnavailableEvent, Json{{"reason", error.message}});
  return error;
}

void GlobalShortcutPlugin::register_async(const std::string& text, AppHandle app,
                                          std::function<void(Result<int>)> done) {
  auto accelerator = parse_accelerator(text);
  if (!accelerator) return done(std::move(accelerator).take_error());
  std::unique_lock lock(mutex_);
  if (!chosen_) {
    // Set before opening anything, so a failed X11 open is not tried again and the portal serves
    // all later registrations.
    chosen_ = true;
    // X11 sessions grab on the X server; Wayland sessions, or no X display, go through the desktop portal.
    if (!wayland_session()) {
      auto layer = X11Hotkeys::open(nullptr, [this, app](int id, bool pressed) { report(app, id, pressed); });
      if (layer) x11_ = std::move(*layer);
    }
    if (!x11_)
      portal_ = PortalShortcuts::open(
          portal_bus_.empty() ? nullptr : portal_bus_.c_str(),
          [this, app](int id, bool pressed) { report(app, id, pressed); },
          [this, app](int id, const std::string& trigger) {
            std::string shortcut;
            {
              std::lock_guard l(mutex_);
              auto it = texts_.find(id);
              if (it == texts_.end()) return;
              shortcut = it->second;
            }
            app.emit(kGlobalShortcutTriggerEvent, Json{{"id", id}, {"shortcut", shortcut}, {"trigger", trigger}});
          });
  }
  std::string canonical = accelerator_text(*accelerator);
  if (x11_) {
    auto id = x11_->grab(*accelerator);
    // Still under the lock, so a press reported from another thread waits and then finds its text.
    if (id) texts_[*id] = canonical;
    lock.unlock();
    return done(std::move(id));
  }
  // Released first because the answer's callback takes mutex_ on the portal layer's thread.
  lock.unlock();
  portal_->grab(*accelerator, [this, app, canonical, done = std::move(done)](Result<int> id) {
    if (!id) return done(refused(app, std::move(id).take_error()));
    {
      std::lock_guard l(mutex_);
      texts_[*id] = canonical;
    }
    done(std::move(id));
  });
}

Result<int> GlobalShortcutPlugin::register_shortcut(const std::string& text, AppHandle app) {
  // Shared because std::function needs a copyable callable and a promise can only be moved.
  auto answer = std::make_shared<std::promise<Result<int>>>();
  auto future = answer->get_future();
  register_async(text, app, [answer](Result<int> id) { answer->set_value(std::move(id)); });
  return future.get();
}

void GlobalShortcutPlugin::unregister_all() {
  std::lock_guard lock(mutex_);
  if (x11_) x11_->ungrab_all();
  if (portal_) portal_->ungrab_all();
  // Events still on their way find no text for their id and are dropped.
  texts_.clear();
}

void GlobalShortcutPlugin::handle(const std::string& operation, Invoke call, AppHandle app) {
  auto responder = call.responder;
  if (operation == "register") {
    Args args(call.args, "global-shortcut:register");
    auto text = args.text("shortcut");
    if (!text) {
      responder->reject(text.error());
      return;
    }
    // Through the portal the answer comes later, from the portal layer's thread.
    register_async(*text, app, [responder](Result<int> id) {
      if (id) responder->resolve(*id);
      else responder->reject(id.error());
    });
  } else if (operation == "unregister_all") {
    unregister_all();
    responder->resolve(nullptr);
  } else {
    responder->reject("unknown operation global-shortcut:" + operation);
  }
}

}  // namespace framework::plugins
