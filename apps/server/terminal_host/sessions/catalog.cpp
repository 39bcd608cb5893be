/*
 * Wraps a session list in a Catalog event with its revision and hands it out as a pointer to
 * const.
 */
#include "apps/server/terminal_host/sessions/catalog.h"

#include "core/events/session_events.h"

namespace terminal_host::sessions {

const std::vector<core::shared::SessionInfo> &PublishedCatalog::sessions() const {
  // Returns a reference into the event, valid only while the published catalog is alive.
  return std::get<core::shared::event::Catalog>(event.value).sessions;
}

PublishedCatalogRef make_published_catalog(std::vector<core::shared::SessionInfo> sessions,
                                           std::uint64_t revision) {
  auto published = std::make_shared<PublishedCatalog>();
  published->event = core::shared::event::Catalog{std::move(sessions)};
  published->revision = revision;
  return published;
}

} // namespace terminal_host::sessions
