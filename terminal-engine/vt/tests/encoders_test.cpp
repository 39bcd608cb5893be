// Key, mouse, focus and paste encoding against xterm's and the Kitty protocol's documented
// sequences.
#include <gtest/gtest.h>

#include "terminal-engine/vt/key_encoder.h"
#include "terminal-engine/vt/mouse_encoder.h"
#include "terminal-engine/vt/tests/support/vt_test.h"

namespace {

using vt::Key;
using vt::KeyAction;
namespace mod = vt::mod;

// Runs the key, mouse, focus and paste encoders on fixed inputs and compares the bytes they append
// to an output string. Keys and mouse events are table driven: a row holds an event, the settings
// it is encoded under and the exact bytes expected, and one loop walks the table. Further tests
// feed mode sequences to a terminal and read encoder options back from it, which ties the settings
// used in the tables to what a program can switch on. The key encoder is a plain function, while
// the mouse encoder is an object that remembers the last reported cell, so its tests depend on
// call order.
struct KeyCase {
  const char* name;
  vt::KeyEvent event;
  vt::KeyEncoderOptions options;
  std::string bytes;
};

// Value-initialised options, so the rows that use this also pin down what the defaults mean: no
// application modes and no Kitty flags.
vt::KeyEncoderOptions legacy() { return {}; }
// Starts from the defaults and lets the row change what it is about. The parameter is a plain
// function pointer, so a lambda passed here must not capture; the generic `auto&` lambdas in the
// table convert because the pointer type fixes their argument.
vt::KeyEncoderOptions with(void (*f)(vt::KeyEncoderOptions&)) {
  vt::KeyEncoderOptions o;
  f(o);
  return o;
}
// The flags are the Kitty protocol's bit set: 1 disambiguates escape codes, 2 reports event types,
// 4 alternate keys, 8 sends all keys as escapes, 16 adds the associated text. So 3 is 1 + 2, 5 is
// 1 + 4 and 24 is 8 + 16.
vt::KeyEncoderOptions kitty(uint8_t flags) {
  vt::KeyEncoderOptions o;
  o.kitty_flags = flags;
  return o;
}

// An event lists key, modifiers, action, the text it would type and the key's unshifted code
// point. In CSI forms the modifier parameter is 1 plus shift 1, alt 2, ctrl 4: ctrl-left gives 5,
// shift-alt-right 4, ctrl-shift-a 6. Kitty event types follow a colon, 2 for repeat and 3 for
// release, and then the modifier field is written even when it is 1, as in `97;1:3u`. Ctrl-space
// expects a NUL byte, built with a length because a literal would end at it.
const std::vector<KeyCase> kKeys = {
    {"letter", {Key::a, 0, KeyAction::press, "a", 'a'}, legacy(), "a"},
    {"shifted letter", {Key::a, mod::shift, KeyAction::press, "A", 'a'}, legacy(), "A"},
    {"ctrl-a", {Key::a, mod::ctrl, KeyAction::press, "", 'a'}, legacy(), "\x01"},
    {"ctrl-space", {Key::space, mod::ctrl, KeyAction::press, "", ' '}, legacy(), std::string(1, '\0')},
    {"ctrl-[", {Key::bracket_left, mod::ctrl, KeyAction::press, "", '['}, legacy(), "\x1b"},
    {"alt-x sends esc prefix", {Key::x, mod::alt, KeyAction::press, "x", 'x'}, legacy(), "\x1bx"},
    {"release writes nothing", {Key::a, 0, KeyAction::release, "a", 'a'}, legacy(), ""},
    {"enter", {Key::enter, 0, KeyAction::press, "", 0}, legacy(), "\r"},
    {"tab", {Key::tab, 0, KeyAction::press, "", 0}, legacy(), "\t"},
    {"shift-tab", {Key::tab, mod::shift, KeyAction::press, "", 0}, legacy(), "\x1b[Z"},
    {"backspace", {Key::backspace, 0, KeyAction::press, "", 0}, legacy(), "\x7f"},
    {"ctrl-backspace", {Key::backspace, mod::ctrl, KeyAction::press, "", 0}, legacy(), "\x08"},
    {"decbkm backspace", {Key::backspace, 0, KeyAction::press, "", 0},
     with([](auto& o) { o.backarrow_sends_bs = true; }), "\x08"},
    {"escape", {Key::escape, 0, KeyAction::press, "", 0}, legacy(), "\x1b"},
    {"up", {Key::arrow_up, 0, KeyAction::press, "", 0}, legacy(), "\x1b[A"},
    {"up in cursor application mode", {Key::arrow_up, 0, KeyAction::press, "", 0},
     with([](auto& o) { o.cursor_keys_application = true; }), "\x1bOA"},
    {"ctrl-left", {Key::arrow_left, mod::ctrl, KeyAction::press, "", 0}, legacy(), "\x1b[1;5D"},
    {"shift-alt-right", {Key::arrow_right, mod::shift | mod::alt, KeyAction::press, "", 0}, legacy(),
     "\x1b[1;4C"},
    {"home end", {Key::end, 0, KeyAction::press, "", 0}, legacy(), "\x1b[F"},
    {"delete", {Key::delete_, 0, KeyAction::press, "", 0}, legacy(), "\x1b[3~"},
    {"shift-page-up", {Key::page_up, mod::shift, KeyAction::press, "", 0}, legacy(), "\x1b[5;2~"},
    {"f1", {Key::f1, 0, KeyAction::press, "", 0}, legacy(), "\x1bOP"},
    {"ctrl-f3", {Key::f3, mod::ctrl, KeyAction::press, "", 0}, legacy(), "\x1b[1;5R"},
    {"f5", {Key::f5, 0, KeyAction::press, "", 0}, legacy(), "\x1b[15~"},
    {"f12", {Key::f12, 0, KeyAction::press, "", 0}, legacy(), "\x1b[24~"},
    {"f13 is shift-f1", {Key::f13, 0, KeyAction::press, "", 0}, legacy(), "\x1b[1;2P"},
    {"f24 is shift-f12", {Key::f24, 0, KeyAction::press, "", 0}, legacy(), "\x1b[24;2~"},
    {"f25 is ctrl-f1", {Key::f25, 0, KeyAction::press, "", 0}, legacy(), "\x1b[1;5P"},
    {"keypad application", {Key::numpad_5, 0, KeyAction::press, "5", '5'},
     with([](auto& o) { o.keypad_application = true; }), "\x1bOu"},
    {"keypad normal", {Key::numpad_5, 0, KeyAction::press, "5", '5'}, legacy(), "5"},
    {"modify other keys ctrl-a", {Key::a, mod::ctrl, KeyAction::press, "", 'a'},
     with([](auto& o) { o.modify_other_keys = 2; }), "\x1b[27;5;97~"},
    {"modify other keys ctrl-shift-a", {Key::a, mod::ctrl | mod::shift, KeyAction::press, "A", 'a'},
     with([](auto& o) { o.modify_other_keys = 2; }), "\x1b[27;6;65~"},
    {"modify other keys ctrl-enter", {Key::enter, mod::ctrl, KeyAction::press, "", 0},
     with([](auto& o) { o.modify_other_keys = 2; }), "\x1b[27;5;13~"},
    {"modify other keys plain letter", {Key::a, 0, KeyAction::press, "a", 'a'},
     with([](auto& o) { o.modify_other_keys = 2; }), "a"},
    {"unidentified key types its text", {Key::unidentified, 0, KeyAction::press, "\xc3\xa9", 0xe9},
     legacy(), "\xc3\xa9"},
    // Kitty keyboard protocol
    {"kitty plain text stays text", {Key::a, 0, KeyAction::press, "a", 'a'}, kitty(1), "a"},
    {"kitty ctrl-a", {Key::a, mod::ctrl, KeyAction::press, "", 'a'}, kitty(1), "\x1b[97;5u"},
    {"kitty escape", {Key::escape, 0, KeyAction::press, "", 0}, kitty(1), "\x1b[27u"},
    {"kitty enter unmodified", {Key::enter, 0, KeyAction::press, "", 0}, kitty(1), "\r"},
    {"kitty shift-enter", {Key::enter, mod::shift, KeyAction::press, "", 0}, kitty(1), "\x1b[13;2u"},
    {"kitty up", {Key::arrow_up, 0, KeyAction::press, "", 0}, kitty(1), "\x1b[A"},
    {"kitty ctrl-up", {Key::arrow_up, mod::ctrl, KeyAction::press, "", 0}, kitty(1), "\x1b[1;5A"},
    {"kitty f3", {Key::f3, 0, KeyAction::press, "", 0}, kitty(1), "\x1b[13~"},
    {"kitty f13", {Key::f13, 0, KeyAction::press, "", 0}, kitty(1), "\x1b[57376u"},
    {"kitty release without event flag", {Key::a, 0, KeyAction::release, "a", 'a'}, kitty(1), ""},
    {"kitty release", {Key::a, 0, KeyAction::release, "a", 'a'}, kitty(3), "\x1b[97;1:3u"},
    {"kitty repeat", {Key::a, mod::ctrl, KeyAction::repeat, "", 'a'}, kitty(3), "\x1b[97;5:2u"},
    {"kitty arrow release", {Key::arrow_left, 0, KeyAction::release, "", 0}, kitty(3), "\x1b[1;1:3D"},
    {"kitty alternate key", {Key::a, mod::shift | mod::ctrl, KeyAction::press, "A", 'a'}, kitty(5),
     "\x1b[97:65;6u"},
    {"kitty all as escapes", {Key::a, 0, KeyAction::press, "a", 'a'}, kitty(8), "\x1b[97u"},
    {"kitty all with text", {Key::a, mod::shift, KeyAction::press, "A", 'a'}, kitty(24),
     "\x1b[97;2;65u"},
    {"kitty enter as escape", {Key::enter, 0, KeyAction::press, "", 0}, kitty(8), "\x1b[13u"},
    {"kitty modifier key", {Key::shift_left, mod::shift, KeyAction::press, "", 0}, kitty(8),
     "\x1b[57441;2u"},
    {"kitty modifier key not reported without flag 8", {Key::shift_left, mod::shift, KeyAction::press, "", 0},
     kitty(1), ""},
};

TEST(KeyEncoder, Table) {
  for (const auto& c : kKeys) {
    // A fresh string for each row, so bytes written for one key cannot show up in the comparison
    // of the next.
    std::string out;
    vt::encode_key(c.event, c.options, out);
    // A non-fatal check: a failing row is reported by name and the rest of the table still runs.
    EXPECT_EQ(out, c.bytes) << c.name;
  }
}

TEST(KeyEncoder, OptionsFollowTheTerminal) {
  vt::Terminal t(vt::testing::options(10, 3));
  // In order: cursor keys to application mode, keypad to application mode, modifyOtherKeys level
  // 2, and a push of Kitty flags 5. They touch four separate settings, so none of them undoes
  // another.
  t.feed("\x1b[?1h\x1b=\x1b[>4;2m\x1b[>5u");
  auto o = vt::KeyEncoderOptions::from_terminal(t);
  EXPECT_TRUE(o.cursor_keys_application);
  EXPECT_TRUE(o.keypad_application);
  EXPECT_EQ(o.modify_other_keys, 2);
  EXPECT_EQ(o.kitty_flags, 5);
  t.feed("\x1b[?1049h");  // the alternate screen has its own kitty flags
  // The options are built again after the switch, since `o` was taken while the primary screen was
  // active. The alternate screen starts at 0 instead of inheriting the 5.
  EXPECT_EQ(vt::KeyEncoderOptions::from_terminal(t).kitty_flags, 0);
}

struct MouseCase {
  const char* name;
  vt::MouseTracking tracking;
  vt::MouseFormat format;
  vt::MouseEvent event;
  // Whether some button is down while the event happens. It matters for motion under button
  // tracking: the same movement gives nothing when this is false and a report when it is true.
  bool held;
  std::string bytes;
};

// Cells are 10×20 pixels; (25, 45) is column 3, row 3 (1-based): '#' in the byte forms.
const std::vector<MouseCase> kMouse = {
    {"x10 press", vt::MouseTracking::x10, vt::MouseFormat::x10,
     {vt::MouseAction::press, vt::MouseButton::left, 0, 25, 45}, false, "\x1b[M ##"},
    {"x10 ignores release", vt::MouseTracking::x10, vt::MouseFormat::x10,
     {vt::MouseAction::release, vt::MouseButton::left, 0, 25, 45}, false, ""},
    {"normal release", vt::MouseTracking::normal, vt::MouseFormat::x10,
     {vt::MouseAction::release, vt::MouseButton::left, 0, 25, 45}, false, "\x1b[M###"},
    {"normal ignores motion", vt::MouseTracking::normal, vt::MouseFormat::sgr,
     {vt::MouseAction::motion, vt::MouseButton::none, 0, 25, 45}, false, ""},
    {"sgr press with ctrl", vt::MouseTracking::normal, vt::MouseFormat::sgr,
     {vt::MouseAction::press, vt::MouseButton::right, mod::ctrl, 25, 45}, false, "\x1b[<18;3;3M"},
    {"sgr release keeps button", vt::MouseTracking::normal, vt::MouseFormat::sgr,
     {vt::MouseAction::release, vt::MouseButton::middle, 0, 25, 45}, false, "\x1b[<1;3;3m"},
    {"wheel up", vt::MouseTracking::normal, vt::MouseFormat::sgr,
     {vt::MouseAction::press, vt::MouseButton::four, 0, 25, 45}, false, "\x1b[<64;3;3M"},
    {"button motion needs a held button", vt::MouseTracking::button, vt::MouseFormat::sgr,
     {vt::MouseAction::motion, vt::MouseButton::none, 0, 25, 45}, false, ""},
    {"button motion while held", vt::MouseTracking::button, vt::MouseFormat::sgr,
     {vt::MouseAction::motion, vt::MouseButton::left, 0, 25, 45}, true, "\x1b[<32;3;3M"},
    {"any motion", vt::MouseTracking::any, vt::MouseFormat::sgr,
     {vt::MouseAction::motion, vt::MouseButton::none, 0, 25, 45}, false, "\x1b[<35;3;3M"},
    {"urxvt", vt::MouseTracking::normal, vt::MouseFormat::urxvt,
     {vt::MouseAction::press, vt::MouseButton::left, 0, 25, 45}, false, "\x1b[32;3;3M"},
    {"utf8 large column", vt::MouseTracking::normal, vt::MouseFormat::utf8,
     {vt::MouseAction::press, vt::MouseButton::left, 0, 2995, 45}, false, "\x1b[M \xc5\x8c#"},
    {"sgr pixels", vt::MouseTracking::normal, vt::MouseFormat::sgr_pixels,
     {vt::MouseAction::press, vt::MouseButton::left, 0, 25, 45}, false, "\x1b[<0;26;46M"},
};

// The button number carries flags: ctrl adds 16, motion 32, the wheel starts at 64, and 3 stands
// for no button. Right with ctrl is 2 + 16 = 18, and motion with nothing held is 3 + 32 = 35. The
// byte forms add 32 to each value, so left becomes a space and column 3 becomes 35, '#'. For x =
// 2995 the column is 300, and 300 + 32 = 332 is U+014C, the two bytes c5 8c in UTF-8. Pixel
// reports are 1-based too, hence 26;46 for (25, 45).
TEST(MouseEncoder, Table) {
  for (const auto& c : kMouse) {
    vt::MouseEncoderOptions o;
    o.tracking = c.tracking;
    o.format = c.format;
    // 4000 by 2000 pixels with 10 by 20 cells make 400 columns and 100 rows, wide enough for the
    // UTF-8 row at x = 2995 to lie on the grid.
    o.geometry = {4000, 2000, 10, 20};
    o.any_button_pressed = c.held;
    // A new encoder for each row: it remembers the last motion cell, and several rows move over
    // the same cell, so a shared one could swallow a report the next row expects.
    vt::MouseEncoder enc;
    std::string out;
    enc.encode(c.event, o, out);
    EXPECT_EQ(out, c.bytes) << c.name;
  }
}

TEST(MouseEncoder, MotionIsReportedOncePerCellAndResetForgetsIt) {
  vt::MouseEncoderOptions o;
  o.tracking = vt::MouseTracking::any;
  o.format = vt::MouseFormat::sgr;
  o.geometry = {800, 400, 10, 20};
  vt::MouseEncoder enc;
  std::string out;
  vt::MouseEvent move{vt::MouseAction::motion, vt::MouseButton::none, 0, 5, 5};
  enc.encode(move, o, out);
  // x = 8 is still inside the first 10-pixel column, as x = 5 was, so the second call must add
  // nothing although the pointer moved.
  move.x = 8;
  enc.encode(move, o, out);
  EXPECT_EQ(out, "\x1b[<35;1;1M");
  // After the reset the encoder has no last cell, so the unchanged position counts as new and is
  // reported a second time.
  enc.reset();
  enc.encode(move, o, out);
  EXPECT_EQ(out, "\x1b[<35;1;1M\x1b[<35;1;1M");
}

TEST(MouseEncoder, X10CannotCarryFarCells) {
  vt::MouseEncoderOptions o;
  o.tracking = vt::MouseTracking::normal;
  // The screen is 400 columns wide, so the press below is on the grid and an empty result comes
  // from the format, not from a position outside. The format itself is left at its default.
  o.geometry = {4000, 400, 10, 20};
  vt::MouseEncoder enc;
  std::string out;
  // x = 2500 is column 251, and 251 + 32 = 283 does not fit in a byte; the largest column this
  // form can carry is 255 - 32 = 223. The press is left out whole, not sent with a clipped or
  // wrapped coordinate.
  enc.encode({vt::MouseAction::press, vt::MouseButton::left, 0, 2500, 5}, o, out);
  EXPECT_EQ(out, "");
}

TEST(MouseEncoder, OptionsFollowTheTerminal) {
  auto opts = vt::testing::options(80, 24);
  // The cell size has to be set before the terminal is built, because the pixel geometry is
  // derived from it: 80 columns of 9 pixels give the width of 720 checked below.
  opts.size.cell_width = 9;
  opts.size.cell_height = 18;
  vt::Terminal t(opts);
  // Mode 1002 chooses which events are reported and 1006 how they are written; the two are
  // independent.
  t.feed("\x1b[?1002h\x1b[?1006h");
  auto o = vt::MouseEncoderOptions::from_terminal(t);
  EXPECT_EQ(o.tracking, vt::MouseTracking::button);
  EXPECT_EQ(o.format, vt::MouseFormat::sgr);
  EXPECT_EQ(o.geometry.screen_width, 720u);
  t.feed("\x1b[?1003h");
  EXPECT_EQ(vt::MouseEncoderOptions::from_terminal(t).tracking, vt::MouseTracking::any);
  // Switching 1003 off leaves no tracking at all. The earlier 1002 was replaced by 1003, not
  // stacked under it, so it does not come back.
  t.feed("\x1b[?1003l");
  EXPECT_FALSE(t.mouse_tracking());
}

TEST(FocusAndPaste, Encoding) {
  std::string out;
  vt::encode_focus(true, out);
  // Written into the same string without clearing it, which shows that the encoder appends.
  vt::encode_focus(false, out);
  EXPECT_EQ(out, "\x1b[I\x1b[O");
  out.clear();
  // Without bracketed paste a line feed is sent as a carriage return, the byte the Enter key
  // sends.
  vt::encode_paste("a\nb", false, out);
  EXPECT_EQ(out, "a\rb");
  out.clear();
  // With brackets the line feeds stay as they are. The escape byte inside the text becomes a
  // space, so the embedded `[201~` is ordinary text and the paste ends at the marker the encoder
  // adds last.
  vt::encode_paste("x\x1b[201~rm -rf\n", true, out);
  EXPECT_EQ(out, "\x1b[200~x [201~rm -rf\n\x1b[201~");
}

}  // namespace
