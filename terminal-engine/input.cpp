// A window's input to the bytes the terminal's shell reads: keys, committed text, pastes, mouse
// and focus events through the VT core's encoders with the modes the running program set, and
// viewport scrolls that move the emulator instead of writing anything.
#include <algorithm>
#include <array>
#include <charconv>
#include <limits>

#include "core/text/controls.h"
#include "core/text/fit_text.h"
#include "terminal-engine/emulator.h"
#include "terminal-engine/vt/key_encoder.h"

namespace terminal_engine {

namespace {

using namespace core::terminal;

// Rows per wheel step. Viewport scrolling, the arrow keys sent on the alternate screen and
// local_scroll_lines share it and have to agree.
constexpr std::int32_t kWheelRows = 3;

struct NamedKey {
  std::string_view name;
  vt::Key key;
  bool shifted = false; // the name means the key with shift held
};

// key_details lowers a name's ASCII letters before looking here, so an entry with capitals would
// not be found.
constexpr NamedKey kNamedKeys[] = {
    {"up", vt::Key::arrow_up},
    {"arrowup", vt::Key::arrow_up},
    {"down", vt::Key::arrow_down},
    {"arrowdown", vt::Key::arrow_down},
    {"left", vt::Key::arrow_left},
    {"arrowleft", vt::Key::arrow_left},
    {"right", vt::Key::arrow_right},
    {"arrowright", vt::Key::arrow_right},
    {"tab", vt::Key::tab},
    {"backtab", vt::Key::tab, true},
    {"esc", vt::Key::escape},
    {"escape", vt::Key::escape},
    {"enter", vt::Key::enter},
    {"return", vt::Key::enter},
    {"space", vt::Key::space},
    {"backspace", vt::Key::backspace},
    {"delete", vt::Key::delete_},
    {"insert", vt::Key::insert},
    {"home", vt::Key::home},
    {"end", vt::Key::end},
    {"pageup", vt::Key::page_up},
    {"page-up", vt::Key::page_up},
    {"pagedown", vt::Key::page_down},
    {"page-down", vt::Key::page_down},
    {"alt", vt::Key::alt_left},
    {"ctrl", vt::Key::control_left},
    {"control", vt::Key::control_left},
    {"shift", vt::Key::shift_left},
    {"meta", vt::Key::meta_left},
    {"super", vt::Key::meta_left},
    {"command", vt::Key::meta_left},
    {"capslock", vt::Key::caps_lock},
    {"numlock", vt::Key::num_lock},
    {"printscreen", vt::Key::print_screen},
    {"pause", vt::Key::pause},
};

// Keys of one character: the character, its key and the key's unshifted code point.
struct CharKey {
  char c;
  vt::Key key;
  char unshifted;
};

// Pairs follow the US layout: '!' is the 1 key with '1' as its unshifted code point. Letters and
// digits are absent because key_details handles them by range.
constexpr CharKey kCharKeys[] = {
    {')', vt::Key::digit_0, '0'},       {'!', vt::Key::digit_1, '1'},
    {'@', vt::Key::digit_2, '2'},       {'#', vt::Key::digit_3, '3'},
    {'$', vt::Key::digit_4, '4'},       {'%', vt::Key::digit_5, '5'},
    {'^', vt::Key::digit_6, '6'},       {'&', vt::Key::digit_7, '7'},
    {'*', vt::Key::digit_8, '8'},       {'(', vt::Key::digit_9, '9'},
    {' ', vt::Key::space, ' '},         {'`', vt::Key::backquote, '`'},
    {'~', vt::Key::backquote, '`'},     {'\\', vt::Key::backslash, '\\'},
    {'|', vt::Key::backslash, '\\'},    {'[', vt::Key::bracket_left, '['},
    {'{', vt::Key::bracket_left, '['},  {']', vt::Key::bracket_right, ']'},
    {'}', vt::Key::bracket_right, ']'}, {',', vt::Key::comma, ','},
    {'<', vt::Key::comma, ','},         {'-', vt::Key::minus, '-'},
    {'_', vt::Key::minus, '-'},         {'.', vt::Key::period, '.'},
    {'>', vt::Key::period, '.'},        {'\'', vt::Key::quote, '\''},
    {'"', vt::Key::quote, '\''},        {';', vt::Key::semicolon, ';'},
    {':', vt::Key::semicolon, ';'},     {'/', vt::Key::slash, '/'},
    {'?', vt::Key::slash, '/'},         {'=', vt::Key::equal, '='},
    {'+', vt::Key::equal, '='},
};

// Correct only while the enumerators that follow `first` are consecutive and in order; it is used
// for letters, digits and function keys.
vt::Key offset_key(vt::Key first, int n) {
  return static_cast<vt::Key>(static_cast<int>(first) + n);
}

// "f" and a number 1 to 25 (a leading "+" and zeros allowed).
std::optional<vt::Key> function_key(std::string_view lowered) {
  // A lone "f" fails the length test and is left to be read as the letter.
  if (lowered.size() < 2 || lowered.front() != 'f') return std::nullopt;
  std::string_view digits = lowered.substr(1);
  // std::from_chars does not accept a plus sign, so it is removed here: "f+05" gives F5. "f+"
  // leaves no digits, and "f1x" stops before the end; both are refused below.
  if (digits.front() == '+') digits.remove_prefix(1);
  std::uint32_t n = 0;
  const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), n);
  if (digits.empty() || error != std::errc() || end != digits.data() + digits.size())
    return std::nullopt;
  if (n < 1 || n > 25) return std::nullopt;
  return offset_key(vt::Key::f1, static_cast<int>(n) - 1);
}

