#pragma once
// The whole client-visible state of one terminal at one moment.

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error/result.h"
#include "core/terminal/activity.h"
#include "core/terminal/cell.h"
#include "core/terminal/program_status.h"
#include "core/terminal/selection.h"
#include "core/terminal/size.h"

namespace core::terminal {

// The history section of a checkpoint text, as byte offsets: history runs from `rows` to `tail`.
struct HistoryCut {
  std::uint64_t rows = 0;
  std::uint64_t tail = 0;

  bool operator==(const HistoryCut&) const = default;

  // Whether the cut fits `text`: rows <= tail <= size, both on character boundaries.
  bool fits(std::string_view text) const;
  // The text without its history section. A cut that does not fit the text (one received from a
  // peer, say) cuts nothing: the whole text is returned.
  std::string tail_of(std::string_view text) const;
};

// A run of linked cells on one row.
struct Hyperlink {
  std::shared_ptr<const std::string> uri;
  std::uint16_t row = 0;
  std::uint16_t start_col = 0;
  std::uint16_t end_col = 0; // inclusive

  bool operator==(const Hyperlink& other) const;
};

// Row continuations and hyperlinks of the visible screen.
struct ViewportLinks {
  // Ascending numbers of visible rows whose line continues on the next row.
  std::vector<std::uint16_t> wrapped_rows;
  std::vector<Hyperlink> hyperlinks;

  bool operator==(const ViewportLinks&) const = default;
  bool wraps(std::uint16_t row) const;
};

// A row span of selected or matched cells: row, first column, last column.
struct RowSpan {
  std::uint16_t row = 0;
  std::uint16_t first_col = 0;
  std::uint16_t last_col = 0;

  bool operator==(const RowSpan&) const = default;
};

// The state of a find in progress, as the engine reports it.
struct TerminalSearchStatus {
  std::optional<std::uint64_t> selected;
  std::vector<RowSpan> visible_matches;
  std::vector<RowSpan> selected_matches;
  std::uint64_t total = 0;
  bool truncated = false;
  bool stale = false;

  bool operator==(const TerminalSearchStatus&) const = default;
};

struct TerminalSnapshot {
  std::optional<ColorOrigins> color_origins;
  std::optional<Rgb> terminal_background;
  std::optional<TerminalSelection> selection;
  // The screen and scrollback as terminal output; copies share one immutable text.
  std::shared_ptr<const std::string> checkpoint;
  std::optional<HistoryCut> history_cut;
  // Replica metadata whose text is only the checkpoint's tail; the full text follows later.
  bool history_follows = false;
  std::uint64_t session_id = 0;
  std::uint64_t revision = 0;
  TerminalSize size;
  std::string title;
  std::optional<std::string> program;
  // Row-major, rows x cols of `size`; empty when taken without the grid.
  std::vector<Cell> cells;
  Cursor cursor;
  bool alternate_screen = false;
  bool mouse_tracking = false;
  std::uint64_t scrollback_offset = 0;
  std::uint64_t scrollback_total = 0;
  bool exited = false;
  std::optional<std::int32_t> exit_code;
  TerminalActivity activity;
  std::shared_ptr<const program_status::Status> program_status;

  // Not part of the JSON form.
  std::vector<RowSpan> selection_rows;
  std::map<std::string, TerminalSelection> view_selections;
  ViewportLinks links;
  std::optional<TerminalSearchStatus> search;
  std::optional<std::string> restored_selection_text;
  // Only a client's replica copy sets these two: its theme revision and its own layout size.
  std::uint64_t theme_revision = 0;
  std::optional<TerminalSize> view_size;

  // Equal by value; shared texts and statuses compare by content.
  bool operator==(const TerminalSnapshot& other) const;

  // The copy that travels as replica metadata: no cells, checkpoint or cut and none of the
  // engine's side tables; the program status is shared, not copied.
  TerminalSnapshot replica_metadata() const;

  // The limits a client holds a Snapshot event to, first failure decides: "invalid snapshot
  // dimensions", "snapshot cell count mismatch", "snapshot title is too long", "snapshot program
  // is too long", "invalid snapshot cell", "invalid cursor position".
  Status check_for_client() const;

  // The one limit of a title, wherever it goes: the emulator keeps no more of what a program
  // sets, and snapshots, replica frames, the catalog and a live upgrade's hand-over carry it.
  static constexpr std::size_t kMaxTitle = 4096;
  static constexpr std::size_t kMaxProgram = 256;
};

} // namespace core::terminal
