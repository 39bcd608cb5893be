/*
 * Turns one key event into the bytes a program reading from the terminal expects, appended to a
 * caller's string that is never cleared here. The terminal's modes are first copied into an
 * options value; its Kitty flags then choose between two encoders, the older xterm-style one and
 * the Kitty keyboard protocol. Both share the key tables, which map a key to a character, a CSI
 * number or a final byte, and both try their cases in order and return at the first match, so the
 * order of the tests is part of the result. An event that has no encoding appends nothing.
 */
#include "terminal-engine/vt/key_encoder.h"

#include <string>

#include "terminal-engine/vt/terminal.h"
#include "terminal-engine/vt/unicode.h"

namespace vt {
namespace {

// Both ends are included. Every range test here and every table indexed by offset() relies on the
// declaration order of Key, so reordering that enum changes the output.
bool in(Key k, Key first, Key last) {
  return static_cast<uint8_t>(k) >= static_cast<uint8_t>(first) &&
         static_cast<uint8_t>(k) <= static_cast<uint8_t>(last);
}
int offset(Key k, Key first) { return static_cast<int>(k) - static_cast<int>(first); }

// The code point a text key stands for without modifiers.
char32_t base_codepoint(Key k) {
  // Letters and digits are computed from their distance to the first key: Key::c is 2 past Key::a
  // and gives 'c'. The result 0 means that the key has no character of its own.
  if (in(k, Key::a, Key::z)) return U'a' + offset(k, Key::a);
  if (in(k, Key::digit_0, Key::digit_9)) return U'0' + offset(k, Key::digit_0);
  switch (k) {
    case Key::backquote: return U'`';
    case Key::backslash: return U'\\';
    case Key::bracket_left: return U'[';
    case Key::bracket_right: return U']';
    case Key::comma: return U',';
    case Key::minus: return U'-';
    case Key::period: return U'.';
    case Key::quote: return U'\'';
    case Key::semicolon: return U';';
    case Key::slash: return U'/';
    case Key::equal: return U'=';
    case Key::space: return U' ';
    default: return 0;
  }
}

void csi(std::string& out) { out += "\x1b["; }
void num(std::string& out, unsigned v) { out += std::to_string(v); }

// Lock keys are masked out, and the parameter starts at 1, so a result of 1 means no modifiers and
// callers leave the field out.
unsigned legacy_mods(uint8_t mods) {
  return 1 + (mods & (mod::shift | mod::alt | mod::ctrl | mod::super));
}

// Functional keys with a CSI form: the number before the final byte and the final byte.
struct Functional {
  unsigned number;
  char final;
};

// Returns false and leaves `f` unwritten for other keys, so `f` may only be read after a true
// result.
bool functional(Key k, bool kitty, Functional& f) {
  switch (k) {
    case Key::arrow_up: f = {1, 'A'}; return true;
    case Key::arrow_down: f = {1, 'B'}; return true;
    case Key::arrow_right: f = {1, 'C'}; return true;
    case Key::arrow_left: f = {1, 'D'}; return true;
    case Key::home: f = {1, 'H'}; return true;
    case Key::end: f = {1, 'F'}; return true;
    case Key::insert: f = {2, '~'}; return true;
    case Key::delete_: f = {3, '~'}; return true;
    case Key::page_up: f = {5, '~'}; return true;
    case Key::page_down: f = {6, '~'}; return true;
    case Key::f1: f = {1, 'P'}; return true;
    case Key::f2: f = {1, 'Q'}; return true;
    // CSI R would read as a cursor position report: the Kitty protocol sends F3 as 13~.
    case Key::f3: f = kitty ? Functional{13, '~'} : Functional{1, 'R'}; return true;
    case Key::f4: f = {1, 'S'}; return true;
    default: break;
  }
  // The numbers skip 16 and 22, hence a table rather than a sum: F6 is at offset 1 and gives 17,
  // F11 at offset 6 gives 23.
  static constexpr unsigned kF5[] = {15, 17, 18, 19, 20, 21, 23, 24};
  if (in(k, Key::f5, Key::f12)) {
    f = {kF5[offset(k, Key::f5)], '~'};
    return true;
  }
  return false;
}

// Kitty's private-use code points for keys without a character.
unsigned kitty_code(Key k) {
  switch (k) {
    case Key::enter: return 13;
    case Key::tab: return 9;
    case Key::backspace: return 127;
    case Key::escape: return 27;
    case Key::caps_lock: return 57358;
    case Key::scroll_lock: return 57359;
    case Key::num_lock: return 57360;
    case Key::print_screen: return 57361;
    case Key::pause: return 57362;
    case Key::context_menu: return 57363;
    case Key::shift_left: return 57441;
    case Key::control_left: return 57442;
    case Key::alt_left: return 57443;
    case Key::meta_left: return 57444;
    case Key::shift_right: return 57447;
    case Key::control_right: return 57448;
    case Key::alt_right: return 57449;
    case Key::meta_right: return 57450;
    default: break;
  }
  // These codes are consecutive, so F15, at offset 2, gives 57378. The keypad line below works
  // likewise from 57399.
  if (in(k, Key::f13, Key::f25)) return 57376 + offset(k, Key::f13);
  if (in(k, Key::numpad_0, Key::numpad_equal)) return 57399 + offset(k, Key::numpad_0);
  return 0;
}

bool is_modifier_key(Key k) { return in(k, Key::shift_left, Key::context_menu); }

// Legacy control character for Ctrl plus a character, or -1.
int control_char(char32_t c) {
  // Both cases of a letter give the same byte: 'c' and 'C' give 3. Failure is -1 because 0 is a
  // real result, the NUL of Ctrl+Space.
  if (c >= 'a' && c <= 'z') return static_cast<int>(c - 'a' + 1);
  if (c >= 'A' && c <= 'Z') return static_cast<int>(c - 'A' + 1);
  switch (c) {
    case ' ': case '@': case '2': return 0;
    case '[': case '3': return 0x1B;
    case '\\': case '4': return 0x1C;
    case ']': case '5': return 0x1D;
    case '^': case '6': case '~': return 0x1E;
    case '_': case '7': case '-': case '/': return 0x1F;
    case '8': case '?': return 0x7F;
    default: return -1;
  }
}

// Only presses and repeats produce bytes. Functional keys are tried first, then the application
// keypad, then keys with fixed bytes, and character keys last.
void encode_legacy(const KeyEvent& ev, const KeyEncoderOptions& o, std::string& out) {
  if (ev.action == KeyAction::release || is_modifier_key(ev.key)) return;
  const uint8_t mods = ev.mods;
  const bool alt = (mods & mod::alt) && o.alt_esc_prefix && o.option_as_alt;
  const unsigned m = legacy_mods(mods);

  // xterm's function keys past F12 are F1 to F12 with Shift (F13-F24) and Ctrl (F25).
  Key key = ev.key;
  // A separate copy, because the Shift or Ctrl added below stands for the key's number and was not
  // held by the user. F17 is at offset 4 and becomes F5 with Shift.
  uint8_t fmods = mods;
  if (in(key, Key::f13, Key::f24)) {
    key = static_cast<Key>(static_cast<int>(Key::f1) + offset(key, Key::f13));
    fmods |= mod::shift;
  } else if (key == Key::f25) {
    key = Key::f1;
    fmods |= mod::ctrl;
  }
  Functional f;
  if (functional(key, false, f)) {
    unsigned fm = legacy_mods(fmods);
    if (f.final == '~') {
      csi(out);
      num(out, f.number);
      if (fm > 1) {
        out += ';';
        num(out, fm);
      }
    } else if (fm > 1) {
      csi(out);
      out += "1;";
      num(out, fm);
    } else if (o.cursor_keys_application || in(key, Key::f1, Key::f4)) {
      out += "\x1bO";
    } else {
      csi(out);
    }
    out += f.final;
    return;
  }

  // Comes before the switch below so that the keypad's Enter sends ESC O M in application mode;
  // otherwise it would be handled as a plain Enter there. kKeypad holds one letter per key, in
  // enum order from numpad_0 to numpad_equal.
  if (in(ev.key, Key::numpad_0, Key::numpad_equal) && o.keypad_application &&
      !(o.ignore_keypad_with_numlock && (mods & mod::num_lock))) {
    static constexpr char kKeypad[] = "pqrstuvwxynojmkMX";
    out += "\x1bO";
    out += kKeypad[offset(ev.key, Key::numpad_0)];
    return;
  }

  auto modify_other = [&](unsigned code) {
    csi(out);
    out += "27;";
    num(out, m);
    out += ';';
    num(out, code);
    out += '~';
  };
  auto prefixed = [&](std::string_view bytes) {
    if (alt) out += '\x1b';
    out += bytes;
  };

  switch (ev.key) {
    case Key::enter:
    case Key::numpad_enter:
      // Alt alone does not select the escape form for Enter; it goes on to the ESC prefix.
      if (o.modify_other_keys == 2 && (mods & (mod::ctrl | mod::shift))) return modify_other(13);
      return prefixed("\r");
    case Key::tab:
      if (o.modify_other_keys == 2 && (mods & (mod::ctrl | mod::alt))) return modify_other(9);
      if (mods & mod::shift) {
        out += "\x1b[Z";
        return;
      }
      return prefixed("\t");
    case Key::backspace: {
      // The comparison works as an exclusive or: Ctrl swaps whichever byte the mode selects. With
      // the mode off, Backspace sends 0x7F and Ctrl+Backspace 0x08.
      bool bs = o.backarrow_sends_bs != static_cast<bool>(mods & mod::ctrl);
      return prefixed(bs ? "\x08" : "\x7f");
    }
    case Key::escape:
      return prefixed("\x1b");
    default:
      break;
  }

  // The layout's own unshifted character wins over the fixed table, and a single byte of text is
  // the last resort. If all fail, cp stays 0 and only the event's text can be sent.
  char32_t cp = ev.unshifted ? ev.unshifted : base_codepoint(ev.key);
  if (cp == 0 && ev.text.size() == 1) cp = static_cast<unsigned char>(ev.text[0]);
  if (o.modify_other_keys == 2 && cp != 0 && (mods & (mod::ctrl | mod::alt))) {
    // The code is the character the key types with Shift applied, if it types one.
    char32_t code = cp;
    // Ctrl+Shift+A with the text "A" reports 65 rather than the 97 of the unshifted key.
    if ((mods & mod::shift) && ev.text.size() == 1) code = static_cast<unsigned char>(ev.text[0]);
    return modify_other(code);
  }
  if ((mods & mod::ctrl) && cp != 0) {
    int ctl = control_char(cp);
    if (ctl >= 0) {
      // Built with an explicit length because the byte may be NUL, which would end a C string
      // early.
      std::string one(1, static_cast<char>(ctl));
      return prefixed(one);
    }
  }
  // Also reached with Ctrl held when the character has no control byte, such as ';'. The text is
  // then sent as it is.
  if (!ev.text.empty()) return prefixed(ev.text);
  if (cp != 0 && cp < 0x80 && !(mods & mod::ctrl)) {
    std::string one;
    unicode::append_utf8(one, cp);
    return prefixed(one);
  }
}

// Keys that still have an unambiguous plain form leave early; the rest become CSI number ;
// modifiers : event ; text and a final byte, with optional fields dropped when they add nothing.
void encode_kitty(const KeyEvent& ev, const KeyEncoderOptions& o, std::string& out) {
  const uint8_t flags = o.kitty_flags;
  const bool events = flags & kitty_flag::report_events;
  const bool all = flags & kitty_flag::report_all_as_escapes;
  if (ev.action == KeyAction::release && !events) return;
  if (is_modifier_key(ev.key) && !all) return;

  const uint8_t mods = ev.mods;
  const bool ctrl_alt_super = mods & (mod::ctrl | mod::alt | mod::super);
  // Unlike legacy_mods(), this keeps the lock bits. It is unsigned because 1 plus a full byte of
  // modifiers would not fit in uint8_t.
  const unsigned m = 1u + mods;
  const unsigned event = ev.action == KeyAction::press ? 1 : ev.action == KeyAction::repeat ? 2 : 3;

  char32_t text_code = ev.unshifted ? ev.unshifted : base_codepoint(ev.key);
  // The second test keeps Enter, Tab and the keypad out even when the event gives them an
  // unshifted character, so they are reported by their own codes.
  const bool text_key = text_code != 0 && kitty_code(ev.key) == 0;

  // Keys that keep their legacy bytes unless every key is reported as an escape.
  if (!all) {
    if (text_key && !ctrl_alt_super) {
      if (ev.action == KeyAction::release) {
        // A text key's release can only be told through the escape form (below).
      } else {
        if (!ev.text.empty()) {
          out += ev.text;
        } else {
          unicode::append_utf8(out, text_code);
        }
        return;
      }
    }
    if ((ev.key == Key::enter || ev.key == Key::tab || ev.key == Key::backspace) &&
        mods == 0) {
      // Their press sent a plain byte, so the release is dropped rather than sent as an escape.
      if (ev.action == KeyAction::release) return;
      out += ev.key == Key::enter ? "\r" : ev.key == Key::tab ? "\t" : "\x7f";
      return;
    }
  }

  Functional f;
  bool letter_form = functional(ev.key, true, f);
  unsigned code = letter_form ? f.number : (text_key ? text_code : kitty_code(ev.key));
  // A key without any number can still carry text, which is passed on for a press or repeat.
  if (code == 0) {
    if (!ev.text.empty() && ev.action != KeyAction::release) out += ev.text;
    return;
  }
  if (letter_form && f.final != '~' && f.final != 'u') {
    // CSI 1 ; mods X, or CSI X when there is nothing to add.
    csi(out);
    // The event type is a subfield of the modifiers, so a repeat or release writes them even when
    // they are 1: releasing arrow up gives ESC [ 1;1:3 A.
    if (m > 1 || (events && event != 1)) {
      out += "1;";
      num(out, m);
      if (events && event != 1) {
        out += ':';
        num(out, event);
      }
    }
    out += f.final;
    return;
  }
  csi(out);
  num(out, code);
  // The shifted character follows the key's code: Shift+A gives 97:65. It is left out when the
  // text equals the code.
  if ((flags & kitty_flag::report_alternates) && text_key && (mods & mod::shift) &&
      ev.text.size() == 1 && static_cast<unsigned char>(ev.text[0]) != code) {
    out += ':';
    num(out, static_cast<unsigned char>(ev.text[0]));
  }
  bool with_text = all && (flags & kitty_flag::report_text) && !ev.text.empty() &&
                   ev.action != KeyAction::release;
  // Text is the third field, so the modifiers must be written before it even when they are 1: 'a'
  // with its text is ESC [ 97;1;97 u.
  if (m > 1 || (events && event != 1) || with_text) {
    out += ';';
    num(out, m);
    if (events && event != 1) {
      out += ':';
      num(out, event);
    }
  }
  if (with_text) {
    out += ';';
    bool first = true;
    // Code points of the text, separated by ':'.
    for (size_t i = 0; i < ev.text.size();) {
      unsigned char b = static_cast<unsigned char>(ev.text[i]);
      char32_t cp = b;
      // The lead byte gives the sequence length, and the mask below strips its length bits: C3 A9
      // has length 2, and (3 << 6) | 0x29 gives 233. The inner loop also stops at the end of the
      // text, so a sequence cut short is not read past it.
      size_t len = b < 0x80 ? 1 : b < 0xE0 ? 2 : b < 0xF0 ? 3 : 4;
      if (len > 1) {
        cp = b & (0xFF >> (len + 1));
        for (size_t k = 1; k < len && i + k < ev.text.size(); ++k)
          cp = (cp << 6) | (static_cast<unsigned char>(ev.text[i + k]) & 0x3F);
      }
      if (!first) out += ':';
      num(out, cp);
      first = false;
      i += len;
    }
  }
  // `f` holds a value only when functional() matched; every other key ends in 'u'.
  out += letter_form ? f.final : 'u';
}

}  // namespace

// The result is a snapshot, so it must be taken again after a program changes a mode.
// option_as_alt is not set from the terminal and keeps its default until the caller sets it.
KeyEncoderOptions KeyEncoderOptions::from_terminal(const Terminal& t) {
  KeyEncoderOptions o;
  o.cursor_keys_application = t.mode(Mode::cursor_keys);
  o.keypad_application = t.mode(Mode::keypad_keys);
  o.ignore_keypad_with_numlock = t.mode(Mode::ignore_keypad_with_numlock);
  o.alt_esc_prefix = t.mode(Mode::alt_esc_prefix) || t.mode(Mode::alt_sends_escape);
  o.backarrow_sends_bs = t.mode(Mode::backarrow_sends_bs);
  o.modify_other_keys = t.modify_other_keys();
  o.kitty_flags = t.kitty_keyboard_flags();
  return o;
}

// One Kitty flag is enough to switch encoders, and the Kitty one reads no other option, so cursor,
// keypad and modify_other_keys settings have no effect then.
void encode_key(const KeyEvent& event, const KeyEncoderOptions& options, std::string& out) {
  if (options.kitty_flags != 0) {
    encode_kitty(event, options, out);
  } else {
    encode_legacy(event, options, out);
  }
}

}  // namespace vt