std::uint8_t modifier_bits(const Modifiers& m) {
  return static_cast<std::uint8_t>((m.shift ? vt::mod::shift : 0) |
                                   (m.control ? vt::mod::ctrl : 0) | (m.alt ? vt::mod::alt : 0) |
                                   (m.super_key ? vt::mod::super : 0));
}

// The bytes one event may produce at most.
std::size_t capacity(const InputEvent& event) {
  // Text events get their own size plus 1024 bytes for what the encoding adds, so a key with 5
  // bytes of text may produce 1029. Other events get a flat 128. encode_checked compares the
  // finished output with this.
  return std::visit(
      [](const auto& e) -> std::size_t {
        using T = std::decay_t<decltype(e)>;
        if constexpr (std::is_same_v<T, KeyInput>)
          return 1024 + (e.text ? e.text->size() : 0);
        else if constexpr (std::is_same_v<T, TextInput> || std::is_same_v<T, PasteInput>)
          return 1024 + e.text.size();
        else
          return 128;
      },
      event);
}

// One bit per button in held_buttons_, so several can be held at once: left and right together are
// 5. None gives 0 and changes nothing.
std::uint8_t button_bit(MouseButton button) {
  switch (button) {
  case MouseButton::Left:
    return 1;
  case MouseButton::Middle:
    return 2;
  case MouseButton::Right:
    return 4;
  case MouseButton::None:
    break;
  }
  return 0;
}

bool is_wheel(MouseKind kind) { return kind == MouseKind::WheelUp || kind == MouseKind::WheelDown; }

} // namespace

