/*
 * Checks shortcut texts from parsing to their two output forms and to the rule for global use.
 * Each test walks a table of rows: the text goes through parse_accelerator, and the parsed value
 * is then passed to accelerator_text, portal_trigger or check_global. Refusals are matched on a
 * part of the error text, so a message may say more than its row does. The rows share no state,
 * and their order does not matter.
 */
#include <gtest/gtest.h>

#include "plugins/global_shortcut/accelerator.hpp"

using framework::plugins::accelerator_text;
using framework::plugins::parse_accelerator;

// Input is read without regard to case or to spaces around the parts, and modifiers come out in
// the fixed order CTRL, SHIFT, ALT, META. Aliases fold into one name: SUPER gives META, KeyQ gives
// Q and 1 gives DIGIT1. Two spellings of one shortcut therefore compare equal as text, as
// "shift+ctrl+a" and "CTRL+SHIFT+A" do.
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
    // Stops the test at a row that does not parse, because the value is dereferenced next.
    ASSERT_TRUE(a) << c.in << ": " << a.error();
    EXPECT_EQ(accelerator_text(*a), c.out) << c.in;
  }
}

// The plus sign is only a separator: "CTRL+" and "CTRL++" both leave an empty part, while "CTRL"
// alone has no key at all. The number ranges end at NUMPAD9 and F24, so NUMPAD10 and F25 count as
// unknown keys.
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

// Modifiers keep the canonical order, but META is written LOGO. Keys take their X keysym names,
// where case matters: K becomes k, ENTER becomes Return and PAGEDOWN becomes Next. So
// "ctrl+alt+shift+meta+backquote" ends as "CTRL+SHIFT+ALT+LOGO+grave".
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

// A global shortcut takes its keys from every application: without Ctrl, Alt or Super only keys that type
// nothing may be grabbed. Shift alone still types ("SHIFT+A" is "A"), so it does not count.
TEST(Accelerator, OnlyKeysThatTypeNothingMayBeGlobalWithoutCtrlAltOrSuper) {
  struct Case {
    const char* in;
    bool allowed;
  };
  // The rows "A", "a" and "KeyA" name the same key, so the decision must not depend on the
  // spelling.
  const Case cases[] = {
      // Alone or with Shift only: keys that type nothing.
      {"F1", true},
      {"F24", true},
      {"SHIFT+F9", true},
      {"NUMPAD0", true},  // the stop shortcut's default
      {"NUMPAD9", true},
      {"SHIFT+NUMPAD5", true},
      {"NUMPADADD", true},
      {"NUMPADENTER", true},
      {"NUMPADDECIMAL", true},
      {"AUDIOVOLUMEMUTE", true},
      {"AUDIOVOLUMEUP", true},
      {"MEDIAPLAYPAUSE", true},
      {"MEDIATRACKPREVIOUS", true},
      {"PRINTSCREEN", true},
      {"SCROLLLOCK", true},
      {"PAUSE", true},
      // Alone or with Shift only: keys that type, edit or move through text.
      {"A", false},
      {"a", false},
      {"KeyA", false},
      {"SHIFT+A", false},
      {"Z", false},
      {"DIGIT1", false},
      {"SHIFT+DIGIT1", false},
      {"SPACE", false},
      {"ENTER", false},
      {"TAB", false},
      {"BACKSPACE", false},
      {"DELETE", false},
      {"ESCAPE", false},
      {"ARROWUP", false},
      {"HOME", false},
      {"PAGEDOWN", false},
      {"INSERT", false},
      {"CONTEXTMENU", false},
      {"BACKQUOTE", false},
      {"MINUS", false},
      {"SLASH", false},
      {"INTLBACKSLASH", false},
      {"SHIFT+SEMICOLON", false},
      // Ctrl, Alt or Super make any key a shortcut.
      {"CTRL+A", true},
      {"ALT+Q", true},
      {"META+SPACE", true},
      {"CTRL+SHIFT+K", true},
      {"SHIFT+ALT+DIGIT1", true},
      {"CTRL+ENTER", true},
      {"ALT+F4", true},
  };
  for (const auto& c : cases) {
    auto a = parse_accelerator(c.in);
    // Refused rows must parse too: the refusal has to come from check_global, not from the parser.
    ASSERT_TRUE(a) << c.in << ": " << a.error();
    auto allowed = framework::plugins::check_global(*a);
    EXPECT_EQ(allowed.ok(), c.allowed) << c.in;
    if (!allowed) {
      // The message carries the canonical text, not the input: for "a" it has to contain "cannot
      // register A: ".
      EXPECT_NE(allowed.error().find("cannot register " + accelerator_text(*a) + ": "), std::string::npos)
          << allowed.error();
      EXPECT_NE(allowed.error().find("Ctrl, Alt or Super"), std::string::npos) << allowed.error();
    }
  }
}
