// Global shortcuts on the test environment's X server, driven through XTest like a physical keyboard.
#include <gtest/gtest.h>

#include <thread>

#include "plugins/global_shortcut/global_shortcut_plugin.hpp"
#include "test_app.hpp"

// Xlib last: its macros (Status, None, Bool) clash with C++ names.
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

using framework::Json;
using namespace std::chrono_literals;

namespace {

// A second client that plays the keyboard.
struct Keyboard {
  Display* d = XOpenDisplay(nullptr);
  ~Keyboard() {
    if (d) XCloseDisplay(d);
  }
  void key(KeySym sym, bool down) {
    XTestFakeKeyEvent(d, XKeysymToKeycode(d, sym), down ? True : False, CurrentTime);
    XSync(d, False);
  }
  void tap(KeySym sym) {
    key(sym, true);
    key(sym, false);
  }
  // A key held down long enough for the server's auto-repeat (default delay 660 ms, then 25 per second).
  void hold(KeySym sym, std::chrono::milliseconds duration) {
    key(sym, true);
    std::this_thread::sleep_for(duration);
  }
};

struct Events {
  qbtest::TestApp& t;
  std::vector<std::string> states() {
    std::lock_guard l(t.recorded.mutex);
    std::vector<std::string> out;
    for (const auto& [name, payload] : t.recorded.events)
      if (name == framework::plugins::kGlobalShortcutEvent)
        out.push_back(payload["shortcut"].get<std::string>() + ":" + payload["state"].get<std::string>());
    return out;
  }
  // Waits until `n` events arrived (or a generous deadline), then a little more to catch extra ones.
  std::vector<std::string> wait(std::size_t n) {
    auto deadline = std::chrono::steady_clock::now() + 5s;
    while (states().size() < n && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(10ms);
    std::this_thread::sleep_for(150ms);
    return states();
  }
  // For checks that nothing arrives: a short settle time.
  std::vector<std::string> quiet() {
    std::this_thread::sleep_for(300ms);
    return states();
  }
  void clear() {
    std::lock_guard l(t.recorded.mutex);
    t.recorded.events.clear();
  }
};

bool has_display() {
  Display* d = XOpenDisplay(nullptr);
  if (!d) return false;
  XCloseDisplay(d);
  return true;
}

}  // namespace

class GlobalShortcutX11 : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!has_display()) GTEST_SKIP() << "no X display (run inside scripts/test-env)";
  }
  qbtest::TestApp t;
  framework::plugins::GlobalShortcutPlugin plugin;
  Keyboard kb;
  Events events{t};
};

TEST_F(GlobalShortcutX11, AHeldCombinationFiresOncePressedThenReleased) {
  ASSERT_TRUE(plugin.register_shortcut("CTRL+SHIFT+F7", t.app));
  kb.key(XK_Control_L, true);
  kb.key(XK_Shift_L, true);
  kb.hold(XK_F7, 1200ms);
  EXPECT_EQ(events.wait(1), (std::vector<std::string>{"CTRL+SHIFT+F7:Pressed"}));
  kb.key(XK_F7, false);
  kb.key(XK_Shift_L, false);
  kb.key(XK_Control_L, false);
  EXPECT_EQ(events.wait(2), (std::vector<std::string>{"CTRL+SHIFT+F7:Pressed", "CTRL+SHIFT+F7:Released"}));

  // The combination without its modifiers is not ours.
  events.clear();
  kb.tap(XK_F7);
  EXPECT_TRUE(events.quiet().empty());
}

TEST_F(GlobalShortcutX11, LockKeysDoNotStopAShortcut) {
  ASSERT_TRUE(plugin.register_shortcut("NUMPAD0", t.app));
  ASSERT_TRUE(plugin.register_shortcut("ALT+Q", t.app));
  kb.tap(XK_Caps_Lock);
  kb.tap(XK_Num_Lock);
  kb.tap(XK_KP_0);  // with Num Lock on the key reads KP_0, off KP_Insert: same physical key
  kb.key(XK_Alt_L, true);
  kb.tap(XK_q);
  kb.key(XK_Alt_L, false);
  kb.tap(XK_Caps_Lock);
  kb.tap(XK_Num_Lock);
  kb.tap(XK_KP_Insert);
  EXPECT_EQ(events.wait(6), (std::vector<std::string>{"NUMPAD0:Pressed", "NUMPAD0:Released", "ALT+Q:Pressed",
                                                       "ALT+Q:Released", "NUMPAD0:Pressed", "NUMPAD0:Released"}));
}

