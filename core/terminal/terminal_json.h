/*
 * Declares overload pairs that turn terminal records into JSON and back. A reader fills its out
 * parameter and returns false on failure; a writer appends to the Writer it is given and reports
 * nothing. Records nest through these overloads: reading a snapshot reads its size, cells, cursor
 * and selection by the same name, chosen by type. Reading settles the form only, so range checks
 * such as valid_terminal_size, check_selection_event and check_for_client remain separate steps.
 */
#pragma once
// The JSON forms of the terminal state records: compact objects with keys in declared order,
// read from objects or arrays of their values.

#include "core/json/json.h"
#include "core/terminal/activity.h"
#include "core/terminal/cell.h"
#include "core/terminal/input.h"
#include "core/terminal/lifecycle.h"
#include "core/terminal/program_status.h"
#include "core/terminal/selection.h"
#include "core/terminal/size.h"
#include "core/terminal/snapshot.h"

namespace core::terminal {

bool read_json(json::Reader& r, TerminalSize& out);
void write_json(json::Writer& w, const TerminalSize& v);
bool read_json(json::Reader& r, TerminalLimits& out);
void write_json(json::Writer& w, const TerminalLimits& v);

bool read_json(json::Reader& r, Cell& out);
void write_json(json::Writer& w, const Cell& v);
// Enums are passed to the writer by value, records by const reference.
bool read_json(json::Reader& r, CursorShape& out);
void write_json(json::Writer& w, CursorShape v);
bool read_json(json::Reader& r, Cursor& out);
void write_json(json::Writer& w, const Cursor& v);
bool read_json(json::Reader& r, ColorOrigins& out);
void write_json(json::Writer& w, const ColorOrigins& v);

bool read_json(json::Reader& r, SelectionPoint& out);
void write_json(json::Writer& w, const SelectionPoint& v);
bool read_json(json::Reader& r, TerminalSelection& out);
void write_json(json::Writer& w, const TerminalSelection& v);
bool read_json(json::Reader& r, SelectionPointer& out);
void write_json(json::Writer& w, const SelectionPointer& v);
// SelectionEvent is an alias of a std::variant, yet argument-dependent lookup still finds this
// overload, because the alternatives are template arguments from this namespace.
bool read_json(json::Reader& r, SelectionEvent& out);
void write_json(json::Writer& w, const SelectionEvent& v);
bool read_json(json::Reader& r, ClipboardLocation& out);
void write_json(json::Writer& w, ClipboardLocation v);

bool read_json(json::Reader& r, Modifiers& out);
void write_json(json::Writer& w, const Modifiers& v);
bool read_json(json::Reader& r, MouseKind& out);
void write_json(json::Writer& w, MouseKind v);
bool read_json(json::Reader& r, MouseButton& out);
void write_json(json::Writer& w, MouseButton v);
bool read_json(json::Reader& r, FindStep& out);
void write_json(json::Writer& w, FindStep v);
bool read_json(json::Reader& r, FindRequest& out);
void write_json(json::Writer& w, const FindRequest& v);
bool read_json(json::Reader& r, InputEvent& out);
void write_json(json::Writer& w, const InputEvent& v);

bool read_json(json::Reader& r, TerminalProgress& out);
void write_json(json::Writer& w, const TerminalProgress& v);
bool read_json(json::Reader& r, TerminalActivity& out);
void write_json(json::Writer& w, const TerminalActivity& v);
bool read_json(json::Reader& r, TerminalAttention& out);
void write_json(json::Writer& w, const TerminalAttention& v);

bool read_json(json::Reader& r, HistoryCut& out);
void write_json(json::Writer& w, const HistoryCut& v);
// Covers only part of the struct: the members marked in TerminalSnapshot as outside the JSON form
// do not survive a round trip.
bool read_json(json::Reader& r, TerminalSnapshot& out);
void write_json(json::Writer& w, const TerminalSnapshot& v);

bool read_json(json::Reader& r, TerminalLifecycle& out);
void write_json(json::Writer& w, const TerminalLifecycle& v);
bool read_json(json::Reader& r, TerminalCommand& out);
void write_json(json::Writer& w, const TerminalCommand& v);

} // namespace core::terminal

namespace core::terminal::program_status {

// These overloads sit in the namespace of their types so that generic JSON code can find them by
// argument-dependent lookup.
bool read_json(json::Reader& r, State& out);
void write_json(json::Writer& w, State v);
bool read_json(json::Reader& r, Kind& out);
void write_json(json::Writer& w, Kind v);
bool read_json(json::Reader& r, Record& out);
void write_json(json::Writer& w, const Record& v);
// This Status is the record of what a program reports, not the result type returned by
// check_for_client.
bool read_json(json::Reader& r, Status& out);
void write_json(json::Writer& w, const Status& v);
bool read_json(json::Reader& r, Attention& out);
void write_json(json::Writer& w, const Attention& v);
bool read_json(json::Reader& r, Summary& out);
void write_json(json::Writer& w, const Summary& v);

} // namespace core::terminal::program_status
