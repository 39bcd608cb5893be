#pragma once
// Mouse events to xterm mouse reports: tracking modes 9/1000/1002/1003 in the formats X10,
// UTF-8 (1005), SGR (1006), urxvt (1015) and SGR pixels (1016).

#include <cstdint>
#include <optional>
#include <string>

namespace vt {

class Terminal;

enum class MouseButton : uint8_t { none, left, middle, right, four, five, six, seven, eight, nine, ten, eleven };
enum class MouseAction : uint8_t { press, release, motion };
enum class MouseTracking : uint8_t { none, x10, normal, button, any };
enum class MouseFormat : uint8_t { x10, utf8, sgr, urxvt, sgr_pixels };

struct MouseEvent {
  MouseAction action = MouseAction::press;
  MouseButton button = MouseButton::none;
  uint8_t mods = 0;  // mod:: bits of key_encoder.h
  float x = 0;       // pixels from the top-left corner of the terminal area
  float y = 0;
};

struct MouseGeometry {
  uint32_t screen_width = 0;  // pixels
  uint32_t screen_height = 0;
  uint32_t cell_width = 1;
  uint32_t cell_height = 1;
  uint32_t padding_top = 0, padding_bottom = 0, padding_left = 0, padding_right = 0;
};

struct MouseEncoderOptions {
  MouseTracking tracking = MouseTracking::none;
  MouseFormat format = MouseFormat::x10;
  MouseGeometry geometry;
  bool any_button_pressed = false;

  // Tracking mode and format from the terminal's modes; geometry from its size.
  static MouseEncoderOptions from_terminal(const Terminal& t);
};

class MouseEncoder {
 public:
  // Appends the report for the event to `out`; nothing when the mode does not report it.
  void encode(const MouseEvent& event, const MouseEncoderOptions& options, std::string& out);
  // Forgets the last reported cell (after a resize).
  void reset() { last_cell_.reset(); }

 private:
  struct CellPos {
    uint32_t col, row;
    friend bool operator==(CellPos, CellPos) = default;
  };
  std::optional<CellPos> last_cell_;
};

// Focus report (CSI I / CSI O) for a terminal with mode 1004.
void encode_focus(bool gained, std::string& out);

// A paste. Bracketed (mode 2004): wrapped in CSI 200~ … CSI 201~, and every ESC inside becomes a
// space so that the pasted text cannot end the bracket early or smuggle sequences. Otherwise
// line feeds become carriage returns, as typed Enter keys would be.
void encode_paste(std::string_view text, bool bracketed, std::string& out);

}  // namespace vt
