// JSON forms of the screen records: size, cells, cursor, colour origins, selection, activity,
// program status and the snapshot that holds them.
#include "core/terminal/terminal_json.h"

namespace core::terminal {

using json::field;

// The field list binds keys to references into out, so values land in the struct directly. After a
// failed read the contents of out should not be relied on.
bool read_json(json::Reader& r, TerminalSize& out) {
  return r.read_struct("TerminalSize", {field("cols", out.cols), field("rows", out.rows),
                                        field("cell_width", out.cell_width),
                                        field("cell_height", out.cell_height)});
}

// Keys go out in the order of the reader's field list. Records may also be read from arrays, where
// position alone tells the values apart, so both orders have to stay the same.
void write_json(json::Writer& w, const TerminalSize& v) {
  w.begin_object();
  w.field("cols", v.cols);
  w.field("rows", v.rows);
  w.field("cell_width", v.cell_width);
  w.field("cell_height", v.cell_height);
  w.end_object();
}

// All three limits are marked defaulted, so a host may state some of them or none.
bool read_json(json::Reader& r, TerminalLimits& out) {
  return r.read_struct("TerminalLimits", {field("max_cols", out.max_cols).defaulted(),
                                          field("max_rows", out.max_rows).defaulted(),
                                          field("max_terminals", out.max_terminals).defaulted()});
}

// The limits are written even when they equal the defaults, so the result does not depend on the
// other side assuming the same numbers.
void write_json(json::Writer& w, const TerminalLimits& v) {
  w.begin_object();
  w.field("max_cols", v.max_cols);
  w.field("max_rows", v.max_rows);
  w.field("max_terminals", v.max_terminals);
  w.end_object();
}

bool read_json(json::Reader& r, Cell& out) {
  // A cell read without colour marks has none, unlike the default cell.
  out.default_colors.reset();
  // The reset has to stay ahead of this call; after it, it would erase the marks just read.
  // Cell::valid is not consulted here, that is left to check_for_client.
  return r.read_struct("Cell", {field("text", out.text), field("fg", out.fg), field("bg", out.bg),
                                field("default_colors", out.default_colors),
                                field("bold", out.bold), field("italic", out.italic),
                                field("underline", out.underline),
                                field("strikethrough", out.strikethrough),
                                field("width", out.width)});
}

void write_json(json::Writer& w, const Cell& v) {
  w.begin_object();
  w.field("text", v.text);
  w.field("fg", v.fg);
  w.field("bg", v.bg);
  // Left out when the cell has no marks. The reader's reset turns the missing key back into
  // "none", so such a cell survives a round trip.
  w.field_if_some("default_colors", v.default_colors);
  w.field("bold", v.bold);
  w.field("italic", v.italic);
  w.field("underline", v.underline);
  w.field("strikethrough", v.strikethrough);
  w.field("width", v.width);
  w.end_object();
}

// One table serves both directions: renaming an entry changes what is written and also what is
// accepted.
constexpr std::string_view kCursorShapeNames[] = {"Block", "Beam", "Underline"};
constexpr json::Variants kCursorShape{"CursorShape", kCursorShapeNames};

bool read_json(json::Reader& r, CursorShape& out) {
  return json::read_unit_enum(r, kCursorShape, out);
}
void write_json(json::Writer& w, CursorShape v) { json::write_unit_enum(w, kCursorShape, v); }

bool read_json(json::Reader& r, Cursor& out) {
  // The last two keys are defaulted because the writer drops default_style when it is false and
  // color when it is unset.
  return r.read_struct("Cursor", {field("col", out.col), field("row", out.row),
                                  field("visible", out.visible), field("blinking", out.blinking),
                                  field("shape", out.shape),
                                  field("default_style", out.default_style).defaulted(),
                                  field("color", out.color).defaulted()});
}

void write_json(json::Writer& w, const Cursor& v) {
  w.begin_object();
  w.field("col", v.col);
  w.field("row", v.row);
  w.field("visible", v.visible);
  w.field("blinking", v.blinking);
  w.field("shape", v.shape);
  w.field_if_true("default_style", v.default_style);
  w.field_if_some("color", v.color);
  w.end_object();
}

// Both keys are expected once the object is present; the absence of colour origins is expressed
// one level up, by the snapshot's optional member.
bool read_json(json::Reader& r, ColorOrigins& out) {
  return r.read_struct("ColorOrigins",
                       {field("overrides", out.overrides), field("palette", out.palette)});
}

void write_json(json::Writer& w, const ColorOrigins& v) {
  w.begin_object();
  w.field("overrides", v.overrides);
  w.field("palette", v.palette);
  w.end_object();
}

bool read_json(json::Reader& r, SelectionPoint& out) {
  return r.read_struct("SelectionPoint", {field("x", out.x), field("y", out.y)});
}

void write_json(json::Writer& w, const SelectionPoint& v) {
  w.begin_object();
  w.field("x", v.x);
  w.field("y", v.y);
  w.end_object();
}

// The two ends are taken as they come, without sorting. A selection dragged from column 9 back to
// column 4 on one row keeps start x 9 and end x 4, so the anchor is not lost.
bool read_json(json::Reader& r, TerminalSelection& out) {
  return r.read_struct("TerminalSelection",
                       {field("start", out.start), field("end", out.end),
                        field("rectangle", out.rectangle),
                        field("alternate_screen", out.alternate_screen),
                        field("viewport_top", out.viewport_top), field("text", out.text)});
}

void write_json(json::Writer& w, const TerminalSelection& v) {
  w.begin_object();
  w.field("start", v.start);
  w.field("end", v.end);
  w.field("rectangle", v.rectangle);
  w.field("alternate_screen", v.alternate_screen);
  w.field("viewport_top", v.viewport_top);
  w.field("text", v.text);
  w.end_object();
}

// Only the form is read here. Ranges of the position, cell size and revision are tested by
// check_selection_event, which has to run before the gesture is applied.
bool read_json(json::Reader& r, SelectionPointer& out) {
  return r.read_struct("SelectionPointer",
                       {field("revision", out.revision), field("size", out.size),
                        field("scrollback_offset", out.scrollback_offset), field("x", out.x),
                        field("y", out.y), field("cell_width", out.cell_width),
                        field("cell_height", out.cell_height)});
}

void write_json(json::Writer& w, const SelectionPointer& v) {
  w.begin_object();
  w.field("revision", v.revision);
  w.field("size", v.size);
  w.field("scrollback_offset", v.scrollback_offset);
  w.field("x", v.x);
  w.field("y", v.y);
  w.field("cell_width", v.cell_width);
  w.field("cell_height", v.cell_height);
  w.end_object();
}

// The order must match the alternatives of the SelectionEvent variant, since the writer picks the
// name by v.index() and the reader switches on the same number. A SelectionDrag has index 2, is
// written as "Drag" and comes back through case 2.
constexpr std::string_view kSelectionEventNames[] = {"Clear", "Press", "Drag", "Release"};
constexpr json::Variants kSelectionEvent{"SelectionEvent", kSelectionEventNames};

bool read_json(json::Reader& r, SelectionEvent& out) {
  return r.read_enum(kSelectionEvent, [&](json::VariantReader& v) {
    switch (v.index()) {
    case 0:
      out = SelectionClear{};
      return v.unit();
    case 1: {
      // emplace replaces whatever out held with a fresh press and returns a reference into the
      // variant, so the fields are read in place. Assigning to out again before the read ends
      // would leave that reference dangling.
      auto& press = out.emplace<SelectionPress>();
      return v.fields({field("pointer", press.pointer), field("click_count", press.click_count)});
    }
    case 2:
      // emplace runs while the field list is being built, so the pointer member already lives
      // inside out when the reader fills it.
      return v.fields({field("pointer", out.emplace<SelectionDrag>().pointer)});
    // Stands for index 3, Release. A further name in the table would also land here until it gets
    // a case of its own.
    default:
      return v.fields({field("pointer", out.emplace<SelectionRelease>().pointer)});
    }
  });
}

void write_json(json::Writer& w, const SelectionEvent& v) {
  // A clear carries no data and is written as a bare variant, the counterpart of v.unit() in the
  // reader. It has to return before an object is opened.
  if (std::holds_alternative<SelectionClear>(v)) {
    w.unit_variant("Clear");
    return;
  }
  w.begin_variant(kSelectionEventNames[v.index()]);
  w.begin_object();
  std::visit(
      [&](const auto& e) {
        // std::visit compiles this lambda for each alternative, SelectionClear included, which has
        // no pointer member. The constexpr test discards the access there; without it the code
        // would not compile, even though a clear has already returned above.
        if constexpr (!std::is_same_v<std::decay_t<decltype(e)>, SelectionClear>) {
          w.field("pointer", e.pointer);
        }
        // Only a press has a click count, written after the pointer as the reader lists it.
        if constexpr (std::is_same_v<std::decay_t<decltype(e)>, SelectionPress>) {
          w.field("click_count", e.click_count);
        }
      },
      v);
  w.end_object();
  w.end_variant();
}

// Names are matched to ClipboardLocation by position: Primary is enumerator 1 and takes the entry
// at index 1. Reordering either side alone would swap the clipboards' names.
constexpr std::string_view kClipboardNames[] = {"Standard", "Primary", "Selection"};
constexpr json::Variants kClipboard{"ClipboardLocation", kClipboardNames};

bool read_json(json::Reader& r, ClipboardLocation& out) {
  return json::read_unit_enum(r, kClipboard, out);
}
void write_json(json::Writer& w, ClipboardLocation v) { json::write_unit_enum(w, kClipboard, v); }

bool read_json(json::Reader& r, TerminalProgress& out) {
  return r.read_struct("TerminalProgress", {field("percent", out.percent).defaulted(),
                                            field("error", out.error).defaulted()});
}

// Both keys are conditional, so a progress with no percent and no error is written as an empty
// object, which the reader accepts because both fields are defaulted.
void write_json(json::Writer& w, const TerminalProgress& v) {
  w.begin_object();
  w.field_if_some("percent", v.percent);
  w.field_if_true("error", v.error);
  w.end_object();
}

// Each key here is defaulted, matching a writer that mentions only what is set.
bool read_json(json::Reader& r, TerminalActivity& out) {
  return r.read_struct("TerminalActivity",
                       {field("output", out.output).defaulted(),
                        field("progress", out.progress).defaulted(),
                        field("command_failed", out.command_failed).defaulted()});
}

void write_json(json::Writer& w, const TerminalActivity& v) {
  w.begin_object();
  w.field_if_true("output", v.output);
  w.field_if_some("progress", v.progress);
  w.field_if_true("command_failed", v.command_failed);
  w.end_object();
}

bool read_json(json::Reader& r, TerminalAttention& out) {
  // The program is the one key that may be missing; the other three are written unconditionally.
  return r.read_struct("TerminalAttention",
                       {field("session_id", out.session_id), field("epoch", out.epoch),
                        field("sequence", out.sequence),
                        field("program", out.program).defaulted()});
}

void write_json(json::Writer& w, const TerminalAttention& v) {
  w.begin_object();
  w.field("session_id", v.session_id);
  w.field("epoch", v.epoch);
  w.field("sequence", v.sequence);
  w.field_if_some("program", v.program);
  w.end_object();
}

// The offsets are not compared with a text here, as the cut does not know its checkpoint.
// HistoryCut::tail_of makes that test when the cut is used.
bool read_json(json::Reader& r, HistoryCut& out) {
  return r.read_struct("HistoryCut", {field("rows", out.rows), field("tail", out.tail)});
}

void write_json(json::Writer& w, const HistoryCut& v) {
  w.begin_object();
  w.field("rows", v.rows);
  w.field("tail", v.tail);
  w.end_object();
}

bool read_json(json::Reader& r, TerminalSnapshot& out) {
  // The shared members are read as plain values and then shared without a copy.
  std::optional<std::string> checkpoint;
  std::optional<program_status::Status> status;
  // The members from selection_rows onward are not in this list and keep what out held before, so
  // out should be a fresh snapshot.
  const bool ok = r.read_struct(
      "TerminalSnapshot",
      {field("color_origins", out.color_origins),
       field("terminal_background", out.terminal_background), field("selection", out.selection),
       field("checkpoint", checkpoint), field("history_cut", out.history_cut),
       field("history_follows", out.history_follows).defaulted(),
       field("session_id", out.session_id), field("revision", out.revision),
       field("size", out.size), field("title", out.title),
       field("program", out.program).defaulted(), field("cells", out.cells),
       field("cursor", out.cursor), field("alternate_screen", out.alternate_screen),
       field("mouse_tracking", out.mouse_tracking).defaulted(),
       field("scrollback_offset", out.scrollback_offset),
       field("scrollback_total", out.scrollback_total), field("exited", out.exited),
       field("exit_code", out.exit_code), field("activity", out.activity).defaulted(),
       field("program_status", status).defaulted()});
  // Leaves before the shared members are touched, though other members of out may already have
  // been filled.
  if (!ok) return false;
  // Moving hands over the string's buffer instead of duplicating a whole screen and scrollback.
  // Without a checkpoint the pointer stays as it was, null in a fresh snapshot, which keeps "no
  // text" apart from an empty text.
  if (checkpoint) out.checkpoint = std::make_shared<const std::string>(std::move(*checkpoint));
  if (status) {
    out.program_status = std::make_shared<const program_status::Status>(std::move(*status));
  }
  return true;
}

void write_json(json::Writer& w, const TerminalSnapshot& v) {
  w.begin_object();
  w.field_if_some("color_origins", v.color_origins);
  w.field_if_some("terminal_background", v.terminal_background);
  w.field_if_some("selection", v.selection);
  // The test is on the pointer, not on the length: an empty but present text is still written.
  if (v.checkpoint) w.field("checkpoint", *v.checkpoint);
  w.field_if_some("history_cut", v.history_cut);
  w.field_if_true("history_follows", v.history_follows);
  w.field("session_id", v.session_id);
  w.field("revision", v.revision);
  w.field("size", v.size);
  w.field("title", v.title);
  w.field_if_some("program", v.program);
  // Written even when empty. A snapshot taken without its grid can thus be read back, but
  // check_for_client refuses it, because the count 0 does not equal cols times rows.
  w.field("cells", v.cells);
  w.field("cursor", v.cursor);
  w.field("alternate_screen", v.alternate_screen);
  // Written whether true or false, although the reader would also accept its absence.
  w.field("mouse_tracking", v.mouse_tracking);
  w.field("scrollback_offset", v.scrollback_offset);
  w.field("scrollback_total", v.scrollback_total);
  w.field("exited", v.exited);
  // Uses field rather than field_if_some, so the key is present even when there is no exit code.
  w.field("exit_code", v.exit_code);
  // activity is a plain member, not an optional, so idleness decides whether it is left out; the
  // reader marks it defaulted to match.
  if (!v.activity.is_idle()) w.field("activity", v.activity);
  if (v.program_status) w.field("program_status", *v.program_status);
  w.end_object();
}

} // namespace core::terminal