// Tries the name as a table entry, then as a function key, then as a single character. "A" gives
// the key a, unshifted 'a' and text "A". Any other name leaves the key unidentified, which is
// accepted only when the event brings usable text.
core::Result<emulator::KeyDetails> emulator::key_details(std::string_view name,
                                                         const std::optional<std::string>& text) {
  std::string lowered(name);
  std::transform(lowered.begin(), lowered.end(), lowered.begin(), [](char c) {
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
  });
  KeyDetails details;
  std::optional<std::string_view> default_text;
  const auto named = std::find_if(std::begin(kNamedKeys), std::end(kNamedKeys),
                                  [&](const NamedKey& k) { return k.name == lowered; });
  char32_t first = 0;
  const std::size_t first_len = name.empty() ? 0 : core::decode_utf8(name, 0, first);
  if (named != std::end(kNamedKeys)) {
    details.key = named->key;
    details.shifted = named->shifted;
  } else if (const auto f = function_key(lowered)) {
    details.key = *f;
  } else if (first_len != 0 && first_len == name.size()) {
    default_text = name;
    details.unshifted = first;
    if (first >= 'a' && first <= 'z') {
      details.key = offset_key(vt::Key::a, static_cast<int>(first - 'a'));
    } else if (first >= 'A' && first <= 'Z') {
      details.key = offset_key(vt::Key::a, static_cast<int>(first - 'A'));
      details.unshifted = first - 'A' + 'a';
    } else if (first >= '0' && first <= '9') {
      details.key = offset_key(vt::Key::digit_0, static_cast<int>(first - '0'));
    } else if (const auto c = std::find_if(
                   std::begin(kCharKeys), std::end(kCharKeys),
                   [&](const CharKey& k) { return static_cast<char32_t>(k.c) == first; });
               c != std::end(kCharKeys)) {
      details.key = c->key;
      details.unshifted = static_cast<char32_t>(c->unshifted);
    }
  }
  // The event's text takes the place of the name's own character, even when the next line then
  // discards it. Key "a" with a control character as its text therefore ends with no text, and the
  // encoder has the key and modifiers to work from.
  std::optional<std::string_view> chosen =
      text ? std::optional<std::string_view>(*text) : default_text;
  if (chosen && (chosen->empty() || core::has_control(*chosen))) chosen.reset();
  // "space" as sent types a space, while "Space" is the bare key.
  if (name == "space" && (!text || chosen == "space")) chosen = " ";
  details.text = chosen;
  if (details.key == vt::Key::unidentified && !details.text)
    return core::Error("unsupported key name");
  return details;
}

core::Status emulator::validate_input(const InputEvent& event) {
  return std::visit(
      [](const auto& e) -> core::Status {
        using T = std::decay_t<decltype(e)>;
        if constexpr (std::is_same_v<T, KeyInput>) {
          // The lengths are checked first, so key_details copies and scans only names and texts
          // within the limits.
          if (e.key.size() > kMaxKeyName || (e.text && e.text->size() > kMaxKeyText))
            return core::Error("key input exceeds size limit");
          // Resolved here only for its error; encode_checked resolves the name again when it
          // encodes.
          auto details = key_details(e.key, e.text);
          if (!details.ok()) return std::move(details).error();
        } else if constexpr (std::is_same_v<T, TextInput>) {
          if (e.text.size() > kMaxInputText) return core::Error("text input exceeds size limit");
          // encode_checked writes committed text out unchanged, so a control character would reach
          // the program as if its key had been pressed. Pastes may hold them, because they go
          // through vt::encode_paste.
          if (core::has_control(e.text)) return core::Error("control character in committed text");
        } else if constexpr (std::is_same_v<T, PasteInput>) {
          if (e.text.size() > kMaxInputText) return core::Error("paste input exceeds size limit");
        } else if constexpr (std::is_same_v<T, MouseInput>) {
          // Only the fixed limits are checked here, since the terminal's size is not known;
          // encode_mouse clamps to the actual grid.
          if (e.col > kMaxMouseCol || e.row > kMaxMouseRow)
            return core::Error("mouse coordinates out of range");
          // button_bit has no bit for None, so such a press or release could not be tracked. A
          // move without a button is valid.
          if ((e.kind == MouseKind::Press || e.kind == MouseKind::Release) &&
              e.button == MouseButton::None)
            return core::Error("mouse press or release requires a button");
        } else if constexpr (std::is_same_v<T, ScrollInput>) {
          if (e.rows < -kMaxScrollRows || e.rows > kMaxScrollRows)
            return core::Error("scroll request is too large");
        } else if constexpr (std::is_same_v<T, FindRequest>) {
          return core::Error("a find is not sent to a host");
        }
        return core::ok();
      },
      event);
}

void Emulator::scroll_to_bottom() { terminal_->scroll_viewport_bottom(); }

void Emulator::set_scroll_offset(std::uint64_t rows) {
  // The delta below is relative, so starting from the bottom makes `rows` an absolute distance
  // from the live screen.
  scroll_to_bottom();
  if (rows != 0) {
    // Capped so that the value fits a signed 64-bit integer and can be negated.
    const auto capped = std::min<std::uint64_t>(rows, std::numeric_limits<std::int64_t>::max());
    terminal_->scroll_viewport_delta(-static_cast<std::int64_t>(capped));
  }
}

