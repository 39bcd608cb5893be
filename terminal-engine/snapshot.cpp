// Snapshots: the client-visible state of a terminal at one moment, with the whole terminal as a
// checkpoint text and the visible cells each only on request.
#include <algorithm>
#include <unordered_map>

#include "core/log/log.h"
#include "core/text/fit_text.h"
#include "terminal-engine/emulator.h"
#include "terminal-engine/vt/formatter.h"
#include "terminal-engine/vt/unicode.h"

namespace terminal_engine {

namespace {

const core::log::Target kSnapshotLog("terminal_engine::snapshot");

using core::terminal::Cell;
using core::terminal::CursorShape;
using core::terminal::RowSpan;

core::terminal::Rgb from_vt(vt::Rgb c) { return {c.r, c.g, c.b}; }

// A hollow block has no counterpart among the snapshot's shapes and shows as a plain block.
CursorShape shape(vt::CursorStyle style) {
  switch (style) {
  case vt::CursorStyle::bar:
    return CursorShape::Beam;
  case vt::CursorStyle::underline:
    return CursorShape::Underline;
  case vt::CursorStyle::block:
  case vt::CursorStyle::block_hollow:
    break;
  }
  return CursorShape::Block;
}

// Resolves styles as a snapshot's cells show them, against the terminal's palette and defaults.
class Looks {
public:
  // Defaults, overrides and reverse mode are read once here, so an instance is good only while the
  // terminal stays unchanged, and the terminal must outlive it.
  explicit Looks(const vt::Terminal& terminal)
      : terminal_(terminal), fg_(terminal.foreground()), bg_(terminal.background()),
        fg_overridden_(terminal.foreground_override().has_value()),
        bg_overridden_(terminal.background_override().has_value()),
        reverse_(terminal.mode(vt::Mode::reverse_colors)) {}

  // The order matters: defaults are filled in first so that inversion swaps real colours, and
  // faint comes last so that it blends towards the background actually shown.
  CellLook of(const vt::Style& style) const {
    const std::optional<vt::Rgb> own_fg = terminal_.resolve(style.fg);
    const std::optional<vt::Rgb> own_bg = terminal_.resolve(style.bg);
    // Reverse video (mode 5) inverts every cell, so a screen flash shows.
    const bool inverse = style.has(vt::attr::inverse) != reverse_;
    const bool faint = style.has(vt::attr::faint);
    const bool invisible = style.has(vt::attr::invisible);
    vt::Rgb fg = own_fg.value_or(fg_);
    vt::Rgb bg = own_bg.value_or(bg_);
    if (inverse) std::swap(fg, bg);
    if (faint) {
      // Halfway between the two colours: 200 over 0 gives 100. The sum is an int, so 255 + 255
      // does not wrap before the division.
      fg = {static_cast<std::uint8_t>((fg.r + bg.r) / 2),
            static_cast<std::uint8_t>((fg.g + bg.g) / 2),
            static_cast<std::uint8_t>((fg.b + bg.b) / 2)};
    }
    CellLook out;
    out.fg = from_vt(fg);
    out.bg = from_vt(bg);
    // The default mark is set only if the colour shown is the terminal's own, neither overridden
    // nor altered. Faint changes the foreground alone, so the background test below leaves it out.
    if (!own_fg && !fg_overridden_ && !inverse && !faint)
      out.default_colors |= core::terminal::kDefaultFg;
    if (!own_bg && !bg_overridden_ && !inverse) out.default_colors |= core::terminal::kDefaultBg;
    out.bold = style.has(vt::attr::bold);
    out.italic = style.has(vt::attr::italic);
    // An invisible cell keeps its colours but loses its lines; every underline style becomes one
    // flag.
    out.underline = style.underline != vt::Underline::none && !invisible;
    out.strikethrough = style.has(vt::attr::strikethrough) && !invisible;
    out.invisible = invisible;
    return out;
  }

private:
  const vt::Terminal& terminal_;
  vt::Rgb fg_, bg_;
  bool fg_overridden_, bg_overridden_;
  bool reverse_;
};

// Builds the cells and links of the visible rows.
class CellWriter {
public:
  // One writer serves a whole snapshot, because uris_ shares link texts across its rows. Both
  // references must outlive it.
  CellWriter(const vt::Terminal& terminal, TerminalSnapshot& out)
      : terminal_(terminal), out_(out), looks_(terminal) {}