namespace core::terminal::program_status {

using json::field;

// Unknown names read as the last variant, Unknown.
constexpr std::string_view kStateNames[] = {"idle",  "working", "done",
                                            "blocked", "error", "unknown"};
// The 5 is the index of "unknown" in the table. Inserting a name before that entry means raising
// it to 6, or unrecognised names would read as the new state.
constexpr json::Variants kState{"State", kStateNames, 5};
constexpr std::string_view kKindNames[] = {"permission", "question", "auth", "unknown"};
// Works as for State, with the fallback at index 3 of four names.
constexpr json::Variants kKind{"Kind", kKindNames, 3};

// The fallback loses the original spelling: an unrecognised state is written back as "unknown".
bool read_json(json::Reader& r, State& out) { return json::read_unit_enum(r, kState, out); }
void write_json(json::Writer& w, State v) { json::write_unit_enum(w, kState, v); }
bool read_json(json::Reader& r, Kind& out) { return json::read_unit_enum(r, kKind, out); }
void write_json(json::Writer& w, Kind v) { json::write_unit_enum(w, kKind, v); }

// No key is marked defaulted, yet the writer leaves out empty optionals. This relies on the reader
// accepting a missing key for an optional member, as it does for a cell's default_colors.
bool read_json(json::Reader& r, Record& out) {
  return r.read_struct("Record", {field("id", out.id), field("state", out.state),
                                  field("kind", out.kind), field("progress", out.progress),
                                  field("app", out.app), field("title", out.title),
                                  field("message", out.message), field("revision", out.revision),
                                  field("command", out.command)});
}

void write_json(json::Writer& w, const Record& v) {
  w.begin_object();
  w.field("id", v.id);
  w.field("state", v.state);
  w.field_if_some("kind", v.kind);
  w.field_if_some("progress", v.progress);
  w.field_if_some("app", v.app);
  w.field_if_some("title", v.title);
  w.field_if_some("message", v.message);
  w.field("revision", v.revision);
  w.field("command", v.command);
  w.end_object();
}

// Each record goes through the Record overload, so one with an unrecognised state or kind does not
// make the whole status fail.
bool read_json(json::Reader& r, Status& out) {
  return r.read_struct("Status", {field("revision", out.revision), field("command", out.command),
                                  field("prompt", out.prompt),
                                  field("reset", out.reset).defaulted(),
                                  field("records", out.records)});
}

void write_json(json::Writer& w, const Status& v) {
  w.begin_object();
  w.field("revision", v.revision);
  w.field("command", v.command);
  w.field("prompt", v.prompt);
  w.field_if_true("reset", v.reset);
  w.field("records", v.records);
  w.end_object();
}

// Besides the optional members, id may be missing too, since the writer drops it when empty; an
// absent id and an empty one are therefore the same thing.
bool read_json(json::Reader& r, Attention& out) {
  return r.read_struct("Attention", {field("state", out.state), field("kind", out.kind),
                                     field("app", out.app), field("id", out.id).defaulted(),
                                     field("title", out.title), field("message", out.message),
                                     field("count", out.count)});
}

void write_json(json::Writer& w, const Attention& v) {
  w.begin_object();
  w.field("state", v.state);
  w.field_if_some("kind", v.kind);
  w.field_if_some("app", v.app);
  w.field_if_not_empty("id", v.id);
  w.field_if_some("title", v.title);
  w.field_if_some("message", v.message);
  w.field("count", v.count);
  w.end_object();
}

bool read_json(json::Reader& r, Summary& out) {
  return r.read_struct("Summary", {field("working", out.working), field("blocked", out.blocked),
                                   field("done", out.done), field("failed", out.failed),
                                   field("kind", out.kind), field("completion", out.completion),
                                   field("failed_completion", out.failed_completion)});
}

// Apart from kind, the members are written whatever their value.
void write_json(json::Writer& w, const Summary& v) {
  w.begin_object();
  w.field("working", v.working);
  w.field("blocked", v.blocked);
  w.field("done", v.done);
  w.field("failed", v.failed);
  w.field_if_some("kind", v.kind);
  w.field("completion", v.completion);
  w.field("failed_completion", v.failed_completion);
  w.end_object();
}

} // namespace core::terminal::program_status
