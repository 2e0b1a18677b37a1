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

// Whether another client may grab the key alone (nobody holds it): an X error means someone does.
bool free_to_grab(KeySym sym) {
  Display* other = XOpenDisplay(nullptr);
  static int error;
  error = 0;
  XSync(other, False);
  auto previous = XSetErrorHandler([](Display*, XErrorEvent* e) {
    error = e->error_code;
    return 0;
  });
  XGrabKey(other, XKeysymToKeycode(other, sym), 0, DefaultRootWindow(other), False, GrabModeAsync, GrabModeAsync);
  XSync(other, False);
  XSetErrorHandler(previous);
  XCloseDisplay(other);
  return error == 0;
}

TEST_F(GlobalShortcutX11, KeysThatTypeAreNotTakenFromOtherProgramsWithoutCtrlAltOrSuper) {
  for (const char* text : {"A", "shift + a", "SPACE", "DIGIT1"}) {
    auto r = plugin.register_shortcut(text, t.app);
    ASSERT_FALSE(r) << text;
    EXPECT_NE(r.error().find("without Ctrl, Alt or Super"), std::string::npos) << r.error();
  }
  EXPECT_TRUE(plugin.register_shortcut("NUMPAD0", t.app));
  EXPECT_TRUE(plugin.register_shortcut("F13", t.app));
  EXPECT_TRUE(plugin.register_shortcut("CTRL+A", t.app));
  // The letter still reaches whoever has the focus: nobody grabbed it, and pressing it reports nothing.
  EXPECT_TRUE(free_to_grab(XK_a));
  EXPECT_TRUE(free_to_grab(XK_space));
  kb.tap(XK_a);
  kb.key(XK_Shift_L, true);
  kb.tap(XK_a);
  kb.key(XK_Shift_L, false);
  kb.tap(XK_KP_Insert);
  EXPECT_EQ(events.wait(2), (std::vector<std::string>{"NUMPAD0:Pressed", "NUMPAD0:Released"}));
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

// Without an X display the portal stands in; a desktop that offers neither refuses every registration with its
// reason, tells the page once per refusal and keeps combinations that no desktop may grab refused for themselves.
TEST(GlobalShortcutNoDisplay, RegistrationIsRefusedWithTheReasonTheDesktopOffersNone) {
  struct Case {
    const char* session_type;  // null: not set
    const char* bus;           // null: the session bus
    const char* shortcut;
    const char* reason;
    bool unavailable;  // the page is told that the desktop offers no global shortcuts
  };
  const Case cases[] = {
      {nullptr, nullptr, "CTRL+A", "global shortcuts need an X11 display and none could be opened", true},
      {"x11", "unix:path=/nonexistent/qb-bus", "CTRL+A", "global shortcuts need an X11 display and none could be opened",
       true},
      {"wayland", "unix:path=/nonexistent/qb-bus", "CTRL+A",
       "global shortcuts are not available: there is no session bus to reach the desktop portal", true},
      {"wayland", "unix:path=/nonexistent/qb-bus", "A", "cannot register A: without Ctrl, Alt or Super", false},
  };
  const char* saved_display = std::getenv("DISPLAY");
  const char* saved_type = std::getenv("XDG_SESSION_TYPE");
  std::string keep_display = saved_display ? saved_display : "", keep_type = saved_type ? saved_type : "";
  for (const auto& c : cases) {
    qbtest::TestApp t;
    setenv("DISPLAY", ":4242", 1);
    if (c.session_type) setenv("XDG_SESSION_TYPE", c.session_type, 1);
    else unsetenv("XDG_SESSION_TYPE");
    framework::plugins::GlobalShortcutPlugin plugin(c.bus);
    auto r = plugin.register_shortcut(c.shortcut, t.app);
    auto second = plugin.register_shortcut(c.shortcut, t.app);
    if (saved_display) setenv("DISPLAY", keep_display.c_str(), 1);
    else unsetenv("DISPLAY");
    if (saved_type) setenv("XDG_SESSION_TYPE", keep_type.c_str(), 1);
    else unsetenv("XDG_SESSION_TYPE");
    ASSERT_FALSE(r) << c.shortcut;
    EXPECT_EQ(r.error().rfind(c.reason, 0), 0u) << r.error();
    ASSERT_FALSE(second);
    EXPECT_EQ(second.error(), r.error());
    std::vector<framework::Json> told;
    {
      std::lock_guard l(t.recorded.mutex);
      for (const auto& [name, payload] : t.recorded.events)
        if (name == framework::plugins::kGlobalShortcutUnavailableEvent) told.push_back(payload);
    }
    if (c.unavailable)
      EXPECT_EQ(told, (std::vector<framework::Json>(2, Json{{"reason", r.error()}})));
    else
      EXPECT_TRUE(told.empty());
  }
}