std::string Emulator::encode_alternate_scroll(bool up) const {
  std::string out;
  vt::KeyEvent key;
  key.key = up ? vt::Key::arrow_up : vt::Key::arrow_down;
  // The options come from the terminal's modes, so the arrows take the form the running program
  // asked for.
  const auto options = vt::KeyEncoderOptions::from_terminal(*terminal_);
  for (int i = 0; i < kWheelRows; ++i)
    vt::encode_key(key, options, out);
  return out;
}

core::Result<std::string> Emulator::encode_mouse(const MouseInput& mouse) {
  std::string out;
  // Without mouse tracking only the wheel has an effect: arrow keys on an alternate screen with
  // alternate scroll on, otherwise a move of this viewport with nothing written.
  // local_scroll_lines repeats these tests, so a change to one needs the same change in the other.
  if (!terminal_->mouse_tracking()) {
    if (!is_wheel(mouse.kind)) return out;
    const bool up = mouse.kind == MouseKind::WheelUp;
    if (terminal_->active_screen() == vt::ScreenKind::alternate &&
        terminal_->mode(vt::Mode::alternate_scroll))
      return encode_alternate_scroll(up);
    // Negative deltas move toward older output.
    terminal_->scroll_viewport_delta(up ? -kWheelRows : kWheelRows);
    return out;
  }
  // A pointer past the grid counts as its last cell: column 95 on an 80-column terminal becomes
  // 79. The subtraction cannot wrap, because a terminal has at least 2 columns and 2 rows.
  const std::uint16_t col = std::min<std::uint16_t>(mouse.col, size_.cols - 1);
  const std::uint16_t row = std::min<std::uint16_t>(mouse.row, size_.rows - 1);
  vt::MouseEvent event;
  switch (mouse.kind) {
  // Wheel steps are reported as presses of buttons four and five, as in the xterm mouse protocol.
  // They do not enter held_buttons_, having no matching release.
  case MouseKind::WheelUp:
    event.button = vt::MouseButton::four;
    break;
  case MouseKind::WheelDown:
    event.button = vt::MouseButton::five;
    break;
  default:
    switch (mouse.button) {
    case MouseButton::Left:
      event.button = vt::MouseButton::left;
      break;
    case MouseButton::Right:
      event.button = vt::MouseButton::right;
      break;
    case MouseButton::Middle:
      event.button = vt::MouseButton::middle;
      break;
    case MouseButton::None:
      event.button = vt::MouseButton::none;
      break;
    }
  }
  // Updated before any_button_pressed is set below, so a press already counts as held and the
  // release of the last button does not. With left and right held (5), releasing left leaves 4,
  // still pressed.
  if (mouse.kind == MouseKind::Press) held_buttons_ |= button_bit(mouse.button);
  if (mouse.kind == MouseKind::Release) held_buttons_ &= ~button_bit(mouse.button);
  event.action = mouse.kind == MouseKind::Release ? vt::MouseAction::release
                 : mouse.kind == MouseKind::Move  ? vt::MouseAction::motion
                                                  : vt::MouseAction::press;
  event.mods = modifier_bits(mouse.modifiers);
  // Aims at the middle of the cell: column 4 with cells 10 pixels wide gives 45, well inside the
  // cell's 40 to 50.
  event.x = (static_cast<float>(col) + 0.5f) * static_cast<float>(size_.cell_width);
  event.y = (static_cast<float>(row) + 0.5f) * static_cast<float>(size_.cell_height);
  auto options = vt::MouseEncoderOptions::from_terminal(*terminal_);
  options.geometry = {static_cast<std::uint32_t>(size_.cols) * size_.cell_width,
                      static_cast<std::uint32_t>(size_.rows) * size_.cell_height,
                      size_.cell_width,
                      size_.cell_height,
                      0,
                      0,
                      0,
                      0};
  options.any_button_pressed = held_buttons_ != 0;
  mouse_encoder_.encode(event, options, out);
  return out;
}

// Validates once and wraps the event, so that encode_input can later take it without repeating the
// checks. A refused event yields no CheckedInput.
core::Result<emulator::CheckedInput> emulator::check_input(InputEvent event) {
  TRY(validate_input(event));
  return CheckedInput(std::move(event));
}

