/*
 * Turns mouse events, focus changes and pastes into the bytes a program reads. For the mouse,
 * from_terminal picks tracking and format from the modes, then encode filters the event, maps its
 * pixels to a cell, builds the button number and writes it in the chosen format. The last cell is
 * the one thing remembered between calls, so a MouseEncoder should live as long as its stream of
 * events.
 */
#include "terminal-engine/vt/mouse_encoder.h"

#include <algorithm>
#include <cmath>

#include "terminal-engine/vt/key_encoder.h"
#include "terminal-engine/vt/terminal.h"
#include "terminal-engine/vt/unicode.h"

namespace vt {
namespace {

// The codes leave bits 4, 8, 16 and 32 clear, so encode can add modifiers and motion without a
// clash. 3 stands for no button.
int button_code(MouseButton b) {
  switch (b) {
    case MouseButton::left: return 0;
    case MouseButton::middle: return 1;
    case MouseButton::right: return 2;
    case MouseButton::four: return 64;
    case MouseButton::five: return 65;
    case MouseButton::six: return 66;
    case MouseButton::seven: return 67;
    case MouseButton::eight: return 128;
    case MouseButton::nine: return 129;
    case MouseButton::ten: return 130;
    case MouseButton::eleven: return 131;
    case MouseButton::none: return 3;
  }
  return 3;
}

// Relies on four to seven being consecutive in MouseButton.
bool is_wheel(MouseButton b) { return b >= MouseButton::four && b <= MouseButton::seven; }

}  // namespace

MouseEncoderOptions MouseEncoderOptions::from_terminal(const Terminal& t) {
  MouseEncoderOptions o;
  // Several modes can be on at once; the widest tracking wins. With none on, tracking stays none
  // and encode writes nothing.
  if (t.mode(Mode::mouse_any)) o.tracking = MouseTracking::any;
  else if (t.mode(Mode::mouse_button)) o.tracking = MouseTracking::button;
  else if (t.mode(Mode::mouse_normal)) o.tracking = MouseTracking::normal;
  else if (t.mode(Mode::mouse_x10)) o.tracking = MouseTracking::x10;
  if (t.mode(Mode::mouse_sgr_pixels)) o.format = MouseFormat::sgr_pixels;
  else if (t.mode(Mode::mouse_sgr)) o.format = MouseFormat::sgr;
  else if (t.mode(Mode::mouse_urxvt)) o.format = MouseFormat::urxvt;
  else if (t.mode(Mode::mouse_utf8)) o.format = MouseFormat::utf8;
  Size s = t.size();
  o.geometry.cell_width = s.cell_width;
  o.geometry.cell_height = s.cell_height;
  o.geometry.screen_width = static_cast<uint32_t>(s.cols) * s.cell_width;
  o.geometry.screen_height = static_cast<uint32_t>(s.rows) * s.cell_height;
  // Padding and any_button_pressed keep their defaults here; the caller fills them in if needed.
  return o;
}

void MouseEncoder::encode(const MouseEvent& ev, const MouseEncoderOptions& o, std::string& out) {
  const MouseTracking tracking = o.tracking;
  if (tracking == MouseTracking::none) return;
  if (tracking == MouseTracking::x10 &&
      (ev.action != MouseAction::press || ev.button == MouseButton::none ||
       button_code(ev.button) > 2))
    return;
  if (ev.action == MouseAction::motion) {
    if (tracking == MouseTracking::normal || tracking == MouseTracking::x10) return;
    // Button tracking lets motion through if either the caller's flag or the event itself names a
    // held button.
    if (tracking == MouseTracking::button && !o.any_button_pressed && ev.button == MouseButton::none)
      return;
  }
  if (ev.action == MouseAction::release && is_wheel(ev.button)) return;

  const MouseGeometry& g = o.geometry;
  // Removes the padding and limits the result to 0..extent-1: v 805, pad 5, extent 800 gives 799.
  // An extent of 0 means no upper limit.
  auto clamp_px = [](float v, uint32_t pad, uint32_t extent) -> uint32_t {
    if (!std::isfinite(v)) return 0;
    double p = static_cast<double>(v) - pad;
    if (p < 0) return 0;
    if (extent > 0 && p >= extent) return extent - 1;
    return static_cast<uint32_t>(p);
  };
  // The comparison keeps the unsigned subtraction from wrapping when the padding is as large as
  // the screen.
  uint32_t inner_w = g.screen_width > g.padding_left + g.padding_right
                         ? g.screen_width - g.padding_left - g.padding_right
                         : g.screen_width;
  uint32_t inner_h = g.screen_height > g.padding_top + g.padding_bottom
                         ? g.screen_height - g.padding_top - g.padding_bottom
                         : g.screen_height;
  uint32_t px = clamp_px(ev.x, g.padding_left, inner_w);
  uint32_t py = clamp_px(ev.y, g.padding_top, inner_h);
  CellPos cell{px / std::max<uint32_t>(g.cell_width, 1), py / std::max<uint32_t>(g.cell_height, 1)};

  // Motion is reported once per cell (pixel reports excepted).
  if (ev.action == MouseAction::motion && o.format != MouseFormat::sgr_pixels && last_cell_ &&
      *last_cell_ == cell)
    return;
  // Presses and releases are stored too, so motion within the cell just clicked stays silent.
  last_cell_ = cell;

  int cb = button_code(ev.button);
  bool sgr = o.format == MouseFormat::sgr || o.format == MouseFormat::sgr_pixels;
  // Only the SGR forms can say which button was released, through their final 'm'; the others send
  // 3.
  if (ev.action == MouseAction::release && !sgr) cb = 3;
  // Dragging left with Ctrl held gives 0 + 32 + 16 = 48.
  if (ev.action == MouseAction::motion) cb += 32;
  if (tracking != MouseTracking::x10) {
    if (ev.mods & mod::shift) cb += 4;
    if (ev.mods & mod::alt) cb += 8;
    if (ev.mods & mod::ctrl) cb += 16;
  }
  uint32_t col = cell.col + 1, row = cell.row + 1;

  switch (o.format) {
    case MouseFormat::x10: {
      if (col > 223 || row > 223) return;  // beyond what one byte can carry
      out += "\x1b[M";
      out += static_cast<char>(32 + cb);
      out += static_cast<char>(32 + col);
      out += static_cast<char>(32 + row);
      return;
    }
    case MouseFormat::utf8: {
      // 32 + 2015 = 2047, the last code point that fits in two UTF-8 bytes.
      if (col > 2015 || row > 2015) return;
      out += "\x1b[M";
      unicode::append_utf8(out, static_cast<char32_t>(32 + cb));
      unicode::append_utf8(out, static_cast<char32_t>(32 + col));
      unicode::append_utf8(out, static_cast<char32_t>(32 + row));
      return;
    }
    case MouseFormat::sgr:
    case MouseFormat::sgr_pixels: {
      if (o.format == MouseFormat::sgr_pixels) {
        col = px + 1;
        row = py + 1;
      }
      out += "\x1b[<" + std::to_string(cb) + ";" + std::to_string(col) + ";" + std::to_string(row);
      out += ev.action == MouseAction::release ? 'm' : 'M';
      return;
    }
    case MouseFormat::urxvt:
      // Only the button carries the offset of 32: a left press at column 5, row 3 sends 32;5;3.
      out += "\x1b[" + std::to_string(32 + cb) + ";" + std::to_string(col) + ";" +
             std::to_string(row) + "M";
      return;
  }
}

// Does not check the focus mode; that is up to the caller.
void encode_focus(bool gained, std::string& out) { out += gained ? "\x1b[I" : "\x1b[O"; }

void encode_paste(std::string_view text, bool bracketed, std::string& out) {
  if (bracketed) {
    out += "\x1b[200~";
    size_t start = out.size();
    out += text;
    // Starts after the opening marker and runs before the closing one is added, so both keep their
    // own ESC, as do bytes already in out.
    std::replace(out.begin() + static_cast<std::ptrdiff_t>(start), out.end(), '\x1b', ' ');
    out += "\x1b[201~";
  } else {
    size_t start = out.size();
    out += text;
    std::replace(out.begin() + static_cast<std::ptrdiff_t>(start), out.end(), '\n', '\r');
  }
}

}  // namespace vt
