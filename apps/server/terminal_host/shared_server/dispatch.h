#pragma once
// Carries out one validated command of a connection: the host-wide ones here (window view
// control, client and host queries, enrollment, and the refusals of commands that belong to
// another stream or to the writer); sessions, terminals and layout go to the session host.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <vector>

#include "apps/server/terminal_host/shared_server/session_host.h"

namespace terminal_host::shared_server {

// The events that answer the command, in order, or its error.
boost::asio::awaitable<core::Result<std::vector<ServerEvent>>>
apply_command(ClientCommand command, SessionHost &host, const Peer &peer,
              boost::asio::any_io_executor blocking);

// Commands that may wait long (on another window, the machine description, a new terminal):
// they run beside the connection's writer, so its output goes on meanwhile; the commands after
// one wait behind it (typing and resizing apply at once, their answers held) so answers keep
// the order of the commands.
bool runs_beside(const ClientCommand &command);

// Gives the sessions without an owner to the first of `owners`; a failure is only logged.
boost::asio::awaitable<void> claim_unowned(std::shared_ptr<SessionHost> host,
                                           std::vector<std::string> owners);

} // namespace terminal_host::shared_server
