#pragma once
// The workspace document: every terminal's record, every session's layout, the views clients
// saved, the default folder and the sessions' owners, with the counters that new identifiers come
// from. "workspace.json" holds its pretty form; the Workspace event carries its compact form.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error/result.h"
#include "core/json/reader.h"
#include "core/json/writer.h"
#include "core/workspace/moves.h"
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

  // --- placing terminals, sessions and tabs. Operations that fail leave the document as it was.

  struct TabPlace {
    std::uint64_t session = 0;
    const TabLayout* tab = nullptr;
  };
  // The first tab with this id, sessions in ascending order.
  std::optional<TabPlace> tab(std::uint64_t tab_id) const;
  // Places the terminal in a new tab of its session, creating the session when missing.
  void insert_terminal(TerminalRecord record);
  // Places the terminal in an existing tab of its session.
  Status insert_terminal_in_tab(TerminalRecord record, std::uint64_t tab_id);
  // Drops the terminal's record and block, and the views' references to it.
  void remove_terminal(std::uint64_t terminal_id);
  // Drops the session with its terminals, owner and the views' references to it.
  bool remove_session(std::uint64_t session_id);
  // Replaces a session's layout with one a client saved.
  Status store_session(SessionLayout layout);
  // Gives every tab without an id the next one, sessions in ascending order.
  bool assign_tab_ids();
  // Clears the views' references to tabs that no longer exist.
  void forget_missing_tabs();
  // Gives every session without an owner this one.
  void claim_unowned(const std::string& owner);

  // A client's SaveLayout: refused unless the workspace is at `revision`; the stored layout's
  // arrangements, blocks and pins that the client could not see are kept (its Hello flags), and
  // the session keeps its name.
  Status save_layout(std::uint64_t revision, SessionLayout layout, bool unknown_blocks,
                     bool tabs);

  // A copy for a client of an older build; none when no tab would change.
  std::optional<WorkspaceState> for_builds(bool unknown_blocks, bool tabs) const;

  // Carries out one block move; on failure the document is as it was.
  Result<Landing> move_blocks(const Moving& what, const MoveTo& to);

  // The first fault against the stored limits and links, or success.
  Status validate() const;
};

bool read_json(json::Reader& r, WorkspaceState& v);
// Both layouts of the writer (json::to_string(state, Layout::Pretty) is the file's text).
void write_json(json::Writer& w, const WorkspaceState& v);

// The whole text of a stored file of any version, migrated to the current document, tab ids
// given and validated; with the version the file had.
struct ReadWorkspace {
  WorkspaceState state;
  std::uint16_t file_version = 0;
  std::vector<std::string> warnings; // what a migration had to leave out, for the log
};
Result<ReadWorkspace> read_workspace(std::string_view text);

// 32 lowercase hexadecimal digits from the operating system's random source.
Result<std::string> new_workspace_id();

// The version of a stored file's text, read alone ("read workspace version" on failure).
Result<std::uint16_t> read_workspace_version(std::string_view text);
// A stored document of version 2, 3 or 4, read whole and given version 4 ("read workspace state"
// on failure).
Result<WorkspaceState> read_workspace_state(std::string_view text);

} // namespace core::workspace
