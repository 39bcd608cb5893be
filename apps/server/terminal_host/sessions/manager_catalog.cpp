// The session catalog and the manager's read-only queries over its terminal table.

#include <boost/asio/post.hpp>

#include <algorithm>

#include "apps/server/terminal_host/sessions/log.h"
#include "apps/server/terminal_host/sessions/manager_inner.h"
#include "apps/server/terminal_host/sessions/terminal_threads/terminal_writes.h"
#include "core/text/fit_text.h"

namespace terminal_host::sessions {

namespace {
// Smallest gap between two list changes published through publish_catalog_metadata;
// refresh_catalog and terminal_changed do not wait for it.
constexpr auto kMetadataInterval = std::chrono::seconds(1);
} // namespace

// --- one terminal

core::shared::SessionGroup Terminal::group() const {
  std::lock_guard lock(shared().group_mutex);
  return shared().group;
}

void Terminal::set_group_name(const std::string &name) {
  std::lock_guard lock(shared().group_mutex);
  shared().group.name = name;
}

std::string Terminal::current_name() const {
  std::lock_guard lock(name_mutex);
  return name;
}

// False also when no replica or snapshot has been published, so a true result means an exit was
// actually recorded.
bool Terminal::shell_exited() const {
  const PublishedRef published = task->replica();
  return published && published->snapshot && published->snapshot->exited;
}

// Each part is copied under its own lock, one at a time, so the fields may come from slightly
// different moments. Callers that hold terminals_mutex take these locks inside it; taking
// terminals_mutex while holding one of them could deadlock.
core::shared::SessionInfo Terminal::info() const {
  core::shared::SessionInfo info;
  info.id = task->id();
  info.group = group();
  info.name = current_name();
  // Until a first snapshot exists, the fields below keep their defaults. The local reference keeps
  // the snapshot alive while it is read.
  if (const PublishedRef published = task->replica(); published && published->snapshot) {
    const auto &snapshot = *published->snapshot;
    info.title = snapshot.title;
    info.program = snapshot.program;
    info.size = snapshot.size;
    info.exited = snapshot.exited;
    info.exit_code = snapshot.exit_code;
    if (snapshot.program_status) info.program_status = snapshot.program_status->summary();
  }
  {
    std::lock_guard lock(task->suggestions.mutex);
    info.suggestions = task->suggestions.value.names;
  }
  info.kamal = std::find(info.suggestions.begin(), info.suggestions.end(), "kamal") !=
               info.suggestions.end();
  {
    std::lock_guard lock(task->git.mutex);
    info.git = task->git.value;
  }
  {
    std::lock_guard lock(task->folder.mutex);
    // A folder's native bytes need not be valid UTF-8, so the conversion may alter them: the
    // result is text to show, not a path to open.
    if (task->folder.value) info.folder = core::lossy_utf8(task->folder.value->native());
  }
  {
    std::lock_guard lock(task->agent.mutex);
    info.agent = task->agent.value;
  }
  return info;
}

// --- the catalog

bool ManagerInner::publish_catalog(const TerminalTable &table) {
  // The caller holds terminals_mutex, which keeps the table still and puts publications in table
  // order. Returns true only when a new list went out.
  std::vector<core::shared::SessionInfo> sessions;
  sessions.reserve(table.size());
  for (const auto &entry : table) sessions.push_back(entry.second->info());
  return catalog.send_if_modified([&](PublishedCatalogRef &current) {
    // An unchanged list wakes nobody and is never encoded again.
    if (current->sessions() == sessions) return false;
    // The list is moved only after the comparison has read it. A change at revision 7 publishes
    // revision 8; an equal list stays at 7.
    current = make_published_catalog(std::move(sessions), current->revision + 1);
    return true;
  });
}

void ManagerInner::refresh_catalog() {
  std::lock_guard lock(terminals_mutex);
  publish_catalog(terminals);
}

// An id that is not in the table yet still refreshes the catalog but archives nothing, which is
// why create_inner calls this again after registering a shell that has already ended.
void ManagerInner::terminal_changed(std::uint64_t id) {
  TerminalRef terminal;
  {
    std::lock_guard lock(terminals_mutex);
    publish_catalog(terminals);
    if (auto it = terminals.find(id); it != terminals.end()) terminal = it->second;
  }
  // Runs after the lock is released; the copied reference keeps the terminal alive even if it
  // leaves the table meanwhile.
  if (terminal && terminal->shell_exited()) archive_finished(terminal);
}

void ManagerInner::archive_finished(const TerminalRef &terminal) {
  const PublishedRef published = terminal->task->replica();
  // Must come before the exchange below: setting the flag with no finished snapshot at hand would
  // block the later, real save.
  if (!published || !published->snapshot || !published->snapshot->exited) return;
  // The first caller wins, so repeated change notices queue one save. A save that fails is only
  // logged, as the flag stays set.
  if (terminal->archived.exchange(true)) return;
  // On the terminal writer thread: the owner's and the manager's threads never touch the disk.
  terminal_threads::write_later([archive = archive, snapshot = published->snapshot] {
    if (auto saved = archive->save(*snapshot); !saved.ok()) {
      kLog.warn("save finished terminal history session_id={} error={}", snapshot->session_id,
                saved.error().joined());
    }
  });
}

std::optional<core::shared::SessionGroup> ManagerInner::group(const TerminalTable &table,
                                                              std::uint64_t session) const {
  // Matches the session's id, not the terminal's key in the table. Live terminals are asked first;
  // the saved workspace answers for a session that has none. The caller holds terminals_mutex.
  for (const auto &entry : table) {
    core::shared::SessionGroup group = entry.second->group();
    if (group.id == session) return group;
  }
  return store->read([&](const core::workspace::WorkspaceState &state)
                         -> std::optional<core::shared::SessionGroup> {
    if (auto it = state.sessions.find(session); it != state.sessions.end()) return it->second.group;
    return std::nullopt;
  });
}

core::Result<TerminalRef> ManagerInner::find(std::uint64_t id) const {
  std::lock_guard lock(terminals_mutex);
  if (auto it = terminals.find(id); it != terminals.end()) return it->second;
  return not_found_error();
}

PublishedCatalogRef SessionManager::settled_catalog() const {
  // Waits for a registration in progress, which changes the table and publishes under this same
  // lock, so the returned catalog includes it.
  std::lock_guard lock(inner_->terminals_mutex);
  return inner_->catalog.get();
}

core::async::WatchReceiver<PublishedCatalogRef> SessionManager::watch_catalog() const {
  return inner_->catalog.subscribe();
}

// Built afresh from the terminals, so it can be newer than the published catalog; it wakes no
// watcher and changes no revision.
std::vector<core::shared::SessionInfo> SessionManager::list() const {
  std::lock_guard lock(inner_->terminals_mutex);
  std::vector<core::shared::SessionInfo> sessions;
  sessions.reserve(inner_->terminals.size());
  for (const auto &entry : inner_->terminals) sessions.push_back(entry.second->info());
  return sessions;
}

core::Result<std::shared_ptr<SessionTask>> SessionManager::find(std::uint64_t id) const {
  return TRY(inner_->find(id))->task;
}

std::optional<std::string> SessionManager::home() const {
  const auto &home = inner_->config.terminal.home;
  if (!home) return std::nullopt;
  std::error_code ec;
  // Resolving fails when the folder is missing, for example; the configured path is then returned
  // as it stands.
  std::filesystem::path canonical = std::filesystem::canonical(*home, ec);
  return core::lossy_utf8((ec ? *home : canonical).native());
}

std::map<std::uint32_t, std::uint64_t> SessionManager::shells() const {
  std::map<std::uint32_t, std::uint64_t> shells;
  std::lock_guard lock(inner_->terminals_mutex);
  for (const auto &[id, terminal] : inner_->terminals) {
    const std::uint32_t pid = terminal->shared().shell_pid.load();
    // A pid of 0 gets no entry, so terminals without a shell pid do not collide on one key.
    if (pid != 0) shells[pid] = id;
  }
  return shells;
}

void SessionManager::refresh_catalog() const { inner_->refresh_catalog(); }

// Returns the time at which to try again when called too early, and nothing once the list has been
// compared.
std::optional<Instant> ManagerInner::publish_catalog_metadata() {
  // Lock order is terminals_mutex, then throttle_mutex; the reverse order elsewhere could
  // deadlock.
  std::lock_guard lock(terminals_mutex);
  std::lock_guard throttle(throttle_mutex);
  const Instant now = std::chrono::steady_clock::now();
  // With a last change at 10.0 s, a call at 10.4 s returns 11.0 s, and a call at exactly 11.0 s
  // goes through.
  if (throttled_at && now < *throttled_at + kMetadataInterval) {
    return *throttled_at + kMetadataInterval;
  }
  // An unchanged list leaves the throttle as it was.
  if (publish_catalog(terminals)) throttled_at = now;
  return std::nullopt;
}

std::optional<Instant> SessionManager::publish_catalog_metadata() const {
  return inner_->publish_catalog_metadata();
}

} // namespace terminal_host::sessions
