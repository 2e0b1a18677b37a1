/*
 * Parses shortcut text such as "Ctrl+Shift+A" into modifier bits and a pointer to a key
 * description, and turns the result back into text. Parsing splits at each plus sign, normalizes
 * the pieces and looks the last one up in a static key table. A separate check decides whether a
 * parsed shortcut may be taken globally. Two writers share one modifier prefix: one uses the
 * table's names, the other X keysym names with LOGO for the Super key.
 */
#include "plugins/global_shortcut/accelerator.hpp"

#define XK_MISCELLANY
#define XK_LATIN1
#include <X11/XF86keysym.h>
#include <X11/Xlib.h>
#include <X11/keysymdef.h>

#include <array>
#include <cctype>
#include <vector>

namespace framework::plugins {

namespace {

// The table is built on first use and not changed afterwards, so pointers to its entries stay
// valid for the life of the process. Each entry holds the name, the key position, the keysym and,
// where given, the flag that check_global() reads as types_nothing.
const std::vector<KeyInfo>& keys() {
  static const std::vector<KeyInfo> table = [] {
    std::vector<KeyInfo> t;
    // Letters by their position on a QWERTY keyboard.
    static const std::array<std::pair<const char*, const char*>, 26> letters = {{
        {"A", "AC01"}, {"B", "AB05"}, {"C", "AB03"}, {"D", "AC03"}, {"E", "AD03"}, {"F", "AC04"}, {"G", "AC05"},
        {"H", "AC06"}, {"I", "AD08"}, {"J", "AC07"}, {"K", "AC08"}, {"L", "AC09"}, {"M", "AB07"}, {"N", "AB06"},
        {"O", "AD09"}, {"P", "AD10"}, {"Q", "AD01"}, {"R", "AD04"}, {"S", "AC02"}, {"T", "AD05"}, {"U", "AD07"},
        {"V", "AB04"}, {"W", "AD02"}, {"X", "AB02"}, {"Y", "AD06"}, {"Z", "AB01"},
    }};
    // Keysyms for a to z are consecutive, so the distance from 'A' selects one: "C" gives XK_a +
    // 2, which is XK_c. The lowercase keysym is stored although the name is uppercase.
    for (const auto& [n, x] : letters) t.push_back({n, x, static_cast<unsigned long>(XK_a + (n[0] - 'A'))});
    static const char* digits[] = {"DIGIT0", "DIGIT1", "DIGIT2", "DIGIT3", "DIGIT4",
                                   "DIGIT5", "DIGIT6", "DIGIT7", "DIGIT8", "DIGIT9"};
    // The order follows the digits, not the keyboard: 0 sits to the right of 9, so it comes first
    // here with AE10. Names and positions are paired by index and must stay aligned.
    static const char* digit_pos[] = {"AE10", "AE01", "AE02", "AE03", "AE04", "AE05", "AE06", "AE07", "AE08", "AE09"};
    for (int i = 0; i < 10; ++i) t.push_back({digits[i], digit_pos[i], static_cast<unsigned long>(XK_0 + i)});
    static const char* pads[] = {"NUMPAD0", "NUMPAD1", "NUMPAD2", "NUMPAD3", "NUMPAD4",
                                 "NUMPAD5", "NUMPAD6", "NUMPAD7", "NUMPAD8", "NUMPAD9"};
    static const char* pad_pos[] = {"KP0", "KP1", "KP2", "KP3", "KP4", "KP5", "KP6", "KP7", "KP8", "KP9"};
    for (int i = 0; i < 10; ++i) t.push_back({pads[i], pad_pos[i], static_cast<unsigned long>(XK_KP_0 + i), true});
    static const char* fkeys[] = {"F1",  "F2",  "F3",  "F4",  "F5",  "F6",  "F7",  "F8",  "F9",  "F10", "F11", "F12",
                                  "F13", "F14", "F15", "F16", "F17", "F18", "F19", "F20", "F21", "F22", "F23", "F24"};
    static const char* fpos[] = {"FK01", "FK02", "FK03", "FK04", "FK05", "FK06", "FK07", "FK08",
                                 "FK09", "FK10", "FK11", "FK12", "FK13", "FK14", "FK15", "FK16",
                                 "FK17", "FK18", "FK19", "FK20", "FK21", "FK22", "FK23", "FK24"};
    // XK_F1 to XK_F24 are consecutive as well, so index 4 gives "F5", "FK05" and XK_F5.
    for (int i = 0; i < 24; ++i) t.push_back({fkeys[i], fpos[i], static_cast<unsigned long>(XK_F1 + i), true});
    // Names must be uppercase and without a plus sign, because the parser uppercases its input and
    // splits at that sign. The media keys at the end have an empty position, so code using
    // positions must expect that.
    const std::vector<KeyInfo> others = {
        {"NUMPADADD", "KPAD", XK_KP_Add, true},
        {"NUMPADSUBTRACT", "KPSU", XK_KP_Subtract, true},
        {"NUMPADMULTIPLY", "KPMU", XK_KP_Multiply, true},
        {"NUMPADDIVIDE", "KPDV", XK_KP_Divide, true},
        {"NUMPADDECIMAL", "KPDL", XK_KP_Decimal, true},
        {"NUMPADENTER", "KPEN", XK_KP_Enter, true},
        {"NUMPADEQUAL", "KPEQ", XK_KP_Equal, true},
        {"SPACE", "SPCE", XK_space},
        {"ENTER", "RTRN", XK_Return},
        {"TAB", "TAB", XK_Tab},
        {"ESCAPE", "ESC", XK_Escape},
        {"BACKSPACE", "BKSP", XK_BackSpace},
        {"DELETE", "DELE", XK_Delete},
        {"INSERT", "INS", XK_Insert},
        {"HOME", "HOME", XK_Home},
        {"END", "END", XK_End},
        {"PAGEUP", "PGUP", XK_Page_Up},
        {"PAGEDOWN", "PGDN", XK_Page_Down},
        {"ARROWUP", "UP", XK_Up},
        {"ARROWDOWN", "DOWN", XK_Down},
        {"ARROWLEFT", "LEFT", XK_Left},
        {"ARROWRIGHT", "RGHT", XK_Right},
        {"BACKQUOTE", "TLDE", XK_grave},
        {"MINUS", "AE11", XK_minus},
        {"EQUAL", "AE12", XK_equal},
        {"BRACKETLEFT", "AD11", XK_bracketleft},
        {"BRACKETRIGHT", "AD12", XK_bracketright},
        {"BACKSLASH", "BKSL", XK_backslash},
        {"SEMICOLON", "AC10", XK_semicolon},
        {"QUOTE", "AC11", XK_apostrophe},
        {"COMMA", "AB08", XK_comma},
        {"PERIOD", "AB09", XK_period},
        {"SLASH", "AB10", XK_slash},
        {"INTLBACKSLASH", "LSGT", XK_less},
        {"PRINTSCREEN", "PRSC", XK_Print, true},
        {"SCROLLLOCK", "SCLK", XK_Scroll_Lock, true},
        {"PAUSE", "PAUS", XK_Pause, true},
        {"CONTEXTMENU", "MENU", XK_Menu},
        {"AUDIOVOLUMEMUTE", "MUTE", XF86XK_AudioMute, true},
        {"AUDIOVOLUMEDOWN", "VOL-", XF86XK_AudioLowerVolume, true},
        {"AUDIOVOLUMEUP", "VOL+", XF86XK_AudioRaiseVolume, true},
        {"MEDIAPLAYPAUSE", "", XF86XK_AudioPlay, true},
        {"MEDIASTOP", "", XF86XK_AudioStop, true},
        {"MEDIATRACKNEXT", "", XF86XK_AudioNext, true},
        {"MEDIATRACKPREVIOUS", "", XF86XK_AudioPrev, true},
    };
    t.insert(t.end(), others.begin(), others.end());
    return t;
  }();
  return table;
}

// Trims and uppercases one piece, so " ctrl " becomes "CTRL". The casts to unsigned char are
// needed because the character functions are undefined for negative values.
std::string upper_trimmed(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  std::string out;
  for (char c : s) out += static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return out;
}

const KeyInfo* find_key(std::string name) {
  // Accept the page's raw codes as well: KeyA, Digit1, and a bare letter or digit.
  if (name.size() == 4 && name.rfind("KEY", 0) == 0 && std::isalpha(static_cast<unsigned char>(name[3])))
    name = name.substr(3);
  // "1" becomes "DIGIT1", the table's name for it; "Digit1" already matches once uppercased. An
  // unknown name gives null.
  if (name.size() == 1 && std::isdigit(static_cast<unsigned char>(name[0]))) name = "DIGIT" + name;
  for (const auto& k : keys())
    if (k.name == name) return &k;
  return nullptr;
}

}  // namespace

// "Ctrl+Shift+KeyA" splits into CTRL, SHIFT and KEYA; the first two set their bits and the third
// finds the entry "A". The last piece must be a key, so a successful result always has a non-null
// key.
Result<Accelerator> parse_accelerator(std::string_view text) {
  Accelerator a;
  std::string whole(text);
  if (upper_trimmed(text).empty()) return fail("invalid shortcut: empty");
  std::size_t start = 0;
  std::vector<std::string> tokens;
  for (;;) {
    auto plus = text.find('+', start);
    // The last piece has no plus sign after it; npos as the length then takes the rest of the
    // text.
    tokens.push_back(upper_trimmed(text.substr(start, plus == std::string_view::npos ? plus : plus - start)));
    if (plus == std::string_view::npos) break;
    start = plus + 1;
  }
  for (std::size_t i = 0; i < tokens.size(); ++i) {
    const std::string& t = tokens[i];
    // Catches "Ctrl++A" and a trailing plus sign, as in "Ctrl+".
    if (t.empty()) return fail("invalid shortcut \"" + whole + "\": empty key name");
    unsigned mod = 0;
    if (t == "CTRL" || t == "CONTROL") mod = kCtrl;
    else if (t == "SHIFT") mod = kShift;
    else if (t == "ALT" || t == "OPTION") mod = kAlt;
    else if (t == "META" || t == "SUPER" || t == "CMD" || t == "COMMAND") mod = kMeta;
    if (mod) {
      if (i + 1 == tokens.size()) return fail("invalid shortcut \"" + whole + "\": no key after the modifiers");
      // Aliases share a bit, so "Ctrl+Control+A" counts as a repeat too.
      if (a.modifiers & mod) return fail("invalid shortcut \"" + whole + "\": modifier " + t + " given twice");
      a.modifiers |= mod;
      continue;
    }
    // A key before the last piece is refused, which covers both "A+B" and "A+Ctrl".
    if (i + 1 != tokens.size()) return fail("invalid shortcut \"" + whole + "\": only one key may follow the modifiers");
    a.key = find_key(t);
    if (!a.key) return fail("invalid shortcut \"" + whole + "\": unknown key " + t);
  }
  return a;
}

Result<void> check_global(const Accelerator& a) {
  // Shift alone does not count, since Shift+A still types a letter: "Shift+A" is refused, while
  // "Ctrl+A" and a plain "F5" pass.
  if ((a.modifiers & (kCtrl | kAlt | kMeta)) || (a.key && a.key->types_nothing)) return {};
  return fail("cannot register " + accelerator_text(a) +
              ": without Ctrl, Alt or Super only a key that types nothing (F1 to F24, the keypad, a media key) "
              "may be a global shortcut, or it would be taken from every application");
}

namespace {

// The modifiers in their usual order, each followed by "+"; `meta` names the Super key.
std::string modifier_prefix(unsigned modifiers, const char* meta) {
  std::string out;
  if (modifiers & kCtrl) out += "CTRL+";
  if (modifiers & kShift) out += "SHIFT+";
  if (modifiers & kAlt) out += "ALT+";
  if (modifiers & kMeta) out += std::string(meta) + "+";
  return out;
}

}  // namespace

std::string accelerator_text(const Accelerator& a) {
  // The fixed modifier order gives equal shortcuts equal text: "shift+ctrl+keya" and
  // "Ctrl+Shift+A" both become "CTRL+SHIFT+A", which parse_accelerator() accepts again.
  std::string out = modifier_prefix(a.modifiers, "META");
  if (a.key) out += a.key->name;
  return out;
}

// The key is written by its keysym name, so Super+A gives "LOGO+a" and Ctrl+Enter gives
// "CTRL+Return".
std::string portal_trigger(const Accelerator& a) {
  std::string out = modifier_prefix(a.modifiers, "LOGO");
  if (a.key) {
    // Xlib's symbol names need no display connection.
    const char* name = XKeysymToString(a.key->keysym);
    // XKeysymToString returns null for a keysym it does not know; the result then holds only the
    // modifiers.
    out += name ? name : "";
  }
  return out;
}

}  // namespace framework::plugins
