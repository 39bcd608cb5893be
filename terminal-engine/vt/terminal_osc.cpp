// OSC and DCS strings: titles, colours, hyperlinks, clipboard, shell marks and status requests.
#include <algorithm>
#include <charconv>
#include <cstdio>
#include <string>

#include "terminal-engine/vt/terminal.h"

namespace vt {
namespace {

// Cuts the next ';' field off `rest`, which is changed, so calls must be made in field order. A
// trailing ';' leaves `rest` empty just as no separator does, so loops that run until it is empty
// do not see a last empty field.
std::string_view next_field(std::string_view& rest) {
  size_t semi = rest.find(';');
  std::string_view field = rest.substr(0, semi);
  rest = semi == std::string_view::npos ? std::string_view{} : rest.substr(semi + 1);
  return field;
}

std::optional<unsigned> parse_uint(std::string_view s) {
  unsigned v = 0;
  if (s.empty()) return std::nullopt;
  auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // The whole text must be a number. "12a" stops early, a value too large sets ec, and signs or
  // spaces are refused by from_chars.
  if (ec != std::errc{} || ptr != s.data() + s.size()) return std::nullopt;
  return v;
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// One channel of 1 to 4 hex digits, scaled to 8 bits.
std::optional<uint8_t> parse_channel(std::string_view s) {
  if (s.empty() || s.size() > 4) return std::nullopt;
  unsigned v = 0;
  for (char ch : s) {
    int h = hex_value(ch);
    if (h < 0) return std::nullopt;
    v = v * 16 + static_cast<unsigned>(h);
  }
  // The largest value for this many digits maps to 255, and adding half of it rounds to the
  // nearest. For "8" the maximum is 15, so (8 * 255 + 7) / 15 = 136, or 0x88.
  unsigned max = (1u << (4 * s.size())) - 1;
  return static_cast<uint8_t>((v * 255 + max / 2) / max);
}

// "rgb:r/g/b" with 1-4 hex digits per channel, or "#rgb", "#rrggbb", "#rrrgggbbb", "#rrrrggggbbbb".
std::optional<Rgb> parse_color_spec(std::string_view spec) {
  if (spec.starts_with("rgb:")) {
    spec.remove_prefix(4);
    size_t a = spec.find('/');
    if (a == std::string_view::npos) return std::nullopt;
    size_t b = spec.find('/', a + 1);
    if (b == std::string_view::npos) return std::nullopt;
    auto r = parse_channel(spec.substr(0, a));
    auto g = parse_channel(spec.substr(a + 1, b - a - 1));
    // Any further '/' ends up in the blue part, where parse_channel refuses it as no hex digit.
    auto bl = parse_channel(spec.substr(b + 1));
    if (!r || !g || !bl) return std::nullopt;
    return Rgb{*r, *g, *bl};
  }
  if (spec.starts_with('#')) {
    spec.remove_prefix(1);
    // The three channels share the digits equally, so the length must be 3, 6, 9 or 12.
    if (spec.empty() || spec.size() % 3 != 0 || spec.size() > 12) return std::nullopt;
    size_t n = spec.size() / 3;
    // "#rgb" means the high digits: #f00 is ff0000's high nibble, as in X11.
    auto chan = [&](size_t i) -> std::optional<uint8_t> {
      unsigned v = 0;
      for (size_t k = 0; k < n; ++k) {
        int h = hex_value(spec[i * n + k]);
        if (h < 0) return std::nullopt;
        v = v * 16 + static_cast<unsigned>(h);
      }
      // One digit fills the high half of the byte, so "#f00" has red 0xf0, while "rgb:f/0/0"
      // scales it to 0xff. Longer channels keep their top 8 bits: three digits shift right by 4
      // and four by 8.
      if (n == 1) return static_cast<uint8_t>(v << 4);
      return static_cast<uint8_t>(v >> (4 * (n - 2)));
    };
    auto r = chan(0), g = chan(1), b = chan(2);
    if (!r || !g || !b) return std::nullopt;
    return Rgb{*r, *g, *b};
  }
  return std::nullopt;
}

std::string format_color_reply(Rgb c) {
  char buf[32];
  // Each byte is written twice to make a 16-bit channel, 0x80 becoming 8080. This is a
  // multiplication by 257, so parse_channel turns it back into the same byte.
  std::snprintf(buf, sizeof buf, "rgb:%02x%02x/%02x%02x/%02x%02x", c.r, c.r, c.g, c.g, c.b, c.b);
  return buf;
}

std::optional<std::string> decode_base64(std::string_view in) {
  auto value = [](char c) -> int {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
  };
  std::string out;
  out.reserve(in.size() / 4 * 3);
  uint32_t acc = 0;
  int bits = 0;
  // Every character adds 6 bits, and a byte is taken out whenever 8 are ready. For "TWE=" the
  // first two give 1238 in 12 bits, and 1238 >> 4 = 77 is 'M'; the 4 bits left join the next
  // character to give 'a'. Old high bits may run off the top of acc unharmed, as only the lowest
  // ones are read.
  for (char c : in) {
    // Padding ends the data, and whatever bits are left over are dropped. Missing padding is
    // accepted, but any other foreign character, line breaks included, rejects the whole text.
    if (c == '=') break;
    int v = value(c);
    if (v < 0) return std::nullopt;
    acc = (acc << 6) | static_cast<uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<char>((acc >> bits) & 0xFF));
    }
  }
  return out;
}

}  // namespace

