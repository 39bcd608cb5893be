#include "terminal-engine/vt/format_checkpoint.h"

#include <algorithm>
#include <cstring>
#include <string>

namespace vt {

bool SnapshotWriter::flush() {
  if (failed_) return false;
  if (used_ == 0) return true;
  if (!write_(std::string_view(buffer_.data(), used_))) {
    failed_ = true;
    return false;
  }
  delivered_ += used_;
  used_ = 0;
  return true;
}

bool SnapshotWriter::write(std::string_view bytes) {
  if (failed_) return false;
  if (bytes.size() <= kBufferBytes - used_) {
    std::memcpy(buffer_.data() + used_, bytes.data(), bytes.size());
    used_ += bytes.size();
    return true;
  }
  if (!flush()) return false;
  if (bytes.size() < kBufferBytes) {
    std::memcpy(buffer_.data(), bytes.data(), bytes.size());
    used_ = bytes.size();
    return true;
  }
  if (!write_(bytes)) {
    failed_ = true;
    return false;
  }
  delivered_ += bytes.size();
  return true;
}

namespace {

// The modes a replay restores, in the order they are written. Column mode, origin mode (written
// with the cursor it moves) and the alternate-screen modes (written as the screens) are not here.
constexpr uint16_t kAnsiModes[] = {2, 4, 12, 20};
constexpr uint16_t kDecModes[] = {1,    4,    5,    7,    8,    9,    12,   25,   40,   45,
                                  66,   67,   69,   1000, 1002, 1003, 1004, 1005, 1006, 1007,
                                  1015, 1016, 1035, 1036, 1039, 1045, 2004, 2026, 2027, 2031,
                                  2033, 2048, 5522};

void cursor_shape(const Terminal& t, std::string& out) {
  if (t.cursor_style_is_default()) {
    out += "\x1b[0 q";
    return;
  }
  unsigned n = 1;
  switch (t.cursor_style()) {
    case CursorStyle::bar: n = 5; break;
    case CursorStyle::underline: n = 3; break;
    case CursorStyle::block:
    case CursorStyle::block_hollow: n = 1; break;
  }
  if (!t.mode(Mode::cursor_blinking)) ++n;
  out += "\x1b[" + std::to_string(n) + " q";
}

// Reading a compressed page inflates a copy of its rows: this frees it again after use, so a
// checkpoint leaves the pages as compressed as it found them.
class ReadOnce {
 public:
  explicit ReadOnce(const Page& page) : page_(page), was_loaded_(page.loaded()) {}
  ~ReadOnce() {
    if (!was_loaded_) page_.unload();
  }
  ReadOnce(const ReadOnce&) = delete;
  ReadOnce& operator=(const ReadOnce&) = delete;

 private:
  const Page& page_;
  bool was_loaded_;
};

bool default_charsets(const CharsetState& cs) {
  CharsetState plain;
  plain.single_shift = cs.single_shift;
  return cs == plain;
}

// Whether the first row of history page `page` (the grid when it is past the last page)
// continues a soft-wrapped line of the row before it.
bool continues(const History& history, size_t page) {
  if (page == 0) return false;
  const Page& before = *history.pages()[page - 1];
  const ReadOnce read(before);
  return before.size() > 0 && (before.meta(before.size() - 1).flags & row_flag::wrapped);
}

// A chunk's text is handed on in pieces of about this size, so that a long one is never held
// whole; a history page whose text is longer than kMaxCachedPageBytes is not kept in a cache.
constexpr size_t kSpillBytes = 64 * 1024;
constexpr size_t kMaxCachedPageBytes = 1 << 20;

class Writer {
 public:
  Writer(const Terminal& t, SnapshotWriter& sink) : t_(t), sink_(sink) {}

