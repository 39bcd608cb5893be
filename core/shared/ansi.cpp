/*
 * Turns one line of terminal output into plain text plus the byte ranges its SGR sequences style.
 * decode() runs a Decoder, which walks the input by character: escape() consumes a sequence,
 * visible() appends a character and opens or extends a span. The style in force lives in the
 * Decoder and changes only through apply(), which hands what follows a 38 or 48 to extended().
 * Those two share one cursor into the values, so numbers that belong to a colour are not read
 * again as codes.
 */
#include "core/shared/ansi.h"

#include "core/text/fit_text.h"

namespace core::shared::ansi {

namespace {

// A piece of a parameter list: an optional '+' and decimal digits up to 65535; anything else is 0.
std::uint16_t parameter_value(std::string_view piece) {
  if (!piece.empty() && piece.front() == '+') piece.remove_prefix(1);
  // An empty piece counts as 0, so "ESC[m" resets the style just as "ESC[0m" does.
  if (piece.empty()) return 0;
  std::uint32_t value = 0;
  for (char c : piece) {
    if (c < '0' || c > '9') return 0;
    value = value * 10 + static_cast<std::uint32_t>(c - '0');
    // Tested after each digit, so the value stays far below 32 bits however long the piece is.
    if (value > 65535) return 0;
  }
  return static_cast<std::uint16_t>(value);
}

// Maps a step 0..5 of the 256-colour cube to a channel value: 0, 95, 135, 175, 215, 255.
std::uint8_t cube_level(unsigned level) {
  return level == 0 ? 0 : static_cast<std::uint8_t>(55 + 40 * level);
}

class Decoder {
public:
  explicit Decoder(std::string_view in) : in_(in) {}

  Decoded run() {
    while (at_ < in_.size()) {
      char32_t c = next();
      if (c == U'\x1b') {
        escape();
      } else if (c == U'\r') {
        // Only noted here, because a carriage return with nothing visible after it must not erase:
        // "abc\r" keeps "abc", while "abc\rx" leaves "x".
        pending_cr_ = true;
      } else if (c != U'\t' && (c < 0x20 || (c >= 0x7F && c <= 0x9F))) {
        // Control characters are dropped.
      } else {
        visible(c);
      }
    }
    return std::move(out_);
  }

private:
  // The next character; an invalid byte reads as U+FFFD so the output stays UTF-8.
  char32_t next() {
    char32_t c;
    const std::size_t len = decode_utf8(in_, at_, c);
    if (len == 0) {
      ++at_;
      return U'\uFFFD';
    }
    at_ += len;
    return c;
  }

  // A CSI or OSC sequence that never ends swallows the rest of the line and adds no text.
  void escape() {
    if (at_ >= in_.size()) return;
    const char32_t kind = next();
    if (kind == U'[') {
      const std::size_t start = at_;
      while (at_ < in_.size()) {
        const std::size_t before = at_;
        const char32_t c = next();
        // The final byte ends the sequence and `before` is its offset, so "ESC[1;31m" passes
        // "1;31" to apply(). Other final bytes are consumed without effect.
        if (c >= 0x40 && c <= 0x7E) {
          if (c == U'm') apply(in_.substr(start, before - start), style_);
          return;
        }
      }
    } else if (kind == U']') {
      while (at_ < in_.size()) {
        char32_t c = next();
        // An ESC ends the sequence only before a backslash; otherwise the character after it is
        // examined in turn.
        while (c == U'\x1b' && at_ < in_.size()) {
          c = next();
          if (c == U'\\') return;
        }
        if (c == U'\a') return;
      }
    }
  }

  void visible(char32_t c) {
    if (pending_cr_) {
      // Spans hold offsets into the text, so both are cleared together; the style in force carries
      // on.
      out_.text.clear();
      out_.spans.clear();
      pending_cr_ = false;
    }
    const std::size_t start = out_.text.size();
    append_utf8(out_.text, c);
    if (style_.plain()) return;
    // Equal style is not enough to extend a span: red "a", plain "b", red "c" must give [0,1) and
    // [2,3).
    if (!out_.spans.empty() && out_.spans.back().style == style_ &&
        out_.spans.back().end == start) {
      out_.spans.back().end = out_.text.size();
    } else {
      out_.spans.push_back(Span{style_, start, out_.text.size()});
    }
  }

  std::string_view in_;
  std::size_t at_ = 0;
  bool pending_cr_ = false;
  Style style_;
  Decoded out_;
};

} // namespace

Decoded decode(std::string_view line) { return Decoder(line).run(); }

void apply(std::string_view parameters, Style& style) {
  std::vector<std::uint16_t> values;
  std::size_t from = 0;
  while (true) {
    // Colons and semicolons separate alike. At the last piece `cut` is npos, and the oversized
    // length makes substr() take the whole tail.
    const std::size_t cut = parameters.find_first_of(";:", from);
    values.push_back(parameter_value(parameters.substr(from, cut - from)));
    if (cut == std::string_view::npos) break;
    from = cut + 1;
  }
  for (std::size_t at = 0; at < values.size();) {
    const std::uint16_t v = values[at++];
    switch (v) {
    case 0:
      style = Style{};
      break;
    case 1:
      style.bold = true;
      break;
    case 2:
      style.faint = true;
      break;
    case 3:
      style.italic = true;
      break;
    case 4:
      style.underline = true;
      break;
    case 22:
      style.bold = style.faint = false;
      break;
    case 23:
      style.italic = false;
      break;
    case 24:
      style.underline = false;
      break;
    case 38:
      if (auto color = extended(values, at)) style.color = color;
      break;
    case 39:
      style.color.reset();
      break;
    // The background colour is read and discarded; otherwise the last number of "48;5;1" would
    // turn on bold.
    case 48:
      (void)extended(values, at);
      break;
    default:
      if (v >= 30 && v <= 37) style.color = Indexed{static_cast<std::uint8_t>(v - 30)};
      // Bright colours follow the basic eight: 90 becomes index 8 and 97 becomes 15.
      if (v >= 90 && v <= 97) style.color = Indexed{static_cast<std::uint8_t>(v - 82)};
      break;
    }
  }
}

std::optional<Color> extended(std::span<const std::uint16_t> values, std::size_t& at) {
  if (at >= values.size()) return std::nullopt;
  const std::uint16_t mode = values[at++];
  if (mode == 5) {
    if (at >= values.size()) return std::nullopt;
    const unsigned n = values[at++];
    if (n <= 15) return Indexed{static_cast<std::uint8_t>(n)};
    if (n <= 231) {
      // For example 196 gives c = 180, steps 5, 0, 0, and so Rgb{255, 0, 0}.
      const unsigned c = n - 16;
      return Rgb{cube_level(c / 36), cube_level((c / 6) % 6), cube_level(c % 6)};
    }
    if (n <= 255) {
      // 24 greys, from 8 at 232 to 238 at 255.
      const auto v = static_cast<std::uint8_t>(8 + 10 * (n - 232));
      return Rgb{v, v, v};
    }
    return std::nullopt;
  }
  if (mode == 2) {
    std::uint8_t rgb[3];
    for (int i = 0; i < 3; ++i) {
      if (at >= values.size()) return std::nullopt;
      const std::uint16_t v = values[at++];
      if (v > 255) return std::nullopt;
      rgb[i] = static_cast<std::uint8_t>(v);
    }
    return Rgb{rgb[0], rgb[1], rgb[2]};
  }
  return std::nullopt;
}

} // namespace core::shared::ansi