// Splits the leading number from an OSC string and hands the rest to its handler. A missing or
// malformed number drops the string. `bel` says how the string was ended, so that colour answers
// can end the same way.
void Terminal::osc_dispatch(std::string_view data, bool bel) {
  last_valid_ = false;
  std::string_view rest = data;
  size_t semi = rest.find(';');
  std::string_view number_text = rest.substr(0, semi);
  rest = semi == std::string_view::npos ? std::string_view{} : rest.substr(semi + 1);
  auto number = parse_uint(number_text);
  if (!number) return;
  switch (*number) {
    case 0:
    case 2:
      // "2" without a separator is ignored, whereas "2;" sets an empty title.
      if (semi == std::string_view::npos) return;
      if (rest.size() > options_.max_title_bytes) {
        // Reading rest[end] is in range because rest is longer than the limit. With a limit of 5,
        // "abcd" followed by a two-byte character is 6 bytes; byte 5 is a continuation byte, so
        // end drops to 4 and the character goes as a whole.
        size_t end = options_.max_title_bytes;
        // Back to the start of the character the limit falls in.
        while (end > 0 && (static_cast<uint8_t>(rest[end]) & 0xC0) == 0x80) --end;
        rest = rest.substr(0, end);
      }
      title_.assign(rest);
      if (callbacks_.title_changed) callbacks_.title_changed();
      return;
    case 1:
      return;  // icon name
    case 4:
      osc_palette(rest, bel);
      return;
    case 7:
      pwd_.assign(rest);
      return;
    case 8:
      osc_hyperlink(rest);
      return;
    case 10:
    case 11:
    case 12:
      osc_dynamic_color(static_cast<int>(*number), rest, bel);
      return;
    case 52:
      osc_clipboard(rest);
      return;
    case 104:
      osc_reset_palette(rest);
      return;
    case 110:
      fg_override_.reset();
      return;
    case 111:
      bg_override_.reset();
      return;
    case 112:
      cursor_override_.reset();
      return;
    case 133:
      osc_semantic_prompt(rest);
      return;
    case 7501:
      if (callbacks_.program_status && semi != std::string_view::npos)
        callbacks_.program_status(rest, bel);
      return;
    default:
      return;
  }
}

void Terminal::osc_palette(std::string_view rest, bool bel) {
  // Works through index and colour pairs. A bad index ends the list, while an unreadable colour
  // skips just its own pair. Changed entries are marked in palette_mask_, which osc_reset_palette
  // clears again.
  while (!rest.empty()) {
    auto index = parse_uint(next_field(rest));
    std::string_view spec = next_field(rest);
    if (!index || *index > 255) return;
    if (spec == "?") {
      std::string out = "\x1b]4;" + std::to_string(*index) + ";" +
                        format_color_reply(palette_.colors[*index]) + (bel ? "\a" : "\x1b\\");
      reply(out);
    } else if (auto c = parse_color_spec(spec)) {
      palette_.colors[*index] = *c;
      palette_mask_.set(*index);
    }
  }
}

void Terminal::osc_reset_palette(std::string_view rest) {
  // Without indices the whole palette goes back to the defaults. With a list, a bad index is
  // passed over and the rest still apply.
  if (rest.empty()) {
    palette_.colors = default_palette_;
    palette_mask_.reset();
    return;
  }
  while (!rest.empty()) {
    auto index = parse_uint(next_field(rest));
    if (index && *index < 256) {
      palette_.colors[*index] = default_palette_[*index];
      palette_mask_.reset(*index);
    }
  }
}