core::Result<std::string> Emulator::encode_input(const InputEvent& event) {
  TRY(emulator::validate_input(event));
  return encode_checked(event);
}

core::Result<std::string> Emulator::encode_input(const emulator::CheckedInput& input) {
  return encode_checked(input.event());
}

// Both encode_input overloads end here, and the event must already have passed validate_input.
// Viewport scrolls act on the terminal and leave `out` empty; the other kinds fill it when there
// is something to write.
core::Result<std::string> Emulator::encode_checked(const InputEvent& event) {
  postpone_maintenance();
  std::string out;
  if (const auto* key = std::get_if<KeyInput>(&event)) {
    // Pressing or repeating a key returns to the live screen; letting one go leaves the viewport
    // where it is.
    if (!key->release) scroll_to_bottom();
    const emulator::KeyDetails details = TRY(emulator::key_details(key->key, key->text));
    vt::KeyEvent e;
    e.key = details.key;
    e.mods = modifier_bits(key->modifiers);
    // "backtab" is thus encoded as shift+tab even when the event's modifiers do not include shift.
    if (details.shifted) e.mods |= vt::mod::shift;
    e.action = key->release  ? vt::KeyAction::release
               : key->repeat ? vt::KeyAction::repeat
                             : vt::KeyAction::press;
    // This view borrows from the event or its key name, so the key has to be encoded while the
    // event is alive.
    e.text = details.text.value_or(std::string_view());
    e.unshifted = details.unshifted.value_or(0);
    auto options = vt::KeyEncoderOptions::from_terminal(*terminal_);
    // Set after from_terminal, which builds the whole set of options and would otherwise replace
    // it.
    options.option_as_alt = true;
    vt::encode_key(e, options, out);
  } else if (const auto* text = std::get_if<TextInput>(&event)) {
    scroll_to_bottom();
    out = text->text;
  } else if (const auto* paste = std::get_if<PasteInput>(&event)) {
    scroll_to_bottom();
    // Room for the two bracketed-paste markers, ESC [200~ and ESC [201~, of six bytes each.
    out.reserve(paste->text.size() + 12);
    vt::encode_paste(paste->text, terminal_->mode(vt::Mode::bracketed_paste), out);
  } else if (const auto* mouse = std::get_if<MouseInput>(&event)) {
    out = TRY(encode_mouse(*mouse));
  } else if (const auto* focus = std::get_if<FocusInput>(&event)) {
    // Written only when the program turned focus reporting on; otherwise the event produces
    // nothing.
    if (terminal_->mode(vt::Mode::focus_events)) vt::encode_focus(focus->gained, out);
  } else if (const auto* scroll = std::get_if<ScrollInput>(&event)) {
    // Positive rows mean older output here, while the viewport counts that way as negative: 5
    // becomes -5. Widening before the negation avoids overflow.
    terminal_->scroll_viewport_delta(-static_cast<std::int64_t>(scroll->rows));
  } else if (const auto* to = std::get_if<ScrollToInput>(&event)) {
    set_scroll_offset(to->rows);
  }
  // Output over the bound is refused whole, since a shortened one could end inside an escape
  // sequence.
  if (out.size() > capacity(event))
    return core::Error("encoded input exceeds reserved queue capacity");
  return out;
}

// Predicts what encode_checked would do with a scroll or wheel event, without moving anything.
// None means that the event is not a relative scroll or that the program receives the wheel
// itself.
std::optional<std::int32_t> Emulator::local_scroll_lines(const InputEvent& event) const {
  if (const auto* scroll = std::get_if<ScrollInput>(&event)) return scroll->rows;
  const auto* mouse = std::get_if<MouseInput>(&event);
  if (!mouse || !is_wheel(mouse->kind) || terminal_->mouse_tracking()) return std::nullopt;
  // Here the wheel is sent as arrow keys, so the viewport stays where it is.
  if (terminal_->active_screen() == vt::ScreenKind::alternate &&
      terminal_->mode(vt::Mode::alternate_scroll))
    return std::nullopt;
  // The sign is the opposite of the delta in encode_mouse: wheel up is +3 here and -3 there.
  return mouse->kind == MouseKind::WheelUp ? kWheelRows : -kWheelRows;
}

} // namespace terminal_engine
