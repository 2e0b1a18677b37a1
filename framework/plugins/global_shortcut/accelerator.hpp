#pragma once
// The text form of a shortcut: modifiers first (CTRL, SHIFT, ALT, META) then one key named after its
// physical key, joined by "+": CTRL+SHIFT+A, NUMPAD0, ALT+F9, CTRL+DIGIT1, SPACE, ARROWUP, BACKQUOTE.
// Key names are the page's key codes upper-cased, letters without "KEY" (A) and digits of the main block as
// DIGIT1. Parsing ignores case and blanks around "+"; CONTROL, OPTION, SUPER, CMD and COMMAND are accepted
// as the modifiers they name.
#include <cstdint>
#include <string>
#include <string_view>

#include "framework/result.hpp"

namespace framework::plugins {

enum Modifier : unsigned {
  kCtrl = 1u << 0,
  kShift = 1u << 1,
  kAlt = 1u << 2,
  kMeta = 1u << 3,  // the Super ("Windows") key
};

// A physical key: its XKB key name (layout-independent position, "AC01" for the key A of a QWERTY
// layout) and the US-layout key symbol used when the keyboard map has no such name.
struct KeyInfo {
  std::string_view name;      // canonical text name: "A", "NUMPAD0"
  std::string_view xkb_name;  // empty when the key has no standard position name
  unsigned long keysym;
  bool types_nothing = false;  // a function, keypad or media key: may be a global shortcut on its own
};

struct Accelerator {
  unsigned modifiers = 0;
  const KeyInfo* key = nullptr;
  bool operator==(const Accelerator& o) const { return modifiers == o.modifiers && key == o.key; }
};

Result<Accelerator> parse_accelerator(std::string_view text);
// Whether the combination may be grabbed for the whole desktop. A grab takes its keys from every application,
// so a combination without Ctrl, Alt or Super is accepted only for a key that types nothing: F1 to F24, the
// keypad, the media and volume keys, Print Screen, Scroll Lock and Pause. Shift does not count as a modifier
// here (Shift+A still types "A"). The refusal names the combination and the rule.
Result<void> check_global(const Accelerator& accelerator);
// The canonical text ("CTRL+SHIFT+A").
std::string accelerator_text(const Accelerator& accelerator);
// The trigger form of the desktop portal's global shortcuts (the XDG shortcuts form): modifiers CTRL, SHIFT,
// ALT and LOGO, then the key's symbol name on a US layout: "CTRL+SHIFT+a", "KP_0", "LOGO+space", "XF86AudioMute".
std::string portal_trigger(const Accelerator& accelerator);

}  // namespace framework::plugins
