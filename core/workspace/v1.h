#pragma once
// The version 1 workspace document, read only to be migrated: each session has one tree of
// blocks for all its tabs and a list of terminals that orders them. Nothing writes these shapes.

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "core/error/result.h"
#include "core/json/reader.h"
#include "core/shared/catalog.h"
#include "core/workspace/block_layout.h"
#include "core/workspace/saved_view.h"
#include "core/workspace/tab_layout.h"
#include "core/workspace/terminal_record.h"

namespace core::workspace::v1 {

struct SessionLayout {
  shared::SessionGroup group;
  std::vector<std::uint64_t> tabs; // terminal ids, in the order of the session's tabs
  BlockLayout panes;               // the session's whole tree
};

using Sessions = std::map<std::uint64_t, SessionLayout>;

bool read_json(json::Reader& r, SessionLayout& v);

// The session cut into tabs along the Horizontal splits of its tree, ordered by where their
// terminals stood in the old `tabs` list. A Changes or History block has no settings in this
// shape; it is dropped, with a note in `warnings`, so the rest of the workspace still opens.
workspace::SessionLayout migrate(SessionLayout old, std::vector<std::string>& warnings);

// A version 1 document. Its "version" member is passed over like any unknown member, and so are
// members of later versions ("id", "owners", "default_folder").
struct WorkspaceState {
  std::uint64_t revision = 0;
  std::uint64_t next_terminal_id = 0;
  Terminals terminals;
  Sessions sessions;
  Views views; // empty when the file has none
};

bool read_json(json::Reader& r, WorkspaceState& v);

// The whole text of a version 1 file ("read version 1 workspace" on failure).
Result<WorkspaceState> read_workspace_state(std::string_view text);

} // namespace core::workspace::v1
