#pragma once
// One piece of input a window gives a terminal: every keystroke travels as one of these.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <variant>

namespace core::terminal {

struct Modifiers {
  bool shift = false;
  bool control = false;
  bool alt = false;
  bool super_key = false;

  bool operator==(const Modifiers&) const = default;
};

// A key pressed, repeated while held, or released.
struct KeyInput {
  std::string key;
  std::optional<std::string> text;
  Modifiers modifiers;
  bool repeat = false;
  bool release = false;

  bool operator==(const KeyInput&) const = default;
};

enum class MouseKind { Press, Release, Move, WheelUp, WheelDown };
// `None` names no button (a move, a wheel turn); it is a value, not a missing one.
enum class MouseButton { Left, Middle, Right, None };

struct MouseInput {
  MouseKind kind = MouseKind::Press;
  MouseButton button = MouseButton::None;
  std::uint16_t col = 0;
  std::uint16_t row = 0;
  Modifiers modifiers;

  bool operator==(const MouseInput&) const = default;
};

struct TextInput {
  std::string text;
  bool operator==(const TextInput&) const = default;
};
struct PasteInput {
  std::string text;
  bool operator==(const PasteInput&) const = default;
};
// true: the window gained the keyboard focus.
struct FocusInput {
  bool gained = false;
  bool operator==(const FocusInput&) const = default;
};
// Positive rows scroll back toward older output.
struct ScrollInput {
  std::int32_t rows = 0;
  bool operator==(const ScrollInput&) const = default;
};
// Rows above the bottom of the scrollback; 0 is the live screen.
struct ScrollToInput {
  std::uint64_t rows = 0;
  bool operator==(const ScrollToInput&) const = default;
};

enum class FindStep { Refresh, Next, Previous, Close };

struct FindRequest {
  std::string query;
  FindStep step = FindStep::Refresh;
  bool operator==(const FindRequest&) const = default;
};

// The limits every layer holds a window's input to, each refusing in its own words: the host's
// command check, the engine's encoder, and the page (told through the gateway's configuration).
inline constexpr std::size_t kMaxKeyName = 64;      // bytes of a key's name
inline constexpr std::size_t kMaxKeyText = 1024;    // bytes of the text a key types
inline constexpr std::size_t kMaxInputText = 65536; // bytes of committed text or of a paste
inline constexpr std::uint16_t kMaxMouseCol = 999;  // the widest terminal's last column
inline constexpr std::uint16_t kMaxMouseRow = 499;  // the tallest terminal's last row
inline constexpr std::int32_t kMaxScrollRows = 10000;

// Variants in their wire order: Key, Text, Paste, Mouse, Focus, Scroll, ScrollTo, Find.
using InputEvent = std::variant<KeyInput, TextInput, PasteInput, MouseInput, FocusInput,
                                ScrollInput, ScrollToInput, FindRequest>;

} // namespace core::terminal
