#pragma once
// Key events to the bytes a program expects: xterm's legacy forms (cursor and keypad application
// modes, Alt as an ESC prefix, modifyOtherKeys 2) and the Kitty keyboard protocol (flags 1, 2, 4,
// 8 and 16, with press, repeat and release).

#include <cstdint>
#include <string>
#include <string_view>

namespace vt {

class Terminal;

enum class Key : uint8_t {
  unidentified,
  // text keys
  a, b, c, d, e, f, g, h, i, j, k, l, m, n, o, p, q, r, s, t, u, v, w, x, y, z,
  digit_0, digit_1, digit_2, digit_3, digit_4, digit_5, digit_6, digit_7, digit_8, digit_9,
  backquote, backslash, bracket_left, bracket_right, comma, minus, period, quote, semicolon,
  slash, equal, space,
  // functional keys
  enter, tab, backspace, escape, insert, delete_, home, end, page_up, page_down,
  arrow_up, arrow_down, arrow_left, arrow_right,
  f1, f2, f3, f4, f5, f6, f7, f8, f9, f10, f11, f12, f13, f14, f15, f16, f17, f18, f19, f20,
  f21, f22, f23, f24, f25,
  numpad_0, numpad_1, numpad_2, numpad_3, numpad_4, numpad_5, numpad_6, numpad_7, numpad_8,
  numpad_9, numpad_decimal, numpad_divide, numpad_multiply, numpad_subtract, numpad_add,
  numpad_enter, numpad_equal,
  // modifier and lock keys
  shift_left, shift_right, control_left, control_right, alt_left, alt_right, meta_left,
  meta_right, caps_lock, num_lock, scroll_lock, print_screen, pause, context_menu,
};

namespace mod {
inline constexpr uint8_t shift = 1;
inline constexpr uint8_t alt = 2;
inline constexpr uint8_t ctrl = 4;
inline constexpr uint8_t super = 8;
inline constexpr uint8_t caps_lock = 64;
inline constexpr uint8_t num_lock = 128;
}  // namespace mod

enum class KeyAction : uint8_t { press, repeat, release };

struct KeyEvent {
  Key key = Key::unidentified;
  uint8_t mods = 0;  // mod:: bits
  KeyAction action = KeyAction::press;
  std::string_view text;     // the text the key types, if any (no control characters)
  char32_t unshifted = 0;    // the key's code point without modifiers ('a' for Shift+A)
};

namespace kitty_flag {
inline constexpr uint8_t disambiguate = 1;
inline constexpr uint8_t report_events = 2;
inline constexpr uint8_t report_alternates = 4;
inline constexpr uint8_t report_all_as_escapes = 8;
inline constexpr uint8_t report_text = 16;
}  // namespace kitty_flag

struct KeyEncoderOptions {
  bool cursor_keys_application = false;  // DECCKM
  bool keypad_application = false;       // DECKPAM / DECNKM
  bool ignore_keypad_with_numlock = true;
  bool alt_esc_prefix = true;         // Alt sends ESC before the key
  bool backarrow_sends_bs = false;    // DECBKM: backspace sends BS instead of DEL
  bool option_as_alt = true;
  uint8_t modify_other_keys = 0;
  uint8_t kitty_flags = 0;

  static KeyEncoderOptions from_terminal(const Terminal& t);
};

// Appends the bytes of the event to `out` (nothing for events the program is not told about).
void encode_key(const KeyEvent& event, const KeyEncoderOptions& options, std::string& out);

}  // namespace vt
