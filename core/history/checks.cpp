/*
 * Judges names and worktree folders by length, control characters and prefix alone, without
 * consulting a repository.
 */
#include "core/history/checks.h"

#include "core/history/records.h"
#include "core/text/controls.h"

namespace core::history {

bool valid_scope_ref(std::string_view name) {
  if (name.empty() || name.size() > 256 || has_control(name)) return false;
  for (const std::string_view space : {"refs/heads/", "refs/remotes/", "refs/tags/"}) {
    // The strict comparison refuses a bare namespace: "refs/tags/" has 10 bytes and fails,
    // "refs/tags/v" has 11 and passes.
    if (name.starts_with(space) && name.size() > space.size()) return true;
  }
  return false;
}

bool CommitRef::is_valid() const {
  // An empty name passes here, unlike in valid_scope_ref, since a ref may be read without one.
  if (!name.empty() && (name.size() > 256 || has_control(name))) return false;
  return !worktree || (!worktree->empty() && worktree->size() <= 4096 &&
                       worktree->front() == '/' && !has_control(*worktree));
}

} // namespace core::history