void Terminal::osc_dynamic_color(int number, std::string_view rest, bool bel) {
  // xterm: further values go to the next colours in order (OSC 10;fg;bg).
  for (; number <= 12 && !rest.empty(); ++number) {
    std::string_view spec = next_field(rest);
    std::optional<Rgb>* target =
        number == 10 ? &fg_override_ : number == 11 ? &bg_override_ : &cursor_override_;
    if (spec == "?") {
      // Queries report the colour in effect; a cursor without its own colour answers with the
      // foreground.
      Rgb current = number == 10   ? foreground()
                    : number == 11 ? background()
                                   : cursor_color().value_or(foreground());
      reply("\x1b]" + std::to_string(number) + ";" + format_color_reply(current) +
            (bel ? "\a" : "\x1b\\"));
    } else if (auto c = parse_color_spec(spec)) {
      *target = *c;
    }
  }
}

void Terminal::osc_hyperlink(std::string_view rest) {
  // Only the first ';' separates parameters from the address, so an address may itself contain
  // semicolons.
  size_t semi = rest.find(';');
  if (semi == std::string_view::npos) return;
  std::string_view params = rest.substr(0, semi);
  std::string_view uri = rest.substr(semi + 1);
  Cursor& c = screen_->cursor;
  // An empty address closes the current link: text printed from here on carries link 0, meaning
  // none.
  if (uri.empty()) {
    c.link = 0;
    return;
  }
  std::string_view id;
  while (!params.empty()) {
    size_t colon = params.find(':');
    std::string_view kv = params.substr(0, colon);
    params = colon == std::string_view::npos ? std::string_view{} : params.substr(colon + 1);
    if (kv.starts_with("id=")) id = kv.substr(3);
  }
  // An over-long link is not taken: what follows it prints unlinked.
  if (uri.size() > LinkTable::kMaxUriBytes || id.size() > LinkTable::kMaxIdBytes) {
    c.link = 0;
    return;
  }
  uint32_t link = links_.intern(uri, id);
  // A full table is collected once and the look-up tried again; if it is still full, the text
  // prints unlinked. The result must be compared with kFull before it is cast to LinkId.
  if (link == LinkTable::kFull) {
    collect_links();
    link = links_.intern(uri, id);
  }
  c.link = link == LinkTable::kFull ? 0 : static_cast<LinkId>(link);
}

void Terminal::osc_clipboard(std::string_view rest) {
  size_t semi = rest.find(';');
  if (semi == std::string_view::npos || !callbacks_.clipboard_write) return;
  std::string_view targets = rest.substr(0, semi);
  std::string_view payload = rest.substr(semi + 1);
  if (payload == "?") return;  // reading the clipboard is not offered to programs
  ClipboardLocation location = ClipboardLocation::standard;
  if (!targets.empty()) {
    // Only the first target letter counts; an empty list or another letter selects the standard
    // clipboard.
    if (targets[0] == 'p') location = ClipboardLocation::primary;
    else if (targets[0] == 's') location = ClipboardLocation::selection;
  }
  auto text = decode_base64(payload);
  // Text that does not decode leaves the clipboard untouched, while an empty payload decodes to an
  // empty text and is passed on.
  if (!text) return;
  ClipboardContent content{"text/plain", *text};
  // The request points at the local `content`, so the callback must copy whatever it wants to keep
  // after it returns.
  callbacks_.clipboard_write(ClipboardWrite{location, {&content, 1}});
}

void Terminal::osc_semantic_prompt(std::string_view rest) {
  if (rest.empty()) return;
  char mark = rest[0];
  std::string_view params = rest.substr(1);
  Screen& s = *screen_;
  // Replaces just the prompt bits of the cursor's row and keeps its other flags.
  auto mark_row = [&](SemanticRow kind) {
    auto& flags = s.meta(s.cursor.y).flags;
    flags = static_cast<uint16_t>((flags & ~row_flag::prompt_mask) |
                                  (static_cast<uint16_t>(kind) << row_flag::prompt_shift));
  };
  std::optional<SemanticPromptKind> kind;
  switch (mark) {
    case 'A':
    case 'N':
    case 'P':
      mark_row(mark == 'P' ? SemanticRow::prompt_continuation : SemanticRow::prompt);
      kind = SemanticPromptKind::prompt_start;
      break;
    case 'B':
    case 'I':
      kind = SemanticPromptKind::input_start;
      break;
    case 'C':
      kind = SemanticPromptKind::output_start;
      break;
    case 'D':
      kind = SemanticPromptKind::command_end;
      break;
    case 'L':
      // Fresh line: start a new line unless the cursor is already at its start.
      if (s.cursor.x != 0) {
        carriage_return();
        index();
      }
      return;
    default:
      return;
  }
  // `params` starts right after the mark and keeps its separator: "D;0" arrives as ";0". It views
  // the OSC data, so it should not be held beyond the call.
  if (callbacks_.semantic_prompt) callbacks_.semantic_prompt(SemanticPrompt{*kind, mark, params});
}

