#pragma once
// vt::Terminal: one xterm-compatible terminal — the parser, both screens with the primary
// screen's scrollback, modes, palette, and the replies and callbacks with which it answers the
// program. Everything runs synchronously on the caller's thread: callbacks are invoked from inside
// feed().

#include <array>
#include <bitset>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "terminal-engine/vt/cell.h"
#include "terminal-engine/vt/continuation.h"
#include "terminal-engine/vt/grid_ref.h"
#include "terminal-engine/vt/modes.h"
#include "terminal-engine/vt/parser.h"
#include "terminal-engine/vt/screen.h"
#include "terminal-engine/vt/style_table.h"

namespace vt {

struct Size {
  uint16_t cols = 80;
  uint16_t rows = 24;
  uint16_t cell_width = 1;   // pixels
  uint16_t cell_height = 1;  // pixels
  friend bool operator==(const Size&, const Size&) = default;
};

enum class ClipboardLocation : uint8_t { standard, primary, selection };
struct ClipboardContent {
  std::string_view mime;
  std::string_view data;
};
struct ClipboardWrite {
  ClipboardLocation location = ClipboardLocation::standard;
  std::span<const ClipboardContent> contents;
};
enum class ClipboardResult : uint8_t { success = 0, unsupported = 2, invalid_data = 4 };

struct SizeReport {
  uint16_t rows = 0;
  uint16_t cols = 0;
  uint32_t cell_width = 0;
  uint32_t cell_height = 0;
};

// The reply number of CSI ? 997 ; n n.
enum class ColorScheme : uint8_t { dark = 1, light = 2 };

struct DeviceAttributes {
  uint16_t conformance_level = 62;
  std::vector<uint16_t> features{22};
  uint16_t device_type = 1;
  uint16_t firmware_version = 1;
  uint16_t rom_cartridge = 0;
  uint32_t unit_id = 0;
};

enum class SemanticPromptKind : uint8_t { prompt_start, input_start, output_start, command_end };
struct SemanticPrompt {
  SemanticPromptKind kind;
  char mark;                    // the OSC 133 letter
  std::string_view parameters;  // what followed the letter (";aid=…", exit code)
};

struct Callbacks {
  // Bytes to write back to the program (answers to queries). Without it, replies queue up and
  // are taken with Terminal::take_replies().
  std::function<void(std::string_view)> write_pty;
  std::function<void()> bell;
  std::function<ClipboardResult(const ClipboardWrite&)> clipboard_write;
  std::function<std::optional<SizeReport>()> size;
  std::function<std::optional<ColorScheme>()> color_scheme;
  std::function<std::optional<DeviceAttributes>()> device_attributes;
  std::function<std::string()> xtversion;
  std::function<void()> title_changed;
  std::function<void(const SemanticPrompt&)> semantic_prompt;
  // After a full reset (RIS) read from the stream.
  std::function<void()> reset;
  // OSC 7501: the payload after "7501;" and whether BEL ended it. A full reset read from the
  // stream reports the payload "state=clear" first, so that every status is withdrawn.
  std::function<void(std::string_view payload, bool bel)> program_status;
};

struct Palette {
  std::array<Rgb, 256> colors{};
  static const std::array<Rgb, 256>& defaults();
};

// Which colours a program changed (as opposed to the theme's defaults).
struct ColorOrigins {
  uint8_t overrides = 0;  // 1 foreground, 2 background, 4 cursor colour
  std::array<uint8_t, 32> palette{};
  friend bool operator==(const ColorOrigins&, const ColorOrigins&) = default;
};

struct Scrollbar {
  uint64_t total = 0;   // rows: history plus active area
  uint64_t offset = 0;  // first viewport row, counted from the oldest row
  uint64_t len = 0;     // viewport rows
};

struct Margins {
  uint16_t top = 0, bottom = 0, left = 0, right = 0;
};

enum class ProtectionMode : uint8_t { off, iso, dec };

// One row as stored, wherever it lives (grid or history).
struct RowView {
  const Cell* cells = nullptr;
  uint16_t used = 0;
  uint16_t cols = 0;
  uint16_t flags = 0;
  const Screen* screen = nullptr;  // grid row
  uint16_t grid_y = 0;
  const Page* page = nullptr;  // history row
  uint32_t page_row = 0;

