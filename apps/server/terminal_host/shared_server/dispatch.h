#pragma once
// Carries out one validated command of a connection: the host-wide ones here (window view
// control, client and host queries, enrollment, and the refusals of commands that belong to
// another stream or to the writer); sessions, terminals and layout go to the connection's share
// of the sessions (the connection's command loop hands those to it directly).

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <vector>

#include "apps/server/terminal_host/shared_server/session_host.h"

namespace terminal_host::shared_server {

// The events that answer the command, in order, or its error.
boost::asio::awaitable<core::Result<std::vector<ServerEvent>>>
apply_command(ClientCommand command, SessionHost &host, const Peer &peer,
              boost::asio::any_io_executor blocking);

// Gives the sessions without an owner to the first of `owners`; a failure is only logged.
boost::asio::awaitable<void> claim_unowned(std::shared_ptr<SessionHost> host,
                                           std::vector<std::string> owners);

} // namespace terminal_host::shared_server
