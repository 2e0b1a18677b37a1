/*
 * Holds key combinations on the X root window and turns the key events that follow into press and
 * release reports. Callers change the grab table from their own threads, while one thread waits in
 * poll, drains the connection and calls the handler. Both sides use the same display connection,
 * so mutex_ covers the connection, the grab table and the held keys. Requests that may fail run
 * through trapped, which turns X's asynchronous errors into a return value.
 */
#include "plugins/global_shortcut/x11_hotkeys.hpp"

#include "plugins/global_shortcut/portal_shortcuts.hpp"

#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <X11/keysym.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cstring>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

namespace framework::plugins {

namespace {

// Xlib's error handler is process-wide. While one of our requests runs we install a handler that records
// errors of our own connection and passes every other connection's errors to the handler it replaced.
std::mutex g_trap_mutex;
Display* g_trap_display = nullptr;
int g_trap_error = 0;
XErrorHandler g_previous_handler = nullptr;

int trap_handler(Display* display, XErrorEvent* event) {
  if (display == g_trap_display) {
    if (!g_trap_error) g_trap_error = event->error_code;
    return 0;
  }
  return g_previous_handler ? g_previous_handler(display, event) : 0;
}

// Runs `fn` with errors of `display` trapped; answers the first error code (0: none). Syncs first and after.
template <class Fn>
int trapped(Display* display, Fn&& fn) {
  std::lock_guard lock(g_trap_mutex);
  // Errors of earlier requests arrive during this sync and still go to the old handler; the sync
  // after fn brings in fn's own errors before the old handler is put back. The mutex is not
  // recursive, so fn must not call trapped itself.
  XSync(display, False);
  g_trap_display = display;
  g_trap_error = 0;
  g_previous_handler = XSetErrorHandler(trap_handler);
  fn();
  XSync(display, False);
  XSetErrorHandler(g_previous_handler);
  g_trap_display = nullptr;
  return g_trap_error;
}

class Layer final : public X11Hotkeys {
 public:
  Layer(Display* display, Handler handler) : display_(display), handler_(std::move(handler)) {
    root_ = DefaultRootWindow(display_);
    wake_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    trapped(display_, [&] {
      Bool supported = False;
      detectable_repeat_ = XkbSetDetectableAutoRepeat(display_, True, &supported) && supported;
      read_modifiers();
    });
    // Started last, since loop reads the modifier bits, the repeat setting and the wake descriptor
    // set above.
    thread_ = std::thread([this] { loop(); });
  }

  // Stops the thread before touching the rest: the flag is set, the wake ends its poll, and only
  // after the join are the grabs released and the display closed. It must not run on the layer's
  // own thread, which cannot join itself.
  ~Layer() override {
    {
      std::lock_guard lock(mutex_);
      stopping_ = true;
    }
    wake();
    thread_.join();
    {
      std::lock_guard lock(mutex_);
      trapped(display_, [&] {
        for (const auto& [key, g] : grabs_) ungrab(g.keycode, g.modifiers);
      });
    }
    XCloseDisplay(display_);
    if (wake_ >= 0) ::close(wake_);
  }

  Result<int> grab(const Accelerator& accelerator) override {
    if (auto allowed = check_global(accelerator); !allowed) return std::move(allowed).take_error();
    std::lock_guard lock(mutex_);
    // Wakes the loop on every way out from here. The syncs below may read key events into Xlib's
    // queue, where poll on the socket no longer sees them; without the wake they would wait for
    // the next traffic.
    struct Woken {
      Layer* l;
      ~Woken() { l->wake(); }
    } woken{this};
    KeyCode keycode = keycode_for(*accelerator.key);
    if (!keycode)
      return fail("cannot register " + accelerator_text(accelerator) + ": the key is not on this keyboard");
    unsigned mods = x_modifiers(accelerator.modifiers);
    if (mods == kUnavailable)
      return fail("cannot register " + accelerator_text(accelerator) + ": a modifier is not on this keyboard");
    auto key = std::make_pair(keycode, mods);
    // X lets one client repeat its own grab without an error, so a duplicate has to be found here.
    // The table is keyed by key code and modifiers, without the lock bits.
    if (grabs_.count(key)) return fail(accelerator_text(accelerator) + " is already registered");
    int error = trapped(display_, [&] {
      for (unsigned lock_state : lock_states())
        XGrabKey(display_, keycode, mods | lock_state, root_, False, GrabModeAsync, GrabModeAsync);
    });
    if (error) {
      // Some lock states may have been grabbed before one failed, so all are released; releasing
      // one that was not granted does nothing.
      trapped(display_, [&] { ungrab(keycode, mods); });
      if (error == BadAccess)
        return fail(accelerator_text(accelerator) + " is already in use by another program");
      return fail("cannot register " + accelerator_text(accelerator) + ": X error " + std::to_string(error));
    }
    // Ids start at 1 and are not reused after ungrab_all, so a report still on its way cannot be
    // taken for a newer grab.
    int id = ++last_id_;
    grabs_[key] = Grab{id, keycode, mods};
    return id;
  }

