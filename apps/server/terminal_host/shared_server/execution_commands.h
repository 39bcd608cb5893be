#pragma once
// The commands of one connection about managed runs: start, list, look up, read output and
// artifacts, stop, feed and close standard input, and ask a window to show a run. Each answers
// with one event for the sending connection, or an error. Watches are the connection writer's.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "apps/server/terminal_host/clients/registry.h"
#include "apps/server/terminal_host/sessions/manager.h"
#include "core/commands/client_command.h"
#include "core/error/result.h"
#include "core/events/server_event.h"

namespace terminal_host::shared_server {

// Bytes as the execution events carry them: standard base64 without padding.
std::string execution_base64(std::string_view bytes);

// Carries out an execution command (route `executions`) from connection `client`; `workspace` gives
// a copy of the saved workspace when a window has to be chosen.
boost::asio::awaitable<core::Result<core::shared::ServerEvent>>
apply_execution_command(const sessions::SessionManager &manager, std::uint64_t client,
                        core::shared::ClientCommand command,
                        std::function<std::unique_ptr<clients::Workspace>()> workspace);

} // namespace terminal_host::shared_server
