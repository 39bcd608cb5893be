/*
 * Compares, reduces and validates terminal snapshots, and cuts the history out of a checkpoint
 * text. Equality looks through shared pointers, so snapshots holding separate allocations of the
 * same text are equal. The replica copy starts from an empty snapshot and takes over chosen
 * members. The client check tests the size first, because the cell count and cursor tests are
 * computed from it.
 */
#include "core/terminal/snapshot.h"

#include <algorithm>

namespace core::terminal {

namespace {

bool char_boundary(std::string_view text, std::uint64_t at) {
  if (at == 0 || at == text.size()) return true;
  // UTF-8 continuation bytes look like 10xxxxxx, so masking with 0xC0 gives 0x80 for them. In the
  // two bytes C3 A9 offset 1 is refused, while 0 and 2 pass.
  return at < text.size() && (static_cast<unsigned char>(text[at]) & 0xC0) != 0x80;
}

template <class T> bool same_shared(const std::shared_ptr<const T>& a,
                                    const std::shared_ptr<const T>& b) {
  // Settles copies that share one object without reading its content, and makes two nulls equal. A
  // null against a value is unequal.
  if (a == b) return true;
  return a && b && *a == *b;
}

} // namespace

bool HistoryCut::fits(std::string_view text) const {
  return rows <= tail && tail <= text.size() && char_boundary(text, rows) &&
         char_boundary(text, tail);
}

std::string HistoryCut::tail_of(std::string_view text) const {
  if (!fits(text)) return std::string(text);
  std::string out;
  // A cut that fits keeps this subtraction from wrapping and both substr calls in range. With rows
  // 3 and tail 8 in a 10-byte text, bytes 0 to 2 and 8 to 9 remain, 5 in all.
  out.reserve(rows + (text.size() - tail));
  out.append(text.substr(0, rows));
  out.append(text.substr(tail));
  return out;
}

bool Hyperlink::operator==(const Hyperlink& other) const {
  return same_shared(uri, other.uri) && row == other.row && start_col == other.start_col &&
         end_col == other.end_col;
}

bool ViewportLinks::wraps(std::uint16_t row) const {
  // Binary search relies on the ascending order of wrapped_rows; in an unsorted list a present row
  // could be missed.
  return std::binary_search(wrapped_rows.begin(), wrapped_rows.end(), row);
}

bool TerminalSnapshot::operator==(const TerminalSnapshot& o) const {
  // Written out by hand because a defaulted comparison would compare the shared pointers by
  // address. A new member has to be added here or differences in it go unnoticed.
  return color_origins == o.color_origins && terminal_background == o.terminal_background &&
         selection == o.selection && same_shared(checkpoint, o.checkpoint) &&
         history_cut == o.history_cut && history_follows == o.history_follows &&
         session_id == o.session_id && revision == o.revision && size == o.size &&
         title == o.title && program == o.program && cells == o.cells && cursor == o.cursor &&
         alternate_screen == o.alternate_screen && mouse_tracking == o.mouse_tracking &&
         scrollback_offset == o.scrollback_offset && scrollback_total == o.scrollback_total &&
         exited == o.exited && exit_code == o.exit_code && activity == o.activity &&
         same_shared(program_status, o.program_status) && selection_rows == o.selection_rows &&
         view_selections == o.view_selections && links == o.links && search == o.search &&
         restored_selection_text == o.restored_selection_text &&
         theme_revision == o.theme_revision && view_size == o.view_size;
}

TerminalSnapshot TerminalSnapshot::replica_metadata() const {
  // Members not assigned below keep their defaults, so a new member travels only once it is added
  // to this list.
  TerminalSnapshot out;
  out.color_origins = color_origins;
  out.terminal_background = terminal_background;
  out.selection = selection;
  out.history_follows = history_follows;
  out.session_id = session_id;
  out.revision = revision;
  out.size = size;
  out.title = title;
  out.program = program;
  out.cursor = cursor;
  out.alternate_screen = alternate_screen;
  out.mouse_tracking = mouse_tracking;
  out.scrollback_offset = scrollback_offset;
  out.scrollback_total = scrollback_total;
  out.exited = exited;
  out.exit_code = exit_code;
  out.activity = activity;
  out.program_status = program_status;
  out.theme_revision = theme_revision;
  out.view_size = view_size;
  return out;
}

Status TerminalSnapshot::check_for_client() const {
  if (!valid_terminal_size(size)) return Error("invalid snapshot dimensions");
  if (cells.size() != std::size_t{size.cols} * size.rows) {
    return Error("snapshot cell count mismatch");
  }
  if (title.size() > kMaxTitle) return Error("snapshot title is too long");
  if (program && program->size() > kMaxProgram) return Error("snapshot program is too long");
  for (const Cell& cell : cells) {
    if (!cell.valid()) return Error("invalid snapshot cell");
  }
  // A hidden cursor may hold a position outside the grid; only a visible one is held to it.
  if (cursor.visible && (cursor.col >= size.cols || cursor.row >= size.rows)) {
    return Error("invalid cursor position");
  }
  return ok();
}

} // namespace core::terminal
