#pragma once
// What one connection has been told of the host's state (the session catalog and the saved
// workspace it was last sent), and the events that bring it up to date when the host changes:
// a workspace change sends a catalog naming the workspace's terminals first; an attention event
// first brings the catalog and the workspace up to date; lifecycle news pass as they are.
//
//   HostEvents host_state(host, hello);       // subscribes; before the Welcome
//   welcome.sessions = host_state.welcome_sessions();
//   send(host_state.workspace());              // right after the Welcome
//   ... on a wake of host_state.workspace_changes(): send(host_state.workspace_if_newer());

#include <cstdint>
#include <map>
#include <optional>
#include <variant>
#include <vector>

#include "apps/server/terminal_host/shared_server/event_writer.h"
#include "apps/server/terminal_host/shared_server/session_host.h"

namespace terminal_host::shared_server {

// A publication every connection is sent (the catalog, the workspace): its frames are encoded by
// the first connection that sends it, the event made only then, and the same bytes sent by all.
struct SharedPublication {
  std::shared_ptr<FramedOnce> frames;
  MakeEvent make;
};
// What a connection sends: an event of its own, or a shared publication.
using Outgoing = std::variant<ServerEvent, SharedPublication>;

using LifecycleNews = core::async::BroadcastResult<core::terminal::TerminalLifecycle>;

inline constexpr std::string_view kLifecycleBehind =
    "lifecycle subscriber fell behind; reconnect to resume from the current workspace";

// Whether a catalog lists exactly the workspace's terminals, each in the same session.
bool lists_the_same_terminals(
    const std::vector<core::shared::SessionInfo> &sessions,
    const std::map<std::uint64_t, core::workspace::TerminalRecord> &terminals);

class HostEvents {
public:
  HostEvents(SessionHost &host, const Capabilities &hello);

  // The catalog the Welcome names: the one current when the subscriptions were made.
  const std::vector<core::shared::SessionInfo> &welcome_sessions() const {
    return sent_catalog_->sessions();
  }
  // Receivers to wait on; each wakes at the next publication.
  core::async::WatchReceiver<workspace::Published> workspace_changes() const { return workspace_; }
  core::async::WatchReceiver<sessions::PublishedCatalogRef> catalog_changes() const {
    return catalog_;
  }

  // The current workspace in the form this client reads, noted as sent; the catalog first when
  // the last one sent does not list the workspace's terminals.
  std::vector<Outgoing> workspace();
  // The same when a workspace newer than the last sent is published (or always with `always`):
  // what a published change or a command's end sends.
  std::vector<Outgoing> workspace_if_newer(bool always = false);
  std::vector<Outgoing> catalog_changed();
  // Catalog and workspace brought up to date, then the attention event itself when this client
  // takes it. Missed events are skipped.
  std::vector<Outgoing> attention(const sessions::AttentionResult &news);

  // Answers WatchLifecycle: the receiver to follow from now on (it replaces any earlier one) and
  // the Ready event carrying the workspace it starts from.
  std::pair<LifecycleReceiver, ServerEvent> watch_lifecycle();
  // The news as an event; none when the subscription can no longer be trusted (the client fell
  // behind or the host stopped): the connection then sends `lifecycle_behind()` and ends.
  static std::optional<ServerEvent> lifecycle(const LifecycleNews &news);
  static ServerEvent lifecycle_behind();

private:
  std::vector<Outgoing> catalog_if_newer(const sessions::PublishedCatalogRef &catalog);

  SessionHost &host_;
  const bool unknown_blocks_;
  const bool tabs_;
  const bool program_attention_;
  core::async::WatchReceiver<workspace::Published> workspace_;
  core::async::WatchReceiver<sessions::PublishedCatalogRef> catalog_;
  std::uint64_t sent_workspace_revision_ = 0;
  sessions::PublishedCatalogRef sent_catalog_;
};

} // namespace terminal_host::shared_server
