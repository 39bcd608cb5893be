#pragma once
// Decoding of one line of program output that may hold ANSI escape sequences into plain text and
// the styled spans that SGR sequences give it. Used on git's messages, whose colours must not
// reach a window's plain-text notice.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace core::shared::ansi {

// A palette entry 0..15 (the basic colours and their bright forms).
struct Indexed {
  std::uint8_t index = 0;
  bool operator==(const Indexed&) const = default;
};
struct Rgb {
  std::uint8_t r = 0, g = 0, b = 0;
  bool operator==(const Rgb&) const = default;
};
using Color = std::variant<Indexed, Rgb>;

// Foreground rendition; backgrounds are not tracked.
struct Style {
  bool bold = false;
  bool faint = false;
  bool italic = false;
  bool underline = false;
  std::optional<Color> color;

  bool operator==(const Style&) const = default;
  bool plain() const { return *this == Style{}; }
};

// A styled stretch of Decoded::text, in bytes [start, end). Never plain, never empty; spans that
// touch differ in style.
struct Span {
  Style style;
  std::size_t start = 0;
  std::size_t end = 0;
  bool operator==(const Span&) const = default;
};

struct Decoded {
  std::string text;
  std::vector<Span> spans;
};

// Removes every escape sequence and control character; a carriage return followed by visible text
// makes that text replace everything before it. Never fails.
Decoded decode(std::string_view line);

// Applies one SGR parameter list (the text between "ESC [" and "m") to `style`.
void apply(std::string_view parameters, Style& style);

// Reads the colour that follows a 38 or 48 from `values`, advancing `at` past what it took.
std::optional<Color> extended(std::span<const std::uint16_t> values, std::size_t& at);

} // namespace core::shared::ansi