TEST_F(GlobalShortcutX11, DuplicatesAndForeignGrabsAreRefused) {
  ASSERT_TRUE(plugin.register_shortcut("CTRL+F8", t.app));
  auto again = plugin.register_shortcut("ctrl + f8", t.app);
  ASSERT_FALSE(again);
  EXPECT_NE(again.error().find("already registered"), std::string::npos) << again.error();

  // Another program holds CTRL+F9.
  Display* other = XOpenDisplay(nullptr);
  XGrabKey(other, XKeysymToKeycode(other, XK_F9), ControlMask, DefaultRootWindow(other), False, GrabModeAsync,
           GrabModeAsync);
  XSync(other, False);
  auto taken = plugin.register_shortcut("CTRL+F9", t.app);
  ASSERT_FALSE(taken);
  EXPECT_NE(taken.error().find("another program"), std::string::npos) << taken.error();
  XCloseDisplay(other);
  EXPECT_TRUE(plugin.register_shortcut("CTRL+F9", t.app));  // free again

  EXPECT_FALSE(plugin.register_shortcut("CTRL+NOPE", t.app));
}

TEST_F(GlobalShortcutX11, UnregisterAllStopsEveryShortcutThroughThePluginOperations) {
  auto reply = [&](const std::string& op, Json args) {
    auto r = std::make_shared<qbtest::WaitingResponder>();
    framework::Invoke inv;
    inv.args = std::move(args);
    inv.responder = r;
    plugin.handle(op, std::move(inv), t.app);
    return r->wait();
  };
  auto id = reply("register", {{"shortcut", "SHIFT+F10"}});
  ASSERT_TRUE(id.ok) << id.error();
  EXPECT_TRUE(id.value.is_number_integer());
  EXPECT_FALSE(reply("register", {{"shortcut", "SHIFT+F10"}}).ok);
  EXPECT_FALSE(reply("register", Json::object()).ok);

  kb.key(XK_Shift_L, true);
  kb.tap(XK_F10);
  kb.key(XK_Shift_L, false);
  ASSERT_EQ(events.wait(2).size(), 2u);
  {
    std::lock_guard l(t.recorded.mutex);
    EXPECT_EQ(t.recorded.events[0].second["id"], id.value);
  }

  ASSERT_TRUE(reply("unregister_all", Json::object()).ok);
  events.clear();
  kb.key(XK_Shift_L, true);
  kb.tap(XK_F10);
  kb.key(XK_Shift_L, false);
  EXPECT_TRUE(events.quiet().empty());
  EXPECT_TRUE(reply("register", {{"shortcut", "SHIFT+F10"}}).ok);  // can be registered again
}

TEST_F(GlobalShortcutX11, KeysAreTheirPhysicalPositionWhateverTheLayout) {
  KeyCode us_a = XKeysymToKeycode(kb.d, XK_a);
  if (std::system("setxkbmap -layout fr 2>/dev/null") != 0) GTEST_SKIP() << "setxkbmap cannot switch the layout";
  struct Restore {
    ~Restore() { [[maybe_unused]] int rc = std::system("setxkbmap -layout us 2>/dev/null"); }
  } restore;
  Keyboard fr;  // a client that reads the new map
  ASSERT_EQ(XKeysymToKeycode(fr.d, XK_q), us_a) << "the layout did not change";
  // "A" is the key right of Caps Lock: it reads "q" on a French layout.
  ASSERT_TRUE(plugin.register_shortcut("CTRL+A", t.app));
  fr.key(XK_Control_L, true);
  fr.tap(XK_q);
  fr.key(XK_Control_L, false);
  EXPECT_EQ(events.wait(2), (std::vector<std::string>{"CTRL+A:Pressed", "CTRL+A:Released"}));
  events.clear();
  fr.key(XK_Control_L, true);
  fr.tap(XK_a);  // the French "a" is the physical Q key: not ours
  fr.key(XK_Control_L, false);
  EXPECT_TRUE(events.quiet().empty());
}

TEST(GlobalShortcutNoDisplay, RegistrationIsRefusedWithAClearError) {
  qbtest::TestApp t;
  const char* saved = std::getenv("DISPLAY");
  std::string keep = saved ? saved : "";
  setenv("DISPLAY", ":4242", 1);
  framework::plugins::GlobalShortcutPlugin plugin;
  auto r = plugin.register_shortcut("CTRL+A", t.app);
  if (saved) setenv("DISPLAY", keep.c_str(), 1);
  else unsetenv("DISPLAY");
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().find("X11 display"), std::string::npos) << r.error();
}