  void ungrab_all() override {
    std::lock_guard lock(mutex_);
    trapped(display_, [&] {
      for (const auto& [key, g] : grabs_) ungrab(g.keycode, g.modifiers);
    });
    grabs_.clear();
    held_.clear();
    wake();
  }

 private:
  static constexpr unsigned kUnavailable = ~0u;
  struct Grab {
    int id = 0;
    KeyCode keycode = 0;
    unsigned modifiers = 0;
  };

  void wake() {
    std::uint64_t one = 1;
    [[maybe_unused]] auto n = ::write(wake_, &one, sizeof one);
  }

  void ungrab(KeyCode keycode, unsigned mods) {
    for (unsigned lock_state : lock_states()) XUngrabKey(display_, keycode, mods | lock_state, root_);
  }

  // Every combination of the lock modifiers, so that Num Lock or Caps Lock being on changes nothing.
  std::vector<unsigned> lock_states() const {
    // With Num Lock on Mod2 (0x10) and Caps Lock on 0x02, the subsets give 0, 0x02, 0x10 and 0x12,
    // so each combination takes four grabs; a separate Scroll Lock bit makes it eight.
    std::vector<unsigned> locks = {LockMask};
    if (num_lock_) locks.push_back(num_lock_);
    if (scroll_lock_ && scroll_lock_ != num_lock_) locks.push_back(scroll_lock_);
    std::vector<unsigned> out;
    for (unsigned subset = 0; subset < (1u << locks.size()); ++subset) {
      unsigned m = 0;
      for (std::size_t i = 0; i < locks.size(); ++i)
        if (subset & (1u << i)) m |= locks[i];
      out.push_back(m);
    }
    return out;
  }

  unsigned x_modifiers(unsigned mods) const {
    unsigned out = 0;
    if (mods & kCtrl) out |= ControlMask;
    if (mods & kShift) out |= ShiftMask;
    if (mods & kAlt) {
      if (!alt_) return kUnavailable;
      out |= alt_;
    }
    if (mods & kMeta) {
      if (!super_) return kUnavailable;
      out |= super_;
    }
    return out;
  }

  // Which ModN bits carry Alt, Super, Num Lock and Scroll Lock on this keyboard.
  void read_modifiers() {
    XModifierKeymap* map = XGetModifierMapping(display_);
    if (!map) return;
    for (int mod = Mod1MapIndex; mod <= Mod5MapIndex; ++mod) {
      for (int i = 0; i < map->max_keypermod; ++i) {
        // The map holds max_keypermod codes per modifier, row after row, with 0 for unused places.
        // With 4 per modifier, Mod1 (index 3) owns places 12 to 15, and its bit is 1 << 3 = 8.
        KeyCode kc = map->modifiermap[mod * map->max_keypermod + i];
        if (!kc) continue;
        KeySym sym = XkbKeycodeToKeysym(display_, kc, 0, 0);
        unsigned bit = 1u << mod;
        if ((sym == XK_Alt_L || sym == XK_Alt_R) && !alt_) alt_ = bit;
        if ((sym == XK_Super_L || sym == XK_Super_R) && !super_) super_ = bit;
        if (sym == XK_Num_Lock) num_lock_ = bit;
        if (sym == XK_Scroll_Lock) scroll_lock_ = bit;
      }
    }
    XFreeModifiermap(map);
  }