  bool run(const SnapshotContentOptions& primary) {
    fidelity_ = primary.fidelity;
    scratch_ = "\x1b" "c";
    format_terminal_extras(t_, terminal_extra::palette | terminal_extra::tabstops |
                                   terminal_extra::keyboard | terminal_extra::pwd,
                           scratch_);
    // Grapheme clustering decides how the content's code points join into cells.
    if (t_.mode(Mode::grapheme_cluster)) scratch_ += "\x1b[?2027h";
    // Column mode clears the screen and the margins: before anything is written on them.
    if (t_.mode(Mode::column_132)) scratch_ += "\x1b[?3h";
    if (!flush()) return false;
    if (!screen(ScreenKind::primary, primary)) return false;
    SnapshotContentOptions alternate;
    alternate.fidelity = fidelity_;
    if (t_.alternate_used() && !screen(ScreenKind::alternate, alternate)) return false;

    if (t_.active_screen() == ScreenKind::primary) leave_alternate();
    for (uint16_t m : kAnsiModes) {
      scratch_ += "\x1b[" + std::to_string(m);
      scratch_ += t_.mode(*find_mode(m, true)) ? 'h' : 'l';
    }
    for (uint16_t m : kDecModes) {
      scratch_ += "\x1b[?" + std::to_string(m);
      scratch_ += t_.mode(*find_mode(m, false)) ? 'h' : 'l';
    }
    // After the modes, so that left and right margins (?69) are already allowed.
    format_terminal_extras(t_, terminal_extra::scrolling_region, scratch_);
    // The cursor may print its cell again: with the character sets as stored.
    neutral_pen();
    format_screen_extras(t_, t_.active_screen(), screen_extra::all, scratch_, fidelity_);
    // Taken by the next printed character: nothing below prints.
    const int8_t single_shift = t_.screen().cursor.charsets.single_shift;
    if (single_shift == 2) scratch_ += "\x1bN";
    if (single_shift == 3) scratch_ += "\x1bO";
    if (t_.mode(Mode::origin)) {
      const Cursor& c = t_.screen().cursor;
      const Margins& m = t_.margins();
      scratch_ += "\x1b[?6h\x1b[" + std::to_string(c.y >= m.top ? c.y - m.top + 1u : 1u) + ';' +
                  std::to_string(c.x >= m.left ? c.x - m.left + 1u : 1u) + 'H';
    }
    if (auto fg = t_.foreground_override()) append_osc_color(scratch_, "\x1b]10;", *fg);
    if (auto bg = t_.background_override()) append_osc_color(scratch_, "\x1b]11;", *bg);
    if (auto cc = t_.cursor_color_override()) append_osc_color(scratch_, "\x1b]12;", *cc);
    if (fidelity_ == Fidelity::full)
      format_terminal_extras(t_, terminal_extra::title_stack, scratch_);
    cursor_shape(t_, scratch_);
    return flush();
  }

 private:
  bool flush() {
    const bool ok = sink_.write(scratch_);
    scratch_.clear();
    return ok;
  }

  // The replay's cursor as the screen's saved cursor holds it (what restoring it brings back;
  // the defaults when nothing was saved). Margins are whole and origin mode off when called.
  void saved_cursor_state(ScreenKind kind) {
    const Screen& s = t_.screen(kind);
    const SavedCursor saved = s.has_saved ? s.saved : SavedCursor{};
    // Restoring clamps the position to the screen, and keeps the wrap only at the last column.
    const uint16_t x = std::min<uint16_t>(saved.x, t_.cols() - 1);
    const uint16_t y = std::min<uint16_t>(saved.y, t_.rows() - 1);
    if (saved.origin) scratch_ += "\x1b[?6h";
    append_cursor_position(t_, kind, x, y, saved.pending_wrap && x == t_.cols() - 1, scratch_,
                           fidelity_);
    scratch_ += sgr_for(saved.style);
    if (saved.protect)
      scratch_ += t_.protection_mode() == ProtectionMode::iso ? "\x1bV" : "\x1b[1\"q";
    append_charsets(saved.charsets, scratch_);
    pen_ = {saved.origin, saved.protect, false, saved.charsets};
  }

  // Back to a pen that prints cells as they are stored: no origin mode, protection or link,
  // the default character sets.
  void neutral_pen() {
    if (pen_.origin) scratch_ += "\x1b[?6l";
    if (pen_.protect)
      scratch_ += t_.protection_mode() == ProtectionMode::iso ? "\x1bW" : "\x1b[0\"q";
    if (pen_.link) scratch_ += "\x1b]8;;\x1b\\";
    if (!default_charsets(pen_.charsets)) scratch_ += "\x1b(B\x1b)B\x1b*B\x1b+B\x0f\x1b}";
    pen_ = {};
  }

  // Back to the primary screen by a mode that is not set: leaving clears the mode it is left by,
  // and at least one is clear while the primary screen is active (it was left by one).
  void leave_alternate() {
    if (!t_.alternate_used() || !t_.mode(Mode::alt_screen_legacy)) {
      scratch_ += "\x1b[?47l";
    } else if (!t_.mode(Mode::alt_screen_save_cursor_clear)) {
      // Restores the primary screen's saved cursor, pen included.
      scratch_ += "\x1b[?1049l";
      const SavedCursor saved = t_.screen(ScreenKind::primary).has_saved
                                    ? t_.screen(ScreenKind::primary).saved
                                    : SavedCursor{};
      pen_ = {saved.origin, saved.protect, false, saved.charsets};
    } else {
      // Erases the alternate screen on the way, as leaving by it did.
      scratch_ += "\x1b[?1047l";
    }
  }