  // Appends exactly cols cells, so rows must come in order from 0: visible_matches finds a cell at
  // row * cols + x.
  void row(const vt::RowView& row, std::uint16_t y, std::uint16_t cols) {
    if (row.wrapped()) out_.links.wrapped_rows.push_back(y);
    // The row's flag spares rows without links the test of each cell's link.
    const bool links = row.flags & vt::row_flag::has_link;
    for (std::uint16_t x = 0; x < cols; ++x) {
      const vt::Cell cell = row.cell(x);
      if (links && cell.link != 0) link(cell.link, y, x);
      const std::u32string* tail = row.grapheme(x);
      out_.cells.push_back(cell_of(looks_.of(terminal_.styles().get(cell.style)), cell,
                                   tail ? tail->data() : nullptr, tail ? tail->size() : 0));
    }
  }

private:
  // Extends the last run or starts a new one. One URI on columns 3 to 5 makes a single run 3..5;
  // if it returns at column 7, a second run starts. Runs join by URI text, so neighbouring ids
  // with equal text can share one, but a run never crosses a row.
  void link(vt::LinkId id, std::uint16_t y, std::uint16_t x) {
    const auto* link = terminal_.links().get(id);
    if (!link || link->uri().empty()) return;
    auto& hyperlinks = out_.links.hyperlinks;
    if (!hyperlinks.empty() && hyperlinks.back().row == y && hyperlinks.back().end_col + 1 == x &&
        *hyperlinks.back().uri == link->uri()) {
      hyperlinks.back().end_col = x;
      return;
    }
    // One copy of each link's URI, however often its runs alternate with others.
    std::shared_ptr<const std::string> &uri = uris_[id];
    // The conversion runs once per link id; later runs of that id share the pointer.
    if (!uri) uri = std::make_shared<const std::string>(core::lossy_utf8(link->uri()));
    hyperlinks.push_back({uri, y, x, x});
  }

