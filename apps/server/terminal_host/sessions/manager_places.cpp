// The session manager as the place sampler's host.

#include "apps/server/terminal_host/repository/place.h"
#include "apps/server/terminal_host/kamal/project.h"
#include "apps/server/terminal_host/sessions/manager_inner.h"
#include "apps/server/terminal_host/workflow_sources/git_bases.h"

namespace terminal_host::sessions {

PlaceLookups place_lookups() {
  PlaceLookups lookups;
  lookups.git_place = repository::place;
  lookups.holds_repository = repository::holds_repository;
  lookups.terraform_project = [](const std::filesystem::path &folder) {
    return workflow_sources::terraform_project(folder).has_value();
  };
  lookups.kamal_project = [](const std::filesystem::path &f) { return kamal::project(f).has_value(); };
  lookups.names_sdk = workflow_sources::names_sdk;
  return lookups;
}

bool ManagerInner::closing() const { return shutting_down.load(); }

std::vector<std::weak_ptr<SessionTask>>
ManagerInner::pick(const std::function<bool(const SessionTask &)> &wanted) {
  std::vector<std::weak_ptr<SessionTask>> picked;
  std::lock_guard lock(terminals_mutex);
  for (const auto &[id, terminal] : terminals) {
    if (terminal->task && wanted(*terminal->task)) picked.push_back(terminal->task);
  }
  return picked;
}

// Once the manager stops nothing more is saved: the state folder stays as the stop left it.
core::Status ManagerInner::record_agent_session(std::uint64_t id, const std::string &session) {
  std::lock_guard lock(place_writes_mutex);
  if (place_writes_closed) return core::ok();
  return store->update_terminal_session(id, session);
}

core::Status ManagerInner::record_shell_folder(std::uint64_t id, const std::filesystem::path &folder) {
  std::lock_guard lock(place_writes_mutex);
  if (place_writes_closed) return core::ok();
  return store->update_terminal_cwd(id, folder.native());
}

void ManagerInner::close_place_writes() {
  std::lock_guard lock(place_writes_mutex);
  place_writes_closed = true;
}

// Folder offers are worked out when asked for; nothing is cached to drop.
void ManagerInner::folders_changed() {}

} // namespace terminal_host::sessions
