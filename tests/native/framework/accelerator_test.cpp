#include <gtest/gtest.h>

#include "plugins/global_shortcut/accelerator.hpp"

using framework::plugins::accelerator_text;
using framework::plugins::parse_accelerator;

TEST(Accelerator, TextFormParsesToItsCanonicalForm) {
  struct Case {
    const char* in;
    const char* out;
  };
  const Case cases[] = {
      {"A", "A"},
      {"CTRL+SHIFT+A", "CTRL+SHIFT+A"},
      {"shift+ctrl+a", "CTRL+SHIFT+A"},
      {" ctrl + numpad5 ", "CTRL+NUMPAD5"},
      {"NUMPAD0", "NUMPAD0"},
      {"NUMPADADD", "NUMPADADD"},
      {"ALT+F9", "ALT+F9"},
      {"META+F24", "META+F24"},
      {"SUPER+SPACE", "META+SPACE"},
      {"CONTROL+DIGIT1", "CTRL+DIGIT1"},
      {"CTRL+1", "CTRL+DIGIT1"},
      {"KeyQ", "Q"},
      {"ARROWUP", "ARROWUP"},
      {"ctrl+alt+shift+meta+backquote", "CTRL+SHIFT+ALT+META+BACKQUOTE"},
      {"INTLBACKSLASH", "INTLBACKSLASH"},
  };
  for (const auto& c : cases) {
    auto a = parse_accelerator(c.in);
    ASSERT_TRUE(a) << c.in << ": " << a.error();
    EXPECT_EQ(accelerator_text(*a), c.out) << c.in;
  }
}

TEST(Accelerator, InvalidTextsAreRefusedWithTheReason) {
  struct Case {
    const char* in;
    const char* reason;
  };
  const Case cases[] = {
      {"", "empty"},
      {"CTRL+", "empty key name"},
      {"CTRL", "no key after the modifiers"},
      {"CTRL+CTRL+A", "given twice"},
      {"A+B", "only one key"},
      {"CTRL+HYPER", "unknown key HYPER"},
      {"NUMPAD10", "unknown key"},
      {"F25", "unknown key"},
      {"CTRL++", "empty key name"},
  };
  for (const auto& c : cases) {
    auto a = parse_accelerator(c.in);
    ASSERT_FALSE(a) << c.in;
    EXPECT_NE(a.error().find(c.reason), std::string::npos) << c.in << ": " << a.error();
  }
}

TEST(Accelerator, PortalTriggerIsTheXdgShortcutForm) {
  struct Case {
    const char* in;
    const char* trigger;
  };
  const Case cases[] = {
      {"CTRL+SHIFT+K", "CTRL+SHIFT+k"},
      {"NUMPAD0", "KP_0"},
      {"ctrl+numpad5", "CTRL+KP_5"},
      {"ALT+F9", "ALT+F9"},
      {"META+SPACE", "LOGO+space"},
      {"CTRL+DIGIT1", "CTRL+1"},
      {"ctrl+alt+shift+meta+backquote", "CTRL+SHIFT+ALT+LOGO+grave"},
      {"NUMPADADD", "KP_Add"},
      {"ENTER", "Return"},
      {"ARROWUP", "Up"},
      {"PAGEDOWN", "Next"},
      {"BRACKETLEFT", "bracketleft"},
      {"INTLBACKSLASH", "less"},
      {"AUDIOVOLUMEMUTE", "XF86AudioMute"},
      {"MEDIAPLAYPAUSE", "XF86AudioPlay"},
  };
  for (const auto& c : cases) {
    auto a = parse_accelerator(c.in);
    ASSERT_TRUE(a) << c.in << ": " << a.error();
    EXPECT_EQ(framework::plugins::portal_trigger(*a), c.trigger) << c.in;
  }
}