// ---------------------------------------------------------------- DCS

void Terminal::dcs_hook(const Sequence& seq) {
  last_valid_ = false;
  // The header is copied because the answer is given only in dcs_unhook, once dcs_put has gathered
  // the data.
  dcs_ = seq;
  dcs_data_.clear();
  uint8_t inter = seq.intermediate();
  // Only status requests are answered: DECRQSS ($q) and XTGETTCAP (+q).
  dcs_active_ = seq.final == 'q' && (inter == '$' || inter == '+') && seq.prefix == 0;
}

void Terminal::dcs_put(uint8_t b) {
  // Bytes beyond 4096 are dropped silently, which bounds the memory one string can take.
  if (dcs_active_ && dcs_data_.size() < 4096) dcs_data_.push_back(static_cast<char>(b));
}

// Answers the request gathered since dcs_hook. The data names a setting by the ending of the
// sequence that sets it, and the reply holds the full parameters with that ending, behind "1$r";
// an unknown name gets "0$r".
void Terminal::dcs_unhook() {
  if (!dcs_active_) return;
  dcs_active_ = false;
  if (dcs_.intermediate() == '+') {
    // No terminfo capabilities are offered through XTGETTCAP.
    reply("\x1bP0+r\x1b\\");
    return;
  }
  const Cursor& c = screen_->cursor;
  std::string value;
  auto num = [&](unsigned v) { value += std::to_string(v); };
  if (dcs_data_ == "m") {
    const Style& st = c.style;
    // Starting from 0 makes the answer a complete description: sent back as SGR, it resets first
    // and then sets each attribute. Bold on palette colour 1 reads "0;1;31m".
    value = "0";
    auto flag = [&](uint16_t f, char code) {
      if (!st.has(f)) return;
      value += ';';
      value += code;
    };
    flag(attr::bold, '1');
    flag(attr::faint, '2');
    flag(attr::italic, '3');
    if (st.underline != Underline::none) value += ";4";
    flag(attr::blink, '5');
    flag(attr::inverse, '7');
    flag(attr::invisible, '8');
    flag(attr::strikethrough, '9');
    auto color = [&](Color col, unsigned base, unsigned bright, unsigned ext) {
      if (col.kind == Color::Kind::none) return;
      value += ';';
      // The shortest code that fits is used: index 3 as foreground gives 33, index 11 gives 90 +
      // 11 - 8 = 93, and index 200 gives "38:5:200".
      if (col.kind == Color::Kind::palette && col.index() < 8) {
        num(base + col.index());
      } else if (col.kind == Color::Kind::palette && col.index() < 16) {
        num(bright + col.index() - 8);
      } else if (col.kind == Color::Kind::palette) {
        num(ext);
        value += ":5:";
        num(col.index());
      } else {
        num(ext);
        // The empty field between the colons is the colour space, so read_extended_color counts
        // five fields and finds red in the right place.
        value += ":2::";
        num(col.r);
        value += ':';
        num(col.g);
        value += ':';
        num(col.b);
      }
    };
    color(st.fg, 30, 90, 38);
    color(st.bg, 40, 100, 48);
    value += 'm';
  } else if (dcs_data_ == "r") {
    // Margins are stored from 0 and reported from 1, undoing the subtraction made when they were
    // set.
    num(margins_.top + 1u);
    value += ';';
    num(margins_.bottom + 1u);
    value += 'r';
  } else if (dcs_data_ == "s") {
    num(margins_.left + 1u);
    value += ';';
    num(margins_.right + 1u);
    value += 's';
  } else if (dcs_data_ == " q") {
    unsigned n = 0;
    if (!cursor_default_) {
      // Starts from the blinking number of the shape and adds one when blinking is off: a steady
      // underline is 3 + 1 = 4. The default shape stays 0.
      n = cursor_style_ == CursorStyle::bar ? 5 : cursor_style_ == CursorStyle::underline ? 3 : 1;
      if (!modes_.get(Mode::cursor_blinking)) ++n;
    }
    num(n);
    value += " q";
  } else if (dcs_data_ == "\"q") {
    value += c.protect ? '1' : '0';
    value += "\"q";
  } else {
    reply("\x1bP0$r\x1b\\");
    return;
  }
  std::string out = "\x1bP1$r";
  out += value;
  out += "\x1b\\";
  reply(out);
}

}  // namespace vt
