// The copy of a workspace for a client of an older build: tabs cut down to the block kinds it
// knows, and tabs without terminals left out for a client that does not handle them.

#include "core/workspace/workspace_state.h"

namespace core::workspace {

std::optional<WorkspaceState> WorkspaceState::for_builds(bool unknown_blocks, bool tabs) const {
  // The common case changes no tab and costs no copy of the document.
  const auto changes_any = [&] {
    for (const auto& [id, session] : sessions) {
      for (const TabLayout& tab : session.tabs) {
        const std::optional<TabLayout> seen = tab.for_builds(unknown_blocks, tabs);
        if (!seen || *seen != tab) return true;
      }
    }
    return false;
  };
  if (!changes_any()) return std::nullopt;
  WorkspaceState copy = *this;
  for (auto& [id, session] : copy.sessions) {
    std::vector<TabLayout> kept;
    for (const TabLayout& tab : session.tabs) {
      if (std::optional<TabLayout> seen = tab.for_builds(unknown_blocks, tabs)) {
        kept.push_back(std::move(*seen));
      }
    }
    session.tabs = std::move(kept);
  }
  return copy;
}

} // namespace core::workspace