  Cell cell(uint16_t x) const { return x < used ? cells[x] : Cell{}; }
  const std::u32string* grapheme(uint16_t x) const {
    if (x >= used || !cells[x].has_grapheme()) return nullptr;
    return page ? page->grapheme(page_row, x) : screen->grapheme(grid_y, x);
  }
  bool wrapped() const { return flags & row_flag::wrapped; }
};

enum class CompressionMode : uint8_t { incremental = 0, full = 1 };
enum class CompressionResult : uint8_t { unsupported = 0, pending = 1, complete = 2 };

struct TerminalOptions {
  Size size;
  size_t scrollback_bytes = 4 * 1024 * 1024;
  // The longest title kept (OSC 0 and 2): a longer one is cut at a character boundary, so that
  // a program cannot make every copy of the title, and every message that carries it, large.
  // Left at its default, a title is bounded only by the parser's limit on an OSC string.
  size_t max_title_bytes = SIZE_MAX;
};

// Applies the parameters of one SGR sequence (at least one) to a style.
void apply_sgr_to(Style& st, const Params& p);

class Terminal {
 public:
  explicit Terminal(const TerminalOptions& options = {});
  Terminal(const Terminal&) = delete;
  Terminal& operator=(const Terminal&) = delete;

  void set_callbacks(Callbacks callbacks) { callbacks_ = std::move(callbacks); }
  Callbacks& callbacks() { return callbacks_; }