  // What the screen extras left the replay's cursor with.
  void pen_of(ScreenKind kind) {
    const Cursor& c = t_.screen(kind).cursor;
    pen_ = {false, c.protect && t_.protection_mode() != ProtectionMode::off,
            c.link != 0 && t_.links().get(c.link) != nullptr && fidelity_ < Fidelity::without_links,
            c.charsets};
  }

  bool screen(ScreenKind kind, const SnapshotContentOptions& options) {
    const bool alternate = kind == ScreenKind::alternate;
    if (!alternate) {
      scratch_ += "\x1b[?47l";
    } else {
      // Entered by the modes that hold it, so that each reads back as set whichever screen is
      // active (a program can leave by one mode and keep the others); by ?47 when none is set.
      const bool legacy = t_.mode(Mode::alt_screen_legacy);
      const bool plain = t_.mode(Mode::alt_screen);
      if (t_.mode(Mode::alt_screen_save_cursor_clear)) {
        // ?1049h saves the primary screen's cursor on the way: give it the one saved there.
        neutral_pen();
        saved_cursor_state(ScreenKind::primary);
        scratch_ += "\x1b[?1049h";
      } else if (!legacy && !plain) {
        scratch_ += "\x1b[?47h";
      }
      if (legacy) scratch_ += "\x1b[?47h";
      if (plain) scratch_ += "\x1b[?1047h";
    }
    // The cursor travels between screens: it comes with the other screen's pen.
    neutral_pen();
    // The pen is reset first: erasing paints with the current background.
    scratch_ += "\x1b[0m\x1b[?6l\x1b[r\x1b[H\x1b[2J";
    if (!flush()) return false;
    const std::optional<uint64_t> breaks = content(kind, options);
    if (!breaks) return false;
    if (*breaks > 1) {
      scratch_ += "\x1b[0m";
      for (uint64_t i = 1; i < *breaks; ++i) scratch_ += "\r\n";
    }
    const Screen& s = t_.screen(kind);
    if (s.has_saved) {
      saved_cursor_state(kind);
      // ?1048h saves as ESC 7 does, and sets its mode: the last save written sets it.
      const bool last_save = alternate || !t_.alternate_used() ||
                             !t_.screen(ScreenKind::alternate).has_saved;
      scratch_ += last_save && t_.mode(Mode::save_cursor) ? "\x1b[?1048h" : "\x1b" "7";
      neutral_pen();
    }
    format_screen_extras(t_, kind, screen_extra::all, scratch_, fidelity_);
    pen_of(kind);
    cursor_shape(t_, scratch_);
    return flush();
  }

  // The chunk (history page index, or the page count for the grid) at which the kept history
  // begins, or none when nothing is cut.
  std::optional<size_t> cut_chunk(const History& history, size_t first,
                                  uint64_t keep_rows) const {
    const auto& pages = history.pages();
    const size_t count = pages.size();
    // The grid holds the active area and no history rows.
    size_t cut = count;
    if (keep_rows > 0) {
      uint64_t remaining = keep_rows;
      size_t i = count;
      while (true) {
        if (i == first) return std::nullopt;  // ran past the oldest page
        --i;
        if (remaining <= pages[i]->size()) break;
        remaining -= pages[i]->size();
      }
      cut = i;
    }
    if (cut == first) return std::nullopt;
    // A cut inside a soft-wrapped line would break it: keep the whole line.
    while (continues(history, cut)) {
      --cut;
      if (cut == first) return std::nullopt;
    }
    return cut;
  }