  // The key's code by its position name in the keyboard map, else by its US-layout symbol.
  KeyCode keycode_for(const KeyInfo& key) {
    KeyCode found = 0;
    if (!key.xkb_name.empty()) {
      trapped(display_, [&] {
        XkbDescPtr xkb = XkbGetMap(display_, 0, XkbUseCoreKbd);
        if (!xkb) return;
        if (XkbGetNames(display_, XkbKeyNamesMask, xkb) == Success && xkb->names && xkb->names->keys) {
          for (int kc = xkb->min_key_code; kc <= xkb->max_key_code && !found; ++kc) {
            const char* n = xkb->names->keys[kc].name;
            // A four-letter key name fills its array with no closing null, hence the bounded
            // length.
            std::size_t len = strnlen(n, XkbKeyNameLength);
            if (len == key.xkb_name.size() && std::memcmp(n, key.xkb_name.data(), len) == 0)
              found = static_cast<KeyCode>(kc);
          }
        }
        XkbFreeKeyboard(xkb, 0, True);
      });
    }
    if (!found) trapped(display_, [&] { found = XKeysymToKeycode(display_, key.keysym); });
    return found;
  }

  void loop() {
    int fd = ConnectionNumber(display_);
    for (;;) {
      std::vector<std::pair<int, bool>> reports;
      {
        std::lock_guard lock(mutex_);
        if (stopping_) return;
        while (XPending(display_)) {
          XEvent event;
          XNextEvent(display_, &event);
          dispatch(event, reports);
        }
      }
      // Reported without the lock: a handler may register or unregister.
      for (const auto& [id, pressed] : reports)
        if (handler_) handler_(id, pressed);
      pollfd fds[2] = {{fd, POLLIN, 0}, {wake_, POLLIN, 0}};
      if (::poll(fds, 2, -1) < 0 && errno != EINTR) return;
      if (fds[1].revents & POLLIN) {
        std::uint64_t n;
        [[maybe_unused]] auto r = ::read(wake_, &n, sizeof n);
      }
      if (fds[0].revents & (POLLHUP | POLLERR)) return;
    }
  }

  // Called with the lock held.
  void dispatch(XEvent& event, std::vector<std::pair<int, bool>>& reports) {
    if (event.type != KeyPress && event.type != KeyRelease) return;
    KeyCode keycode = static_cast<KeyCode>(event.xkey.keycode);
    if (event.type == KeyPress) {
      if (held_.count(keycode)) return;  // auto-repeat
      // Lock bits and mouse buttons in the event's state are dropped to match the table. Ctrl with
      // Num Lock on Mod2 arrives as 0x14 and is looked up as 0x04.
      unsigned relevant = ControlMask | ShiftMask | alt_ | super_;
      auto it = grabs_.find({keycode, event.xkey.state & relevant});
      if (it == grabs_.end()) return;
      held_[keycode] = it->second.id;
      reports.emplace_back(it->second.id, true);
      return;
    }
    // The queue is checked first because XPeekEvent blocks on an empty one.
    if (!detectable_repeat_ && XEventsQueued(display_, QueuedAfterReading)) {
      // Without detectable auto-repeat a repeat is a release followed by a press with the same time.
      XEvent next;
      XPeekEvent(display_, &next);
      if (next.type == KeyPress && next.xkey.keycode == event.xkey.keycode && next.xkey.time == event.xkey.time) {
        XNextEvent(display_, &next);
        return;
      }
    }
    // Matched by key code alone: the user may let go of Ctrl before the key, and the release would
    // then carry other modifiers.
    auto held = held_.find(keycode);
    if (held == held_.end()) return;
    int id = held->second;
    held_.erase(held);
    reports.emplace_back(id, false);
  }

  Display* display_;
  Handler handler_;
  Window root_ = 0;
  int wake_ = -1;
  bool detectable_repeat_ = false;
  unsigned alt_ = 0, super_ = 0, num_lock_ = 0, scroll_lock_ = 0;
  std::mutex mutex_;
  bool stopping_ = false;
  std::map<std::pair<KeyCode, unsigned>, Grab> grabs_;
  std::map<KeyCode, int> held_;
  int last_id_ = 0;
  std::thread thread_;
};

}  // namespace

Result<std::unique_ptr<X11Hotkeys>> X11Hotkeys::open(const char* display, Handler handler) {
  Display* d = XOpenDisplay(display);
  if (!d) return fail(kNoX11DisplayMessage);
  return std::unique_ptr<X11Hotkeys>(new Layer(d, std::move(handler)));
}

}  // namespace framework::plugins
