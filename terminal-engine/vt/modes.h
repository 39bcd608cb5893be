/*
 * Expands one macro list twice, into an enum and into a table in the same order, so a mode's
 * enumerator value is both its row in the table and its bit in a ModeSet. A number arriving from a
 * program goes through find_mode to get a Mode, which then selects the bit to read or write. A new
 * ModeSet copies its starting values from the table.
 */
#pragma once
// Every ANSI and DEC private mode the terminal knows, with its number and default value.

#include <bitset>
#include <cstdint>
#include <optional>

namespace vt {

// Arguments are name, number, ansi and default. The number alone is not a key: 4 is insert as an
// ANSI mode and slow_scroll as a private one, so number and ansi must be unique together.
#define VT_MODES(X)                                       \
  X(keyboard_action, 2, true, false)                      \
  X(insert, 4, true, false)                               \
  X(send_receive, 12, true, true)                         \
  X(linefeed, 20, true, false)                            \
  X(cursor_keys, 1, false, false)                         \
  X(column_132, 3, false, false)                          \
  X(slow_scroll, 4, false, false)                         \
  X(reverse_colors, 5, false, false)                      \
  X(origin, 6, false, false)                              \
  X(wraparound, 7, false, true)                           \
  X(autorepeat, 8, false, false)                          \
  X(mouse_x10, 9, false, false)                           \
  X(cursor_blinking, 12, false, false)                    \
  X(cursor_visible, 25, false, true)                      \
  X(enable_column_132, 40, false, false)                  \
  X(reverse_wrap, 45, false, false)                       \
  X(alt_screen_legacy, 47, false, false)                  \
  X(keypad_keys, 66, false, false)                        \
  X(backarrow_sends_bs, 67, false, false)                 \
  X(left_right_margins, 69, false, false)                 \
  X(mouse_normal, 1000, false, false)                     \
  X(mouse_button, 1002, false, false)                     \
  X(mouse_any, 1003, false, false)                        \
  X(focus_events, 1004, false, false)                     \
  X(mouse_utf8, 1005, false, false)                       \
  X(mouse_sgr, 1006, false, false)                        \
  X(alternate_scroll, 1007, false, true)                  \
  X(mouse_urxvt, 1015, false, false)                      \
  X(mouse_sgr_pixels, 1016, false, false)                 \
  X(ignore_keypad_with_numlock, 1035, false, true)        \
  X(alt_esc_prefix, 1036, false, true)                    \
  X(alt_sends_escape, 1039, false, false)                 \
  X(reverse_wrap_extended, 1045, false, false)            \
  X(alt_screen, 1047, false, false)                       \
  X(save_cursor, 1048, false, false)                      \
  X(alt_screen_save_cursor_clear, 1049, false, false)     \
  X(bracketed_paste, 2004, false, false)                  \
  X(synchronized_output, 2026, false, false)              \
  X(grapheme_cluster, 2027, false, false)                 \
  X(report_color_scheme, 2031, false, false)              \
  X(light_dark_sync, 2033, false, false)                  \
  X(in_band_size_reports, 2048, false, false)             \
  X(clipboard_paste_events, 5522, false, false)

// count is not a mode but the number of rows, and must stay last because it sizes the bitset in
// ModeSet.
enum class Mode : uint8_t {
#define VT_MODE_ENUM(name, number, ansi, def) name,
  VT_MODES(VT_MODE_ENUM)
#undef VT_MODE_ENUM
      count
};

struct ModeInfo {
  Mode mode;
  uint16_t number;
  bool ansi;
  bool default_value;
};

inline constexpr ModeInfo kModeTable[] = {
#define VT_MODE_INFO(name, number, ansi, def) {Mode::name, number, ansi, def},
    VT_MODES(VT_MODE_INFO)
#undef VT_MODE_INFO
};

// Indexing works because enum and table come from the same list. Mode::count has no row and must
// not be passed.
constexpr const ModeInfo& mode_info(Mode m) { return kModeTable[static_cast<size_t>(m)]; }

// Linear search on both fields: (12, true) gives send_receive, (12, false) gives cursor_blinking,
// and an unlisted pair gives nullopt.
constexpr std::optional<Mode> find_mode(uint16_t number, bool ansi) {
  for (const auto& info : kModeTable)
    if (info.number == number && info.ansi == ansi) return info.mode;
  return std::nullopt;
}

class ModeSet {
 public:
  ModeSet() { reset(); }
  // The bitset's operator[] does no range check, so m must be below Mode::count.
  bool get(Mode m) const { return bits_[static_cast<size_t>(m)]; }
  void set(Mode m, bool v) { bits_[static_cast<size_t>(m)] = v; }
  // Overwrites every bit, since each mode has a row, so earlier settings do not survive:
  // wraparound returns to true, insert to false.
  void reset() {
    for (const auto& info : kModeTable) set(info.mode, info.default_value);
  }
  friend bool operator==(const ModeSet&, const ModeSet&) = default;

 private:
  std::bitset<static_cast<size_t>(Mode::count)> bits_;
};

}  // namespace vt
