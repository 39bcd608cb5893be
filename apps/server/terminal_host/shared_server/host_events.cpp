/*
 * Remembers the catalog and workspace revision last handed to one connection and builds the events
 * that close the gap to the host's current state. The builders note a publication as sent when
 * they return it, so the caller has to send the whole list, in order. Catalog and workspace travel
 * as shared frames with a function that makes the event on demand, while attention and lifecycle
 * events belong to the connection alone.
 */
#include "apps/server/terminal_host/shared_server/host_events.h"

#include "core/events/connection_events.h"
#include "core/events/session_events.h"

namespace terminal_host::shared_server {

namespace event = core::shared::event;
using OutgoingEvents = std::vector<Outgoing>;

// Equal sizes alone prove nothing: sessions 1 and 2 against terminals 1 and 3 pass the size check,
// then fail when 2 is not found. A terminal recorded under another group fails too.
bool lists_the_same_terminals(
    const std::vector<core::shared::SessionInfo> &sessions,
    const std::map<std::uint64_t, core::workspace::TerminalRecord> &terminals) {
  if (sessions.size() != terminals.size()) return false;
  for (const auto &info : sessions) {
    const auto record = terminals.find(info.id);
    if (record == terminals.end() || record->second.group.id != info.group.id) return false;
  }
  return true;
}

HostEvents::HostEvents(SessionHost &host, const Capabilities &hello)
    : host_(host), unknown_blocks_(hello.unknown_blocks), tabs_(hello.tabs),
      program_attention_(hello.program_attention), workspace_(host.watch_workspace()),
      catalog_(host.watch_catalog()) {
  // Noted before any workspace is sent, so workspace_if_newer() stays silent until a change; the
  // first one has to come from workspace(), which does not compare revisions.
  sent_workspace_revision_ = workspace_.get()->state().revision;
  sent_catalog_ = catalog_.get();
}

// Reads the publication once, so the terminal check, the noted revision and the frames agree even
// if a newer one arrives meanwhile.
OutgoingEvents HostEvents::workspace() {
  const workspace::Published published = workspace_.get();
  OutgoingEvents events;
  // A window must never be shown terminals its catalog does not list.
  if (!lists_the_same_terminals(sent_catalog_->sessions(), published->state().terminals)) {
    events = catalog_if_newer(host_.settled_catalog());
  }
  sent_workspace_revision_ = published->state().revision;
  // The event (a copy of the whole document) is made only by the connection that encodes it.
  const bool unknown_blocks = unknown_blocks_;
  const bool tabs = tabs_;
  // The closure captures copies and shares ownership of the publication, so it does not depend on
  // this object when it is run.
  events.emplace_back(SharedPublication{
      published->frames_for(unknown_blocks, tabs),
      [published, unknown_blocks, tabs]() -> core::Result<ServerEvent> {
        return ServerEvent(event::Workspace{*published->event_for(unknown_blocks, tabs)});
      }});
  return events;
}

OutgoingEvents HostEvents::workspace_if_newer(bool always) {
  if (!always && workspace_.get()->state().revision == sent_workspace_revision_) return {};
  return workspace();
}

// Compares for a different revision, not a higher one, and notes the catalog at once, so a second
// call with it adds nothing.
OutgoingEvents HostEvents::catalog_if_newer(const sessions::PublishedCatalogRef &catalog) {
  if (catalog->revision == sent_catalog_->revision) return {};
  sent_catalog_ = catalog;
  OutgoingEvents events;
  events.emplace_back(SharedPublication{
      catalog->frames, [catalog]() -> core::Result<ServerEvent> { return catalog->event; }});
  return events;
}

OutgoingEvents HostEvents::catalog_changed() { return catalog_if_newer(catalog_.get()); }

// A client that does not take program attention still gets the catalog and workspace updates; just
// the final event is left out.
OutgoingEvents HostEvents::attention(const sessions::AttentionResult &news) {
  if (news.kind != sessions::AttentionResult::Kind::Value) return {};
  OutgoingEvents events = catalog_if_newer(catalog_.get());
  for (auto &e : workspace_if_newer()) events.push_back(std::move(e));
  auto raised = news.value->event();
  if (!raised.program || program_attention_) {
    events.emplace_back(event::TerminalAttention{std::move(raised)});
  }
  return events;
}

std::pair<LifecycleReceiver, ServerEvent> HostEvents::watch_lifecycle() {
  auto [receiver, state] = host_.watch_lifecycle();
  // for_builds yields a replacement state when this client's build needs one; otherwise the host's
  // state goes out as it is.
  if (auto older = state.for_builds(unknown_blocks_, tabs_)) state = std::move(*older);
  ServerEvent ready(event::TerminalLifecycle{core::terminal::LifecycleReady{std::move(state)}});
  return {std::move(receiver), std::move(ready)};
}

std::optional<ServerEvent> HostEvents::lifecycle(const LifecycleNews &news) {
  if (news.kind != LifecycleNews::Kind::Value) return std::nullopt;
  return ServerEvent(event::TerminalLifecycle{*news.value});
}

ServerEvent HostEvents::lifecycle_behind() {
  return ServerEvent(
      event::Error{std::string(kLifecycleBehind), core::ErrorCode::Other, std::nullopt});
}

} // namespace terminal_host::shared_server