  std::optional<uint64_t> content(ScreenKind kind, const SnapshotContentOptions& options) {
    const Screen& screen = t_.screen(kind);
    const History& history = screen.history();
    const auto& pages = history.pages();
    const size_t first = std::min(options.skip_pages, pages.size());
    std::optional<size_t> cut;
    if (options.cut) {
      options.cut->rows = options.cut->tail = sink_.offset();
      cut = cut_chunk(history, first, options.keep_rows);
    }
    PageTextCache* cache = options.cut ? options.cache : nullptr;

    RowFormatter f(t_, kind, {FormatEmit::vt, true, true, fidelity_});
    size_t row = 0;
    for (size_t i = 0; i < first; ++i) row += pages[i]->size();
    for (size_t i = first; i <= pages.size(); ++i) {
      const bool grid = i == pages.size();
      const size_t rows = grid ? screen.rows() : pages[i]->size();
      const uint64_t at = sink_.offset();
      if (cut && *cut == i) options.cut->tail = at;
      // The newest history page is never cached: rows join it. The oldest only ever leaves
      // whole, and a page that becomes the oldest starts from a fresh trailing state, which is
      // part of its key: a history at its limit then formats only the newest page.
      const bool cacheable = cache && !grid && i + 1 != pages.size();
      std::optional<ReadOnce> read;
      if (!grid) read.emplace(*pages[i]);
      std::optional<PageTrailing> incoming;
      if (cacheable) {
        incoming = f.trailing();
        if (auto hit = cache->lookup(pages[i]->serial(), *incoming)) {
          if (!sink_.write(hit->first)) return std::nullopt;
          f.set_trailing(hit->second);
          row += rows;
          if (options.between_pages && *options.between_pages) (*options.between_pages)();
          continue;
        }
      }
      // A page to keep is held whole (unless too long to keep); any other text is handed on as
      // it grows, so that a chunk is never held whole and a text over its cap stops early.
      bool keeping = incoming.has_value();
      const RowSpill spill = [&](std::string& text) {
        if (keeping) {
          if (text.size() <= kMaxCachedPageBytes) return true;
          keeping = false;
        }
        return text.size() < kSpillBytes || flush();
      };
      const bool done = grid ? f.format(row, rows, scratch_, 0, UINT16_MAX, &spill)
                             : f.format_page(*pages[i], scratch_, &spill);
      if (!done) return std::nullopt;
      if (keeping) cache->store(pages[i]->serial(), *incoming, scratch_, f.trailing());
      if (!flush()) return std::nullopt;
      row += rows;
      if (!grid && options.between_pages && *options.between_pages) (*options.between_pages)();
    }
    const FormatTrailing end = f.trailing();
    f.finish(scratch_);
    if (!flush()) return std::nullopt;
    return end.breaks + end.wrapped;
  }

  const Terminal& t_;
  SnapshotWriter& sink_;
  Fidelity fidelity_ = Fidelity::full;
  std::string scratch_;
  // What the replay's pen holds beyond its style, as the text written so far left it.
  struct Pen {
    bool origin = false;
    bool protect = false;
    bool link = false;
    CharsetState charsets;
  } pen_;
};

}  // namespace

std::vector<size_t> history_starts(const Terminal& terminal) {
  const History& history = terminal.screen(ScreenKind::primary).history();
  const size_t pages = history.pages().size();
  std::vector<size_t> starts;
  for (size_t i = 1; i < pages; ++i)
    if (!continues(history, i)) starts.push_back(i);
  starts.push_back(pages);
  return starts;
}

bool snapshot_write(const Terminal& terminal, SnapshotWriter& writer,
                    const SnapshotContentOptions& primary) {
  return Writer(terminal, writer).run(primary);
}

bool snapshot_stream(const Terminal& terminal, const SnapshotWrite& write) {
  SnapshotWriter writer(write);
  return snapshot_write(terminal, writer, {}) && writer.finish();
}

bool snapshot_stream_cut(const Terminal& terminal, uint64_t keep_rows, const SnapshotWrite& write,
                         HistoryCutOffsets& cut) {
  SnapshotWriter writer(write);
  SnapshotContentOptions options;
  options.keep_rows = keep_rows;
  options.cut = &cut;
  return snapshot_write(terminal, writer, options) && writer.finish();
}

bool snapshot_stream_cut_cached(const Terminal& terminal, uint64_t keep_rows,
                                const SnapshotWrite& write, PageTextCache& cache,
                                HistoryCutOffsets& cut) {
  SnapshotWriter writer(write);
  SnapshotContentOptions options;
  options.keep_rows = keep_rows;
  options.cut = &cut;
  options.cache = &cache;
  return snapshot_write(terminal, writer, options) && writer.finish();
}

bool snapshot_export(const Terminal& terminal, std::span<char> buffer, size_t& length) {
  size_t used = 0;
  const bool ok = snapshot_stream(terminal, [&](std::string_view bytes) {
    if (bytes.size() > buffer.size() - used) return false;
    std::memcpy(buffer.data() + used, bytes.data(), bytes.size());
    used += bytes.size();
    return true;
  });
  if (ok) length = used;
  return ok;
}

std::string format_vt(const Terminal& terminal) {
  std::string out;
  snapshot_stream(terminal, [&](std::string_view bytes) {
    out += bytes;
    return true;
  });
  return out;
}

}  // namespace vt
