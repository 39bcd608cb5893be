#pragma once
// A workspace of many terminals for the benchmarks: `terminals` records in sessions of 20, each
// with a name, a size, a shell and a folder.

#include <cstdint>
#include <string>

#include "core/workspace/workspace_state.h"

namespace bench {

inline core::workspace::WorkspaceState workspace_of(std::uint64_t terminals) {
  core::workspace::WorkspaceState ws;
  for (std::uint64_t id = 1; id <= terminals; ++id) {
    core::workspace::TerminalRecord r;
    r.id = id;
    r.group = {1 + (id - 1) / 20 * 20, "session " + std::to_string(id / 20)};
    r.name = "shell " + std::to_string(id);
    r.size = {120, 40, 9, 18};
    r.shell = "/bin/bash";
    r.cwd = "/home/dev/projects/repo-" + std::to_string(id % 17);
    ws.insert_terminal(std::move(r));
  }
  return ws;
}

} // namespace bench
