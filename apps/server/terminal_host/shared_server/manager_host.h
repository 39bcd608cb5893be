#pragma once
// The native service over the host's session manager: sessions, terminals, views and layout as a
// connection asks for them, each connection with its own subscribed terminals and view key.

#include <memory>

#include "apps/server/terminal_host/sessions/manager.h"
#include "apps/server/terminal_host/shared_server/session_host.h"

namespace terminal_host::shared_server {

// `terminal_limit` is the manager's own, announced in every Welcome.
std::shared_ptr<SessionHost> host_over(sessions::SessionManager manager,
                                       std::uint32_t terminal_limit);

} // namespace terminal_host::shared_server
