#pragma once
// The workspace document: every terminal's record, every session's layout, the views clients
// saved, the default folder and the sessions' owners, with the counters that new identifiers come
// from. "workspace.json" holds its pretty form; the Workspace event carries its compact form.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "core/error/result.h"
#include "core/json/reader.h"
#include "core/json/writer.h"
#include "core/workspace/saved_view.h"
#include "core/workspace/tab_layout.h"
#include "core/workspace/terminal_record.h"

namespace core::workspace {

struct WorkspaceState {
  std::uint16_t version = 4;
  std::string id; // empty: not given yet
  std::uint64_t revision = 0;
  std::uint64_t next_terminal_id = 1;
  std::uint64_t next_tab_id = 1;
  Terminals terminals;
  Sessions sessions;
  Views views;
  std::optional<std::string> default_folder;
  std::map<std::uint64_t, std::string> owners; // session -> owner

  bool operator==(const WorkspaceState&) const = default;
};

bool read_json(json::Reader& r, WorkspaceState& v);
// Both layouts of the writer (json::to_string(state, Layout::Pretty) is the file's text).
void write_json(json::Writer& w, const WorkspaceState& v);

// The version of a stored file's text, read alone ("read workspace version" on failure).
Result<std::uint16_t> read_workspace_version(std::string_view text);
// A stored document of version 2, 3 or 4, read whole and given version 4 ("read workspace state"
// on failure).
Result<WorkspaceState> read_workspace_state(std::string_view text);

} // namespace core::workspace