  const vt::Terminal& terminal_;
  TerminalSnapshot& out_;
  Looks looks_;
  std::unordered_map<vt::LinkId, std::shared_ptr<const std::string>> uris_;
};

// The byte ranges of a find's occurrences in each logical line of the visible cells, as spans.
std::vector<RowSpan> visible_matches(const search::Query& query, const TerminalSnapshot& s) {
  std::vector<RowSpan> out;
  const std::uint16_t cols = s.size.cols;
  const std::uint16_t rows = s.size.rows;
  std::string text;
  std::vector<search::LineCell> cells;
  // Each pass takes one logical line; the inner loop advances row past all the rows it joins.
  for (std::uint16_t row = 0; row < rows;) {
    text.clear();
    cells.clear();
    while (true) {
      for (std::uint16_t x = 0; x < cols; ++x) {
        const Cell& cell = s.cells[static_cast<std::size_t>(row) * cols + x];
        // The second column of a wide character has no text of its own; the cell before it carries
        // width 2.
        if (cell.width == 0) continue;
        // The offset is taken before the text is appended: cells "a", "é", "b" start at bytes 0, 1
        // and 3.
        cells.push_back({text.size(), row, x, cell.width});
        text += cell.text;
      }
      // Asked before row moves on, since the flag belongs to the row just read. The last visible
      // row ends the line even if it wraps, so a match running past the bottom edge is not found
      // here.
      const bool wraps = s.links.wraps(row);
      ++row;
      if (!wraps || row >= rows) break;
    }
    for (const search::Match& match : search::spans_of(query.occurrences(text), cells)) {
      for (const search::Span& span : match.spans)
        out.push_back({static_cast<std::uint16_t>(span.row), span.first_col, span.last_col});
    }
  }
  return out;
}

} // namespace

// Sets every field it is responsible for, because ScreenCopy::Rows passes in cells that still hold
// an earlier row's content.
void assign_cell(Cell& out, const CellLook& look, vt::Cell cell, const char32_t* tail,
                 std::size_t tail_length) {
  out.fg = look.fg;
  out.bg = look.bg;
  out.default_colors = look.default_colors;
  out.bold = look.bold;
  out.italic = look.italic;
  out.underline = look.underline;
  out.strikethrough = look.strikethrough;
  // A spacer takes the look but has width 0 and empty text, which is how readers of the cells
  // recognise it.
  if (cell.is_spacer()) {
    out.width = 0;
    out.text.clear();
    return;
  }
  out.width = cell.wide() == vt::Wide::wide ? 2 : 1;
  // Hidden and empty cells hold one space instead of their content. The width stays, so a hidden
  // wide character is one space with width 2.
  if (look.invisible || cell.is_empty()) {
    out.text.assign(1, ' ');
    return;
  }
  out.text.clear();
  // The base character comes first, then its combining marks in order: "e" and U+0301 make three
  // bytes of one cell's text.
  vt::unicode::append_utf8(out.text, cell.codepoint());
  for (std::size_t i = 0; i < tail_length; ++i)
    vt::unicode::append_utf8(out.text, tail[i]);
}

Cell cell_of(const CellLook& look, vt::Cell cell, const char32_t* tail, std::size_t tail_length) {
  Cell out;
  assign_cell(out, look, cell, tail, tail_length);
  return out;
}

namespace {
// Marks a style that has no look yet; look indexes share this 16-bit type.
constexpr std::uint16_t kUnseen = 0xFFFF;
// No copy's cell: its code point is past Unicode's last.
constexpr vt::Cell kMadeFromNone{vt::Cell::kCodepointMask, 0, 0};
} // namespace

ScreenCopier::ScreenCopier(const Emulator& emulator) { begin(emulator); }

// Discards any partial copy and starts again at row 0, recording the size and output generation
// that copy_slice compares with later.
void ScreenCopier::begin(const Emulator& emulator) {
  const vt::Terminal& t = emulator.terminal();
  copy_ = ScreenCopy();
  copy_.size_ = {t.cols(), t.rows(), emulator.size().cell_width, emulator.size().cell_height};
  // Filled row by row as the slices go: a slice touches only its own rows' memory.
  copy_.cells_.reserve(static_cast<std::size_t>(t.cols()) * t.rows());
  // Each style the screen uses is resolved once; a cell keeps the index of its look. The
  // default style's look comes first, for the blank cells past a row's stored ones.
  look_of_.assign(std::max<std::size_t>(t.styles().size(), 1), kUnseen);
  copy_.looks_.push_back(Looks(t).of(t.styles().get(0)));
  look_of_[0] = 0;
  next_row_ = 0;
  generation_ = emulator.output_generation();
}

// Copies whole rows until about the given number of cells is done, and returns true once the last
// row is in. Call it again with the same emulator until then.
bool ScreenCopier::copy_slice(const Emulator& emulator, std::size_t cells) {
  const vt::Terminal& t = emulator.terminal();
  // Output or a resize between slices would mix two moments in one copy, so the work starts over.
  // More styles than look_of_ has slots would leave some without an entry.
  if (t.cols() != copy_.size_.cols || t.rows() != copy_.size_.rows ||
      emulator.output_generation() != generation_ || t.styles().size() > look_of_.size()) {
    begin(emulator);
  }
  const std::uint16_t cols = t.cols();
  const std::uint16_t rows = t.rows();
  // Built anew for each slice, as the terminal may have changed since the last.
  const Looks looks(t);
  // The first row is copied whatever the limit, so each call makes progress. With 80 columns and a
  // limit of 100, two rows go: the count is 0, then 80, then 160.
  for (std::size_t copied = 0; next_row_ < rows && (copied == 0 || copied < cells);
       ++next_row_, copied += cols) {
    const std::uint16_t y = next_row_;
    const vt::RowView row = t.viewport_row(y);
    if (row.wrapped()) copy_.wrapped_rows_.push_back(y);
    const std::size_t first = copy_.cells_.size();
    // The row gets its full width in blank cells first; those past the stored ones keep style 0,
    // which is the default look.
    copy_.cells_.resize(first + cols, vt::Cell{});
    vt::Cell* out = copy_.cells_.data() + first;
    const std::uint16_t used = std::min(row.used, cols);
    for (std::uint16_t x = 0; x < used; ++x) {
      vt::Cell cell = row.cells[x];
      // A style index outside the table falls back to slot 0, whose look begin() has already
      // filled.
      const std::size_t style = cell.style < look_of_.size() ? cell.style : 0;
      if (look_of_[style] == kUnseen) {
        // Looks are numbered by first use: if styles 7 and 3 appear in that order after the
        // default, they become 1 and 2.
        look_of_[style] = static_cast<std::uint16_t>(copy_.looks_.size());
        copy_.looks_.push_back(looks.of(t.styles().get(cell.style)));
      }
      // From here on the copied cell's style is an index into looks_, no longer into the
      // terminal's style table; runs() and Rows::cells rely on that.
      cell.style = look_of_[style];
      if (const std::u32string* tail = row.grapheme(x)) {
        // Tails share one array of code points: lengths 1 and 2 start at 0 and 1. Rows and columns
        // are visited in order, which keeps tails_ sorted by cell for the binary search in
        // Rows::cells.
        copy_.tails_.push_back({static_cast<std::uint32_t>(first + x),
                                static_cast<std::uint32_t>(copy_.tail_points_.size()),
                                static_cast<std::uint32_t>(tail->size())});
        copy_.tail_points_ += *tail;
      }
      out[x] = cell;
    }
  }
  return next_row_ >= rows;
}

// Moves the copy out, so it may be called only on a copier that is finished with.
ScreenCopy ScreenCopier::take() && { return std::move(copy_); }

// With no limit one slice copies every row, and the emulator cannot change in between as this call
// holds it throughout.
ScreenCopy Emulator::screen_copy() const {
  ScreenCopier copier(*this);
  while (!copier.copy_slice(*this, SIZE_MAX)) {
  }
  return std::move(copier).take();
}

// Counts drawn cells and runs of equal look without building any cell text.
ScreenCopy::Runs ScreenCopy::runs() const {
  // Looks that show alike (the same colours and drawn attributes) are one, so that a run breaks
  // where the snapshot's would: each look packed into one number.
  std::vector<std::uint64_t> shown(looks_.size());
  for (std::size_t i = 0; i < looks_.size(); ++i) {
    const CellLook &look = looks_[i];
    std::uint64_t key = 0;
    for (const std::uint8_t part : look.fg)
      key = key << 8 | part;
    for (const std::uint8_t part : look.bg)
      key = key << 8 | part;
    // The four attributes take the low bits below the colours: bold with underline adds 1010 in
    // binary, or 10. Invisibility and the default-colour marks are left out, so they do not break
    // a run.
    key = key << 4 | std::uint64_t(look.bold) << 3 | std::uint64_t(look.italic) << 2 |
          std::uint64_t(look.underline) << 1 | std::uint64_t(look.strikethrough);
    shown[i] = key;
  }
  Runs out;
  const std::size_t cols = size_.cols;
  // Only whole rows count. The test of cols stops a zero width from looping without end.
  for (std::size_t begin = 0; begin + cols <= cells_.size() && cols > 0; begin += cols) {
    // Empty at each row's start, so the first cell opens a run and no run spans two rows. Looks A
    // A B A make four cells and three runs.
    std::optional<std::uint64_t> last;
    for (std::size_t i = begin; i < begin + cols; ++i) {
      const vt::Cell cell = cells_[i];
      // The second half of a wide character is not counted and does not break a run.
      if (cell.is_spacer()) continue;
      ++out.cells;
      const std::uint64_t look = shown[cell.style];
      if (last != look) ++out.runs;
      last = look;
    }
  }
  return out;
}

// Builds one row in buffers reused from call to call, so the returned span holds only until the
// next call on the same Rows. A row past the end gives an empty span.
std::span<const Cell> ScreenCopy::Rows::cells(std::size_t row) {
  const std::size_t cols = copy_.size_.cols;
  const std::size_t begin = row * cols;
  if (begin >= copy_.cells_.size()) return {};
  const std::size_t end = std::min(begin + cols, copy_.cells_.size());
  // The tails are in cell order: the row's first, if any, is found by a binary search.
  auto tail = std::lower_bound(copy_.tails_.begin(), copy_.tails_.end(), begin,
                               [](const Tail& t, std::size_t cell) { return t.cell < cell; });
  // Resizing keeps the earlier entries: row_ still holds the last row built and made_from_ the
  // source cell of each of its columns.
  row_.resize(end - begin);
  made_from_.resize(end - begin, kMadeFromNone);
  for (std::size_t i = begin; i < end; ++i) {
    const vt::Cell cell = copy_.cells_[i];
    vt::Cell& made_from = made_from_[i - begin];
    const char32_t* points = nullptr;
    std::size_t length = 0;
    if (tail != copy_.tails_.end() && tail->cell == i) {
      points = copy_.tail_points_.data() + tail->at;
      length = tail->length;
      ++tail;
      made_from = kMadeFromNone; // the tail is not in the cell
    } else if (made_from == cell) {
      continue;
    } else {
      made_from = cell;
    }
    assign_cell(row_[i - begin], copy_.looks_[cell.style], cell, points, length);
  }
  return row_;
}

// The binary search needs ascending rows, which copy_slice ensures by adding them as it goes down
// the screen.
bool ScreenCopy::Rows::wraps(std::size_t row) const {
  return std::binary_search(copy_.wrapped_rows_.begin(), copy_.wrapped_rows_.end(),
                            static_cast<std::uint16_t>(row));
}

// Fills only size, wrapped rows and cells; the other fields keep their defaults. Each row is
// copied out before the next call overwrites the buffer.
TerminalSnapshot ScreenCopy::snapshot() const {
  TerminalSnapshot s;
  s.size = size_;
  s.links.wrapped_rows = wrapped_rows_;
  s.cells.reserve(cells_.size());
  Rows rows(*this);
  for (std::size_t row = 0; row < rows.rows(); ++row) {
    const auto cells = rows.cells(row);
    s.cells.insert(s.cells.end(), cells.begin(), cells.end());
  }
  return s;
}

// Exports the terminal as text, checks that the history cut's offsets fall between characters, and
// shares the text. A failed export or check returns an error and no text.
core::Result<Emulator::CheckpointCut>
Emulator::checkpoint_cut(const std::function<void()>& between_pages) {
  const std::uint64_t keep_rows = 2 * static_cast<std::uint64_t>(terminal_->rows());
  auto exported = page_cache_ ? export_checkpoint_cut_cached(*terminal_, keep_rows, *page_cache_,
                                                             kCheckpointMaxBytes, between_pages)
                              : export_checkpoint_cut(*terminal_, keep_rows, kCheckpointMaxBytes,
                                                      last_checkpoint_bytes_, between_pages);
  // The quiet time runs from the end of a use: formatting a long history can take a while.
  postpone_maintenance();
  // Tested after the postponement, so a failed export delays maintenance too.
  if (!exported.ok()) return std::move(exported).error();
  if (exported->fidelity != vt::Fidelity::full) {
    kSnapshotLog.debug(
        "a terminal's screens alone pass the checkpoint cap: its checkpoint leaves out {}",
        exported->fidelity == vt::Fidelity::without_links   ? "links"
        : exported->fidelity == vt::Fidelity::without_marks ? "links and combining marks"
                                                            : "links, combining marks and styles");
  }
  last_checkpoint_bytes_ = exported->text.size();
  // The writer writes whole characters and cuts at row boundaries; a cut inside a character
  // would hand a replica a broken text.
  const std::string& text = exported->text;
  // UTF-8 continuation bytes have 10 as their top bits. In "é" (C3 A9) offsets 0 and 2 pass and 1
  // fails; an offset past the end fails as well.
  const auto boundary = [&](std::uint64_t at) {
    return at == text.size() ||
           (at < text.size() && (static_cast<unsigned char>(text[at]) & 0xC0) != 0x80);
  };
  if (!boundary(exported->rows) || !boundary(exported->tail))
    return core::Error("Ghostty cut a checkpoint inside a character");
  CheckpointCut out;
  // The cut is set only if there is something between the two offsets; otherwise it stays empty.
  if (exported->rows < exported->tail)
    out.cut = core::terminal::HistoryCut{exported->rows, exported->tail};
  // Moved last: boundary() reads this text through a reference, and its size was recorded above.
  out.text = std::make_shared<const std::string>(std::move(exported->text));
  return out;
}

// Gathers the state in one pass; checkpoint and cells are filled only when asked for. A failing
// checkpoint or selection fails the whole snapshot. The search part comes after the cells because
// it reads them.
core::Result<TerminalSnapshot>
Emulator::snapshot_inner(bool with_checkpoint, bool with_cells,
                         const std::function<void()>& between_pages) {
  postpone_maintenance();
  const vt::Terminal& t = *terminal_;
  TerminalSnapshot s;
  if (with_checkpoint) {
    CheckpointCut checkpoint = TRY(checkpoint_cut(between_pages));
    s.checkpoint = std::move(checkpoint.text);
    s.history_cut = checkpoint.cut;
  }
  // Programs may set any bytes as a title; a client gets it as text. The emulator keeps at most
  // kMaxTitle bytes of it, which stay within the limit unless invalid bytes grew as U+FFFD.
  s.title = core::lossy_utf8(t.title());
  if (s.title.size() > TerminalSnapshot::kMaxTitle)
    s.title.resize(core::cut_at_character(s.title, TerminalSnapshot::kMaxTitle).size());
  s.alternate_screen = t.active_screen() == vt::ScreenKind::alternate;
  s.mouse_tracking = t.mouse_tracking();
  const vt::Scrollbar bar = t.scrollbar();
  // The bar counts from the top, the snapshot's offset from the bottom. With total 1000, length 24
  // and bar offset 900, there are 976 rows of scrollback and the view is 76 up. The tests keep the
  // unsigned subtractions from wrapping.
  s.scrollback_total = bar.total > bar.len ? bar.total - bar.len : 0;
  s.scrollback_offset = s.scrollback_total > bar.offset ? s.scrollback_total - bar.offset : 0;
  s.view_selections = TRY(selections_.snapshot(t));
  s.restored_selection_text = restored_selection_text_;
  const vt::ColorOrigins origins = t.color_origins();
  s.color_origins = core::terminal::ColorOrigins{origins.overrides, origins.palette};
  // Reverse mode swaps the defaults here as Looks does for cells, so the area around them matches.
  s.terminal_background =
      from_vt(t.mode(vt::Mode::reverse_colors) ? t.foreground() : t.background());

  const std::uint16_t cols = t.cols();
  const std::uint16_t rows = t.rows();
  s.size = {cols, rows, size_.cell_width, size_.cell_height};
  if (with_cells) {
    s.cells.reserve(static_cast<std::size_t>(cols) * rows);
    CellWriter writer(t, s);
    for (std::uint16_t y = 0; y < rows; ++y)
      writer.row(t.viewport_row(y), y, cols);
  }

  // The terminal's own selection (one restored from a host) as it crosses the visible rows.
  if (const auto selection = t.selection()) {
    // Screen points count rows from the oldest, so they compare directly with bar.offset + y
    // below.
    const auto a = t.point(selection->start, vt::PointSpace::screen);
    const auto b = t.point(selection->end, vt::PointSpace::screen);
    if (a && b && cols > 0) {
      // A rectangle's corners may stand in either left-right order, so its columns are sorted once
      // for all rows.
      const std::uint16_t left = std::min(a->x, b->x);
      const std::uint16_t right = std::max(a->x, b->x);
      for (std::uint16_t y = 0; y < rows; ++y) {
        const std::uint64_t row = bar.offset + y;
        if (row < a->y || row > b->y) continue;
        std::uint16_t first = 0;
        std::uint16_t last = cols - 1;
        if (selection->rectangle) {
          first = left;
          last = right;
        } else {
          // In 80 columns, a selection from row 10, column 5 to row 12, column 3 covers 5..79,
          // then 0..79, then 0..3.
          if (row == a->y) first = a->x;
          if (row == b->y) last = b->x;
        }
        s.selection_rows.push_back({y, first, std::min<std::uint16_t>(last, cols - 1)});
      }
    }
  }

  // The cursor, when it lies in the viewport.
  const vt::Cursor& cursor = t.screen().cursor;
  // Scrolling back by n rows pushes the cursor n rows down the view, with n capped at the
  // history's length. In a 24-row view, cursor row 5 shows at 15 when scrolled by 10 and is out of
  // view when scrolled by 20.
  const std::uint64_t cursor_row =
      cursor.y + std::min<std::uint64_t>(t.screen().viewport_offset, t.screen().history().size());
  // Out of view, position and visibility keep their defaults; the style fields below are filled
  // either way.
  if (cursor_row < rows) {
    s.cursor.col = cursor.x;
    s.cursor.row = static_cast<std::uint16_t>(cursor_row);
    s.cursor.visible = t.mode(vt::Mode::cursor_visible);
  }
  s.cursor.blinking = t.mode(vt::Mode::cursor_blinking);
  s.cursor.shape = shape(t.cursor_style());
  s.cursor.default_style = t.cursor_style_is_default();
  if (const auto color = t.cursor_color()) s.cursor.color = from_vt(*color);

  if (search_) {
    core::terminal::TerminalSearchStatus status;
    if (with_cells && cols > 0 && !search_->query.text.empty())
      status.visible_matches = visible_matches(search_->query, s);
    // The selected index may lie past the present matches, so it is checked before use.
    if (!status.visible_matches.empty() && search_->selected &&
        *search_->selected < search_->matches.size()) {
      for (const search::Span& span : search_->matches[*search_->selected].spans) {
        for (const RowSpan& visible : status.visible_matches) {
          // The stored match counts rows from the oldest, the visible one from the view's top, so
          // bar.offset brings them together. Both column ranges are inclusive: 4..8 and 8..10
          // overlap at 8.
          if (bar.offset + visible.row == span.row && visible.first_col <= span.last_col &&
              span.first_col <= visible.last_col)
            status.selected_matches.push_back(visible);
        }
      }
    }
    status.selected = search_->selected;
    status.total = search_->matches.size();
    status.truncated = search_->truncated;
    // Output since the last search may have moved or changed its matches; they are still reported,
    // but marked.
    status.stale = search_->generation != output_generation_;
    s.search = std::move(status);
  }
  s.program_status = program_status();
  return s;
}

} // namespace terminal_engine
