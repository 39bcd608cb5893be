/*
 * Follows an input event on its way to the program. key_details resolves key names, validate_input
 * refuses events outside the limits, and encode_input returns the bytes to send, or an empty
 * string when the event just moves the viewport or the program has not asked for it. The emulator
 * remembers the modes set through feed, the held mouse buttons and the scroll position, so the
 * order of calls inside an encoding test matters.
 */
#include <gtest/gtest.h>

#include "terminal-engine/tests/support/engine_test.h"

namespace terminal_engine {
namespace input_test {

using namespace core::terminal;

Emulator make() { return testing::make_emulator(20, 5); }

// Leaving text out is not the same as passing an empty string: without it the name supplies the
// typed text, so "a" types "a", while an empty text types nothing.
KeyInput key(std::string name, std::optional<std::string> text = std::nullopt,
             Modifiers modifiers = {}) {
  KeyInput k;
  k.key = std::move(name);
  k.text = std::move(text);
  k.modifiers = modifiers;
  return k;
}

MouseInput mouse(MouseKind kind, MouseButton button, std::uint16_t col, std::uint16_t row) {
  return MouseInput{kind, button, col, row, {}};
}

// A refused event also gives an empty string, but it fails the expectation first, so a test
// expecting "" still tells a refusal from an event without bytes.
std::string encode(Emulator& e, const InputEvent& event) {
  auto out = e.encode_input(event);
  EXPECT_TRUE(out.ok()) << out.error().message();
  return out.ok() ? *out : std::string();
}

TEST(KeyDetails, Names) {
  // Names match whatever their case, and separators or leading zeros do not matter: "F+12" and
  // "f012" are both f12. A shifted character resolves to the key that carries it, "!" to digit_1
  // with '1' as the unshifted character. Control bytes or empty text leave the key known but
  // nothing typed, and an unknown name passes when text comes with it.
  struct Case {
    std::string name;
    std::optional<std::string> text;
    vt::Key key;
    std::optional<char32_t> unshifted;
    std::optional<std::string> typed;
  } cases[] = {
      {"enter", {}, vt::Key::enter, {}, {}},
      {"ENTER", {}, vt::Key::enter, {}, {}},
      {"return", {}, vt::Key::enter, {}, {}},
      {"Page-Down", {}, vt::Key::page_down, {}, {}},
      {"f12", {}, vt::Key::f12, {}, {}},
      {"F+12", {}, vt::Key::f12, {}, {}},
      {"f012", {}, vt::Key::f12, {}, {}},
      {"f", {}, vt::Key::f, U'f', "f"},
      {"A", {}, vt::Key::a, U'a', "A"},
      {"!", {}, vt::Key::digit_1, U'1', "!"},
      {"?", {}, vt::Key::slash, U'/', "?"},
      {"\xc3\xa9", {}, vt::Key::unidentified, U'\u00e9', "\xc3\xa9"},
      {"space", {}, vt::Key::space, {}, " "},
      {"Space", {}, vt::Key::space, {}, {}},
      {"a", "\x01", vt::Key::a, U'a', {}},
      {"a", "", vt::Key::a, U'a', {}},
      {"unknownkey", "x", vt::Key::unidentified, {}, "x"},
  };
  for (const Case& c : cases) {
    auto details = emulator::key_details(c.name, c.text);
    ASSERT_TRUE(details.ok()) << c.name;
    EXPECT_EQ(details->key, c.key) << c.name;
    EXPECT_EQ(details->unshifted, c.unshifted) << c.name;
    std::optional<std::string> typed;
    if (details->text) typed = std::string(*details->text);
    EXPECT_EQ(typed, c.typed) << c.name;
  }
  // Close relatives of accepted names: "f" alone is a letter but "f+" is nothing, and "unknownkey"
  // is refused here because no text accompanies it.
  for (const char* unsupported : {"f26", "f0", "f-1", "f+", "", "unknownkey"}) {
    auto details = emulator::key_details(unsupported, std::nullopt);
    ASSERT_FALSE(details.ok()) << unsupported;
    EXPECT_EQ(details.error().message(), "unsupported key name");
  }
}

TEST(ValidateInput, Limits) {
  // Several cases come in pairs around a limit, such as 65536 bytes of text against 65537. Mouse
  // positions count from 0, so 999 and 499 are the last cell of the largest terminal. Paste may
  // hold tabs and line ends, which committed text may not; the bytes c2 85 are the single control
  // character U+0085. INT32_MIN is there because its magnitude does not fit in 32 signed bits.
  struct Case {
    InputEvent event;
    std::string error; // empty: valid
  } cases[] = {
      {key(std::string(64, 'k'), "x"), ""},
      {key(std::string(65, 'k'), "x"), "key input exceeds size limit"},
      {key("a", std::string(1025, 'x')), "key input exceeds size limit"},
      {key("f26"), "unsupported key name"},
      {TextInput{std::string(65536, 't')}, ""},
      {TextInput{std::string(65537, 't')}, "text input exceeds size limit"},
      {TextInput{"a\tb"}, "control character in committed text"},
      {TextInput{"a\xc2\x85"}, "control character in committed text"},
      {PasteInput{"a\tb\n"}, ""},
      {PasteInput{std::string(65537, 'p')}, "paste input exceeds size limit"},
      {mouse(MouseKind::Move, MouseButton::None, 999, 499), ""},
      {mouse(MouseKind::Move, MouseButton::None, 1000, 0), "mouse coordinates out of range"},
      {mouse(MouseKind::Press, MouseButton::None, 0, 0),
       "mouse press or release requires a button"},
      {ScrollInput{-10000}, ""},
      {ScrollInput{10001}, "scroll request is too large"},
      {ScrollInput{INT32_MIN}, "scroll request is too large"},
      {ScrollToInput{UINT64_MAX}, ""},
      {FocusInput{true}, ""},
      {FindRequest{"x", FindStep::Next}, "a find is not sent to a host"},
  };
  for (const Case& c : cases) {
    const core::Status status = emulator::validate_input(c.event);
    EXPECT_EQ(status.ok() ? std::string() : status.error().message(), c.error) << c.event.index();
  }
}

TEST(EncodeInput, KeysFollowTheProgramsModes) {
  Emulator e = make();
  EXPECT_EQ(encode(e, key("up")), "\x1b[A");
  // Mode 1 is application cursor keys: from here on arrows start with ESC O instead of ESC [.
  e.feed("\x1b[?1h");
  EXPECT_EQ(encode(e, key("up")), "\x1bOA");
  // Control with "a" gives byte 1, whether the client sent that byte as the text or sent an empty
  // text.
  EXPECT_EQ(encode(e, key("a", "\x01", {.control = true})), "\x01");
  EXPECT_EQ(encode(e, key("a", "", {.control = true})), "\x01");
  EXPECT_EQ(encode(e, key("a")), "a");
  // Reverse completion: the same CSI Z whether or not the client also sent shift.
  EXPECT_EQ(encode(e, key("backtab")), "\x1b[Z");
  EXPECT_EQ(encode(e, key("BackTab", std::nullopt, {.shift = true})), "\x1b[Z");
  EXPECT_EQ(encode(e, key("tab", std::nullopt, {.shift = true})), "\x1b[Z");
  EXPECT_EQ(encode(e, key("tab")), "\t");
  EXPECT_EQ(encode(e, key("space")), " ");
  EXPECT_EQ(encode(e, key("unknownkey", "\xc3\xa9")), "\xc3\xa9");
  EXPECT_EQ(encode(e, TextInput{"typed"}), "typed");
}

TEST(EncodeInput, PasteAndFocus) {
  Emulator e = make();
  // Until the program turns on focus reports with mode 1004, a focus change sends nothing.
  // Likewise a paste goes out bare, with its line feed turned into a carriage return, until mode
  // 2004 asks for the brackets.
  EXPECT_EQ(encode(e, FocusInput{true}), "");
  EXPECT_EQ(encode(e, PasteInput{"a\nb"}), "a\rb");
  e.feed("\x1b[?2004h\x1b[?1004h");
  EXPECT_EQ(encode(e, PasteInput{"x"}), "\x1b[200~x\x1b[201~");
  EXPECT_EQ(encode(e, FocusInput{true}), "\x1b[I");
  EXPECT_EQ(encode(e, FocusInput{false}), "\x1b[O");
}

TEST(EncodeInput, MouseReportsWithHeldButtons) {
  Emulator e = make();
  // Mode 1002 asks for button-event tracking and 1006 for the SGR form of the reports.
  e.feed("\x1b[?1002h\x1b[?1006h");
  // Reports count from 1, so column 5, row 2 becomes 6;3. The move below carries 35, which is 32
  // for motion plus 3 for no button; a final m instead of M marks the release.
  EXPECT_EQ(encode(e, mouse(MouseKind::Press, MouseButton::Left, 5, 2)), "\x1b[<0;6;3M");
  // Motion is reported while a button is held (the window names no button for a move).
  EXPECT_EQ(encode(e, mouse(MouseKind::Move, MouseButton::None, 6, 2)), "\x1b[<35;7;3M");
  EXPECT_EQ(encode(e, mouse(MouseKind::Release, MouseButton::Left, 6, 2)), "\x1b[<0;7;3m");
  // Button-event tracking reports no motion without a held button.
  EXPECT_EQ(encode(e, mouse(MouseKind::Move, MouseButton::None, 7, 2)), "");
  // A column beyond the grid is clamped to the last one.
  EXPECT_EQ(encode(e, mouse(MouseKind::Press, MouseButton::Right, 900, 400)), "\x1b[<2;20;5M");
  // The right button pressed above is still held, and must not change the wheel's code 64.
  EXPECT_EQ(encode(e, mouse(MouseKind::WheelUp, MouseButton::None, 0, 0)), "\x1b[<64;1;1M");
}

TEST(EncodeInput, ViewportMovesWithoutBytes) {
  Emulator e = make();
  // Twenty lines on a five-row screen leave 16 in the history, enough for the offsets used below.
  for (int i = 0; i < 20; ++i)
    e.feed("line\r\n");
  const auto offset = [&] { return e.snapshot_inner(false, false)->scrollback_offset; };
  const MouseInput wheel_up = mouse(MouseKind::WheelUp, MouseButton::None, 0, 0);
  // local_scroll_lines just tells how far the event would scroll; encode_input does the moving,
  // which is why the offset is 3 and not 6.
  EXPECT_EQ(e.local_scroll_lines(wheel_up), 3);
  EXPECT_EQ(encode(e, wheel_up), "");
  EXPECT_EQ(offset(), 3u);
  EXPECT_EQ(encode(e, mouse(MouseKind::Press, MouseButton::Left, 0, 0)), "");
  EXPECT_EQ(encode(e, ScrollInput{5}), "");
  // The 5 lines add to the wheel's 3. The click in between sent nothing and moved nothing, as
  // mouse tracking is off.
  EXPECT_EQ(offset(), 8u);
  EXPECT_EQ(e.local_scroll_lines(ScrollInput{-2}), -2);
  // A key release leaves the viewport; a press returns it to the live screen.
  KeyInput release = key("a");
  release.release = true;
  encode(e, release);
  EXPECT_EQ(offset(), 8u);
  encode(e, key("a"));
  EXPECT_EQ(offset(), 0u);
  encode(e, ScrollToInput{4});
  EXPECT_EQ(offset(), 4u);
  encode(e, ScrollToInput{0});
  EXPECT_EQ(offset(), 0u);
  // An absolute target has no line count to report, so the result is empty even though the event
  // itself moves the view.
  EXPECT_EQ(e.local_scroll_lines(ScrollToInput{4}), std::nullopt);

  // With mouse tracking the wheel goes to the program.
  e.feed("\x1b[?1000h");
  EXPECT_EQ(e.local_scroll_lines(wheel_up), std::nullopt);
}

TEST(EncodeInput, AlternateScrollTurnsTheWheelIntoArrows) {
  Emulator e = make();
  e.feed("\x1b[?1049h"); // alternate scroll (1007) is on by default
  const MouseInput wheel_up = mouse(MouseKind::WheelUp, MouseButton::None, 0, 0);
  EXPECT_EQ(e.local_scroll_lines(wheel_up), std::nullopt);
  // One wheel step becomes three arrows, matching the three lines of a local scroll. The arrows
  // obey cursor-key mode too, hence the ESC O form below.
  EXPECT_EQ(encode(e, wheel_up), "\x1b[A\x1b[A\x1b[A");
  e.feed("\x1b[?1h");
  EXPECT_EQ(encode(e, mouse(MouseKind::WheelDown, MouseButton::None, 0, 0)), "\x1bOB\x1bOB\x1bOB");
  e.feed("\x1b[?1007l");
  // With alternate scroll off the wheel counts as a local scroll again, and no bytes reach the
  // program.
  EXPECT_EQ(e.local_scroll_lines(wheel_up), 3);
  EXPECT_EQ(encode(e, wheel_up), "");
}

TEST(EncodeInput, RefusedEventsWriteNothing) {
  Emulator e = make();
  // encode_input applies the same rule as validate_input: the escape byte makes the whole text
  // fail, and "bad" is not sent on its own.
  auto out = e.encode_input(TextInput{"bad\x1b"});
  ASSERT_FALSE(out.ok());
  EXPECT_EQ(out.error().message(), "control character in committed text");
}

} // namespace input_test
} // namespace terminal_engine
