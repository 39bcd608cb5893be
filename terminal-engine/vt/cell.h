#pragma once
// Compact cell and style vocabulary of the VT core. A cell is 8 bytes: the code point with its
// width state and rare-data flags, an interned style id and a hyperlink id. Everything larger
// (styles, grapheme tails, hyperlink URIs) lives in side tables.

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <functional>

namespace vt {

struct Rgb {
  uint8_t r = 0, g = 0, b = 0;
  friend bool operator==(Rgb, Rgb) = default;
};

// A colour as a program set it: the terminal default, a palette index or a direct RGB value.
struct Color {
  enum class Kind : uint8_t { none, palette, rgb };
  Kind kind = Kind::none;
  uint8_t r = 0, g = 0, b = 0;  // palette: index in r

  static constexpr Color palette_index(uint8_t i) { return {Kind::palette, i, 0, 0}; }
  static constexpr Color direct(Rgb c) { return {Kind::rgb, c.r, c.g, c.b}; }
  bool is_none() const { return kind == Kind::none; }
  uint8_t index() const { return r; }
  Rgb rgb() const { return {r, g, b}; }
  friend bool operator==(Color, Color) = default;
};

enum class Underline : uint8_t { none, single, double_, curly, dotted, dashed };

namespace attr {
inline constexpr uint16_t bold = 1 << 0;
inline constexpr uint16_t faint = 1 << 1;
inline constexpr uint16_t italic = 1 << 2;
inline constexpr uint16_t blink = 1 << 3;
inline constexpr uint16_t inverse = 1 << 4;
inline constexpr uint16_t invisible = 1 << 5;
inline constexpr uint16_t strikethrough = 1 << 6;
inline constexpr uint16_t overline = 1 << 7;
}  // namespace attr

// The full SGR state of a cell. 16 bytes, compared and hashed as raw bytes.
struct Style {
  Color fg;
  Color bg;
  Color underline_color;
  uint16_t flags = 0;
  Underline underline = Underline::none;
  uint8_t pad = 0;

  bool has(uint16_t f) const { return (flags & f) != 0; }
  bool is_default() const { return *this == Style{}; }
  // Two words compared inline: styles are compared on every look-up, and GCC calls memcmp.
  friend bool operator==(const Style& a, const Style& b) {
    uint64_t x[2], y[2];
    std::memcpy(x, &a, sizeof x);
    std::memcpy(y, &b, sizeof y);
    return ((x[0] ^ y[0]) | (x[1] ^ y[1])) == 0;
  }
};
static_assert(sizeof(Style) == 16);

using StyleId = uint16_t;
using LinkId = uint16_t;

// The most code points one cell holds: its character and up to 15 combining marks (its grapheme
// tail). Marks past them are dropped as they come, so that no output can grow a cell, and with it
// a screen's text, without bound.
inline constexpr size_t kMaxGraphemeCodepoints = 16;
inline constexpr size_t kMaxGraphemeTail = kMaxGraphemeCodepoints - 1;

// Width state of a cell: a wide character occupies its cell and a spacer tail to the right; a
// wide character that did not fit at the end of a soft-wrapped row leaves a spacer head there.
enum class Wide : uint8_t { narrow = 0, wide = 1, spacer_tail = 2, spacer_head = 3 };

struct Cell {
  // bits 0-20 code point, 21-22 Wide, 23 grapheme tail in the side table, 24 protected.
  // No member initialisers: scrollback pages are allocated without being cleared. Write Cell{}
  // for a blank cell.
  uint32_t bits;
  StyleId style;
  LinkId link;

  static constexpr uint32_t kCodepointMask = 0x1FFFFF;
  static constexpr uint32_t kGraphemeBit = 1u << 23;
  static constexpr uint32_t kProtectedBit = 1u << 24;

  static constexpr Cell make(char32_t cp, StyleId style, LinkId link = 0) {
    return Cell{static_cast<uint32_t>(cp), style, link};
  }
  char32_t codepoint() const { return bits & kCodepointMask; }
  Wide wide() const { return static_cast<Wide>((bits >> 21) & 3); }
  void set_wide(Wide w) { bits = (bits & ~(3u << 21)) | (static_cast<uint32_t>(w) << 21); }
  bool has_grapheme() const { return bits & kGraphemeBit; }
  bool is_protected() const { return bits & kProtectedBit; }
  void set_protected(bool p) { bits = p ? (bits | kProtectedBit) : (bits & ~kProtectedBit); }
  bool is_spacer() const { return wide() >= Wide::spacer_tail; }
  // A cell with nothing printed in it (it may still carry a background style).
  bool is_empty() const { return codepoint() == 0; }
  friend bool operator==(Cell, Cell) = default;
};
static_assert(sizeof(Cell) == 8);

// Row flags, kept beside each row.
namespace row_flag {
inline constexpr uint16_t wrapped = 1 << 0;            // the line continues on the next row
inline constexpr uint16_t wrap_continuation = 1 << 1;  // this row continues the previous one
inline constexpr uint16_t has_grapheme = 1 << 2;
inline constexpr uint16_t has_link = 1 << 3;
inline constexpr uint16_t dirty = 1 << 4;
// Semantic prompt marks (OSC 133) of the row's start.
inline constexpr uint16_t prompt_shift = 5;
inline constexpr uint16_t prompt_mask = 3 << prompt_shift;
}  // namespace row_flag

enum class SemanticRow : uint8_t { none = 0, prompt = 1, prompt_continuation = 2, input = 3 };

}  // namespace vt

template <>
struct std::hash<vt::Style> {
  size_t operator()(const vt::Style& s) const noexcept {
    uint64_t a, b;
    std::memcpy(&a, &s, 8);
    std::memcpy(&b, reinterpret_cast<const char*>(&s) + 8, 8);
    uint64_t h = a * 0x9E3779B97F4A7C15ull ^ (b + 0x632BE59BD9B4E019ull + (a << 6) + (a >> 2));
    return static_cast<size_t>(h ^ (h >> 29));
  }
};