  // Processes program output. Input may be split anywhere.
  void feed(std::string_view bytes) {
    feed(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
  }
  void feed(const uint8_t* data, size_t len);

  // New size (clamped to at least 1×1). The primary screen keeps its scrollback.
  void resize(Size size);
  // Full reset (as RIS), without the stream callbacks.
  void full_reset();

  std::string take_replies() { return std::exchange(replies_, {}); }

  // --- state ---
  Size size() const { return size_; }
  uint16_t cols() const { return size_.cols; }
  uint16_t rows() const { return size_.rows; }
  const std::string& title() const { return title_; }
  // Titles saved by CSI 22 t, oldest first.
  const std::vector<std::string>& title_stack() const { return title_stack_; }
  const std::string& pwd() const { return pwd_; }
  ScreenKind active_screen() const { return screen_ == &primary_ ? ScreenKind::primary : ScreenKind::alternate; }
  Screen& screen() { return *screen_; }
  const Screen& screen() const { return *screen_; }
  const Screen& screen(ScreenKind k) const { return k == ScreenKind::primary ? primary_ : alternate_; }
  // Whether the alternate screen was ever entered since the last reset.
  bool alternate_used() const { return alternate_used_; }
  bool mode(Mode m) const { return modes_.get(m); }
  const ModeSet& modes() const { return modes_; }
  bool mouse_tracking() const;
  const Margins& margins() const { return margins_; }
  const std::vector<bool>& tabstops() const { return tabstops_; }
  uint8_t modify_other_keys() const { return modify_other_keys_; }
  uint8_t kitty_keyboard_flags() const {
    return screen_->kitty_flags[screen_->kitty_index];
  }
  ProtectionMode protection_mode() const { return protection_mode_; }
  CursorStyle cursor_style() const { return cursor_style_; }
  bool cursor_style_is_default() const { return cursor_default_; }
  const StyleTable& styles() const { return styles_; }
  // Collections of unused styles since the terminal was made.
  uint64_t style_collections() const { return style_collections_; }
  const LinkTable& links() const { return links_; }
  ParserState parser_state() const { return parser_.state(); }
  // Continuation tracking (0 switches it off) and the bytes to feed back after a replay.
  void set_continuation_limit(size_t max_bytes) { continuation_.set_limit(max_bytes, parser_); }
  size_t continuation_limit() const { return continuation_.limit(); }
  std::optional<std::string> continuation() const { return continuation_.bytes(); }
  // A sequence under way that outgrew the continuation: carried as its kind instead, so that a
  // replay resumes inside it and drops its rest rather than printing it.
  std::optional<DroppedSequence> dropped_continuation() const {
    return continuation_.overflowed() ? parser_.dropped_kind() : std::nullopt;
  }
  // Resumes inside such a sequence; false (nothing done) unless the parser is in the ground state.
  bool resume_dropped(DroppedSequence kind);
  bool parser_utf8_pending() const { return parser_.utf8_pending(); }

  // --- colours ---
  const Palette& palette() const { return palette_; }
  const std::bitset<256>& palette_overrides() const { return palette_mask_; }
  // New default palette (theme): entries no program changed take the new value.
  void set_default_palette(const std::array<Rgb, 256>& colors);
  void set_default_foreground(Rgb c) { default_fg_ = c; }
  void set_default_background(Rgb c) { default_bg_ = c; }
  void set_default_cursor_color(std::optional<Rgb> c) { default_cursor_ = c; }
  Rgb foreground() const { return fg_override_.value_or(default_fg_); }
  Rgb background() const { return bg_override_.value_or(default_bg_); }
  std::optional<Rgb> cursor_color() const { return cursor_override_ ? cursor_override_ : default_cursor_; }
  std::optional<Rgb> foreground_override() const { return fg_override_; }
  std::optional<Rgb> background_override() const { return bg_override_; }
  std::optional<Rgb> cursor_color_override() const { return cursor_override_; }
  ColorOrigins color_origins() const;
  // Puts back which colours were the program's after a replay; false for overrides above 7.
  bool restore_color_origins(const ColorOrigins& origins);
  // A colour of a style resolved against the palette; nullopt for the default colour.
  std::optional<Rgb> resolve(Color c) const;

  // --- rows and viewport ---
  // Rows of a screen counted from its oldest history row: history first, then the grid.
  size_t total_rows(ScreenKind k) const;
  RowView line(ScreenKind k, size_t index) const;
  RowView grid_row(uint16_t y) const { return line(active_screen(), screen_->history().size() + y); }
  RowView viewport_row(uint16_t y) const;
  Scrollbar scrollbar() const;
  void scroll_viewport_bottom() { screen_->viewport_offset = 0; }
  void scroll_viewport_top() { screen_->viewport_offset = screen_->history().size(); }
  // Negative moves toward older output.
  void scroll_viewport_delta(int64_t delta);
  // The visible rows as text: one line per row, trailing blanks trimmed, spacer cells left out.
  std::string viewport_text() const;

  // --- scrollback compression ---
  // Compresses cold scrollback pages with zstd: one page per incremental step (pending while
  // more remain), or all at once. Reading a compressed page (formatting, rendering, selection)
  // loads a copy and leaves it compressed; the next step frees that copy again.
  CompressionResult compress(CompressionMode mode = CompressionMode::incremental);
  // Moves with every change (output, resize, reset, compression work): an unchanged value tells
  // an idle caller that the terminal stayed quiet.
  uint64_t compression_activity() const { return activity_; }

  // --- grid references (grid_ref.h) ---
  // Process-wide number of this terminal, from 1.
  uint64_t id() const { return id_; }
  // The cell at a point of the active screen, or of the given screen; nullopt off the grid.
  std::optional<GridRef> grid_ref(Point p) const { return grid_ref(active_screen(), p); }
  std::optional<GridRef> grid_ref(ScreenKind screen, Point p) const;
  // Where a cell is now, in the given space; nullopt for a reference of another terminal, a
  // pruned row, or a row outside the space (above the active area, out of the viewport).
  std::optional<Point> point(const GridRef& ref, PointSpace space) const;
  // The row and cell of a reference (an empty row and blank cell when it is not valid).
  RowView row(const GridRef& ref) const;
  Cell cell(const GridRef& ref) const { return row(ref).cell(ref.x); }
  // The cell's code points: its character and any combining marks (empty for a blank cell).
  std::u32string graphemes(const GridRef& ref) const;
  // The URI of the cell's hyperlink, empty when it has none.
  std::string_view hyperlink_uri(const GridRef& ref) const;
  // Follows a cell from now on (an empty handle for an invalid reference).
  TrackedRef track(const GridRef& ref);
  // Where a tracked cell is now; nullopt once it is gone or for another terminal's reference.
  std::optional<GridRef> grid_ref(const TrackedRef& ref) const;

  // The terminal's own selection, the one a renderer highlights. Its ends are tracked, so it
  // follows the text; it is reported only while its screen is active and both ends exist.
  // False (and no change) when the references are not of this terminal or not on one screen.
  bool set_selection(const GridRef& a, const GridRef& b, bool rectangle);
  void clear_selection() { selection_ = {}; }
  std::optional<Selection> selection() const;

 private:
  friend class Parser;

  // parser events
  void print(char32_t cp);
  // After a character of `width` columns was written at the cursor: the row marked, the last
  // character noted for combining and repeating, and the cursor moved on (or left to wrap).
  [[gnu::always_inline]] inline void printed(Screen& s, char32_t cp, int width, uint16_t right,
                                             bool clustering);
  // Inlined into the parser's loop: programs that place every character print them one by one.
  [[gnu::always_inline]] inline void print_ascii(const uint8_t* p, size_t n);
  void print_ascii_run(const uint8_t* p, size_t n);  // any state, wrapping as it goes
  // Output that is mostly lines of plain text: reads line feeds, carriage returns and printable
  // ASCII from p (which holds one of the two controls) and returns where anything else starts.
  const uint8_t* line_run(const uint8_t* p, const uint8_t* end);
  void execute(uint8_t c);
  void esc_dispatch(const Sequence& s);
  // Cursor positioning comes before every cell of programs that paint the screen at random:
  // it is read here, the rest in csi_dispatch_any().
  void csi_dispatch(const Sequence& s) {
    if (s.final == 'H' && s.prefix == 0 && s.intermediate_count == 0) {
      last_valid_ = false;
      move_to(s.params.get(1, 1) - 1, s.params.get(0, 1) - 1);
      return;
    }
    csi_dispatch_any(s);
  }
  void csi_dispatch_any(const Sequence& s);
  // "CSI row ; col H" read whole by the parser; zero is the default, as for any parameter.
  void cursor_position(uint16_t row, uint16_t col) {
    last_valid_ = false;
    move_to((col == 0 ? 1 : col) - 1, (row == 0 ? 1 : row) - 1);
  }
  void osc_dispatch(std::string_view data, bool bel);
  void dcs_hook(const Sequence& s);
  void dcs_put(uint8_t b);
  void dcs_unhook();
  void apc_start() {}
  void apc_put(uint8_t) {}
  void apc_end() {}

  // editing
  // Inlined: every printed run asks for it, and the answer is nearly always the id at hand.
  [[gnu::always_inline]] StyleId style_id() {
    const Cursor& c = screen_->cursor;
    return c.style_dirty ? intern_cursor_style() : c.style_id;
  }
  StyleId intern_cursor_style();
  // The style's id; when the table is full, after collecting unused styles (0 when none was
  // freed, or while collections pause).
  StyleId intern_style(const Style& style);
  // The cell that erasing leaves: blank, with the current background colour.
  Cell blank() {
    const Color bg = screen_->cursor.style.bg;
    if (bg.is_none()) return Cell{};
    if (bg == blank_bg_ && blank_style_ != 0) return Cell{0, blank_style_, 0};
    return intern_blank(bg);
  }
  Cell intern_blank(Color bg);
  uint16_t left_edge() const { return screen_->cursor.x >= margins_.left ? margins_.left : 0; }
  uint16_t right_edge() const {
    return screen_->cursor.x <= margins_.right ? margins_.right : size_.cols - 1;
  }
  bool full_width_margins() const { return margins_.left == 0 && margins_.right == size_.cols - 1; }
  void wrap_line();
  void index();
  void reverse_index();
  void linefeed();
  void carriage_return();
  void backspace();
  void tab_forward(uint16_t n);
  void tab_backward(uint16_t n);
  void scroll_up(uint16_t n);
  void scroll_down(uint16_t n);
  void insert_lines(uint16_t n);
  void delete_lines(uint16_t n);
  void erase_display(uint16_t mode, bool selective);
  void erase_line(uint16_t mode, bool selective);
  void erase_cells(uint16_t y, uint16_t x0, uint16_t x1, bool selective);
  void set_cursor(int x, int y);  // absolute, clamped, leaves pending wrap
  void move_to(int col, int row);  // CUP semantics (origin aware), 0-based
  void save_cursor();
  void restore_cursor();
  void switch_screen(bool alternate);
  void set_mode(Mode m, bool value);
  void set_modes(const Sequence& s, bool value);
  void report_mode(const Sequence& s);
  void apply_sgr(const Params& p);
  void soft_reset();
  void stream_reset();
  void reset_margins();
  void reset_tabstops();
  void decaln();
  void repeat_last(uint16_t n);
  void collect_garbage();
  // Frees the links no cell or cursor refers to. When the links in use still take more than half
  // of the table (in count or bytes), those whose newest use is oldest are taken off their cells
  // first, so that a program printing ever new links keeps its recent ones working, and each
  // collection leaves room for many links to come.
  void collect_links();
  bool row_valid(const GridRef& ref) const;
  // Rewraps the primary screen to a new width; tracked cells follow their text.
  void reflow_primary(uint16_t cols, uint16_t rows);
  // Marks tracked cells of a screen whose rows were pruned or cut away as gone, and drops
  // released handles from the list.
  void sweep_tracked(ScreenKind screen);

  // replies
  void reply(std::string_view bytes);
  void device_status(const Sequence& s);
  void device_attributes(const Sequence& s);
  void window_op(const Sequence& s);
  void kitty_keyboard(const Sequence& s);
  void report_size_in_band();

  // OSC helpers
  void osc_palette(std::string_view rest, bool bel);
  void osc_reset_palette(std::string_view rest);
  void osc_dynamic_color(int number, std::string_view rest, bool bel);
  void osc_hyperlink(std::string_view rest);
  void osc_clipboard(std::string_view rest);
  void osc_semantic_prompt(std::string_view rest);

  TerminalOptions options_;
  uint64_t id_;
  uint64_t activity_ = 0;
  Size size_;
  Callbacks callbacks_;
  std::string replies_;
  Parser parser_;
  ContinuationTracker continuation_;
  Screen primary_;
  Screen alternate_;
  Screen* screen_;
  bool alternate_used_ = false;
  ModeSet modes_;
  Margins margins_;
  std::vector<bool> tabstops_;
  StyleTable styles_;
  LinkTable links_;
  std::string title_;
  std::vector<std::string> title_stack_;
  static constexpr size_t kMaxSavedTitleBytes = 64 * 1024;
  std::string pwd_;
  uint8_t modify_other_keys_ = 0;
  ProtectionMode protection_mode_ = ProtectionMode::off;
  CursorStyle cursor_style_ = CursorStyle::block;
  bool cursor_default_ = true;

  Palette palette_;
  std::array<Rgb, 256> default_palette_;
  std::bitset<256> palette_mask_;
  Rgb default_fg_{0xab, 0xb2, 0xbf};
  Rgb default_bg_{0x28, 0x2c, 0x34};
  std::optional<Rgb> default_cursor_;
  std::optional<Rgb> fg_override_, bg_override_, cursor_override_;

  // erase cell cache: the style holding only the current background colour
  Color blank_bg_;
  StyleId blank_style_ = 0;
  // What recent SGR sequences do to a style, kept under their parameter bytes. Every parameter
  // sets a field to a constant or sets or clears flag bits, so a whole sequence is, bit by bit,
  // "keep" or "set to a constant": new = (old & keep) | set. Programs that colour every cell send
  // a few sequences over and over to ever-different styles; the memo spares reading their
  // parameters again. Each entry also remembers the id its last use gave (valid while the style
  // table's epoch stands), which spares the look-up when the same sequence follows the same
  // style. The entries form an open-addressed table that is emptied when it fills up, so a
  // program's working set of sequences stays whole instead of evicting itself entry by entry.
  // Made on the first SGR: a terminal that never sees one does without it.
  struct SgrMemo {
    std::array<uint64_t, 4> key;  // SgrBytes::bytes; ~0 in the first word: empty
    std::array<uint64_t, 2> keep;
    std::array<uint64_t, 2> set;
    uint32_t epoch;  // of `from` and `to`; 0: none
    StyleId from;
    StyleId to;
  };
  static constexpr size_t kSgrMemoEntries = 256;
  static constexpr size_t kSgrMemoKept = kSgrMemoEntries * 3 / 4;
  struct SgrMemoTable {
    std::array<SgrMemo, kSgrMemoEntries> entries;
    size_t used = 0;
    void clear() {
      for (SgrMemo& m : entries) m.key[0] = ~uint64_t{0};
      used = 0;
    }
  };
  std::unique_ptr<SgrMemoTable> sgr_memo_;
  void sgr(const SgrBytes& bytes);  // parser event: a whole "CSI params m"
  // Applies a memo entry's change to the cursor's style and finds its id.
  void apply_sgr_memo(SgrMemo& m);
  uint32_t style_epoch_ = 1;  // counts collections and clears of the style table
  uint64_t style_collections_ = 0;
  size_t style_refusals_ = 0;  // new styles still to refuse before the next collection
  void forget_styles() {
    ++style_epoch_;
    blank_style_ = 0;
    blank_bg_ = Color{};
  }

  // last printed character: for REP, and for grapheme clustering while nothing else came between
  char32_t rep_char_ = 0;
  char32_t last_char_ = 0;
  bool last_valid_ = false;  // the cell below may take combining characters
  uint16_t last_x_ = 0, last_y_ = 0;
  // The grapheme-break state between the code points of the last cell's cluster; with
  // kLastCellFull set, that cell's grapheme holds all a cell keeps.
  int32_t grapheme_state_ = 0;
  static constexpr int32_t kLastCellFull = 1 << 30;

  std::vector<std::weak_ptr<detail::TrackedCell>> tracked_;
  size_t tracked_sweep_at_ = 64;
  struct {
    TrackedRef start, end;
    bool rectangle = false;
  } selection_;

  // DCS being collected
  Sequence dcs_;
  std::string dcs_data_;
  bool dcs_active_ = false;
};

}  // namespace vt
