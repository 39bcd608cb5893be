#pragma once
// The session catalog as it is published: one ready-made Catalog event per change, with the
// revision a connection writer compares to skip a catalog it already sent, and its frames encoded
// once for every connection. Published values are never changed; readers share them.

#include <cstdint>
#include <memory>
#include <vector>

#include "core/events/framed_once.h"
#include "core/events/server_event.h"
#include "core/shared/catalog.h"

namespace terminal_host::sessions {

struct PublishedCatalog {
  // Always the Catalog event: one SessionInfo per live terminal, ascending terminal id.
  core::shared::ServerEvent event;
  // 0 for a manager's first catalog, one more for each published change.
  std::uint64_t revision = 0;
  // The event's encoded frames, made once and shared by every connection that sends it.
  std::shared_ptr<core::shared::FramedOnce> frames = std::make_shared<core::shared::FramedOnce>();

  const std::vector<core::shared::SessionInfo> &sessions() const;
};
using PublishedCatalogRef = std::shared_ptr<const PublishedCatalog>;

PublishedCatalogRef make_published_catalog(std::vector<core::shared::SessionInfo> sessions,
                                           std::uint64_t revision);

} // namespace terminal_host::sessions
