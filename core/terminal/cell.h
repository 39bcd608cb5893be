#pragma once
// What a window needs to paint one terminal's screen: cells, the cursor, and which colours the
// program changed (as opposed to colours of the theme).

#include <array>
#include <cstdint>
#include <optional>
#include <string>

namespace core::terminal {

// Red, green, blue.
using Rgb = std::array<std::uint8_t, 3>;

inline constexpr Rgb kDefaultForeground{171, 178, 191}; // #abb2bf
inline constexpr Rgb kDefaultBackground{40, 44, 52};    // #282c34

// Bits of Cell::default_colors.
inline constexpr std::uint8_t kDefaultFg = 1;
inline constexpr std::uint8_t kDefaultBg = 2;

// One grid position. Colours are resolved as painted: inverse video and faint are already applied.
struct Cell {
  // One grapheme cluster; " " for a blank cell; "" for the spacer after a wide character.
  std::string text = " ";
  Rgb fg = kDefaultForeground;
  Rgb bg = kDefaultBackground;
  // Which colours are the terminal's defaults (kDefaultFg | kDefaultBg); absent when unknown.
  std::optional<std::uint8_t> default_colors = kDefaultFg | kDefaultBg;
  bool bold = false;
  bool italic = false;
  bool underline = false;
  bool strikethrough = false;
  // 1 normal, 2 wide character, 0 spacer.
  std::uint8_t width = 1;

  bool operator==(const Cell&) const = default;

  // The blank cell in the default colours, which every new emulator starts from.
  static Cell default_cell() { return Cell{}; }
  // Within what a client accepts: text of at most 1024 bytes, width at most 2, colour bits 0..3.
  bool valid() const;
};

enum class CursorShape { Block, Beam, Underline };

struct Cursor {
  std::uint16_t col = 0;
  std::uint16_t row = 0;
  // Shown and inside the visible screen; a cursor outside it has col 0, row 0 and is not visible.
  bool visible = false;
  bool blinking = false;
  CursorShape shape = CursorShape::Block;
  // No program has set a cursor style.
  bool default_style = false;
  std::optional<Rgb> color;

  bool operator==(const Cursor&) const = default;
};

// Bits of ColorOrigins::overrides.
inline constexpr std::uint8_t kProgramSetForeground = 1;
inline constexpr std::uint8_t kProgramSetBackground = 2;
inline constexpr std::uint8_t kProgramSetCursor = 4;

struct ColorOrigins {
  std::uint8_t overrides = 0;
  // Bit i (bit i % 8 of byte i / 8): a program changed entry i of the 256-colour palette.
  std::array<std::uint8_t, 32> palette{};

  bool operator==(const ColorOrigins&) const = default;
};

} // namespace core::terminal
