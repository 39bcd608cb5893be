#pragma once
// The connection's search stream: a later stream of the connection whose first command was a
// view command. It has views of its own, counted apart from the command stream's; the commands
// it carries are applied in order and their replies and the views' events go back on it.

#include <boost/asio/awaitable.hpp>

#include <memory>
#include <optional>

#include "apps/server/terminal_host/shared_server/session_host.h"
#include "apps/server/terminal_host/shared_server/views/connection_views.h"
#include "client/quic/stream.h"
#include "core/async/queue.h"

namespace terminal_host::shared_server {

// Commands read ahead of the one being applied.
inline constexpr std::size_t kSearchCommands = 16;

// A search stream's next step: a command read from the client (an empty one: the client finished
// its side) or an event of the views, neither side preferred when both are waiting. Both empty:
// nothing is waiting.
struct SearchTurn {
  std::optional<std::optional<ClientCommand>> command;
  std::optional<ServerEvent> shown;
};
SearchTurn next_search_turn(core::async::QueueReceiver<std::optional<ClientCommand>> &commands,
                            ConnectionViews &views);

// Serves the stream until the client finishes its side (then every reply is written and the host
// finishes its side too), a command is refused (its refusal is the error), or the client takes
// nothing for 5 s ("slow snapshot consumer"). `raw`: small frames go uncompressed.
boost::asio::awaitable<core::Status> serve_searches(quic::Stream &stream, ClientCommand first,
                                                    std::shared_ptr<SessionHost> host, bool raw,
                                                    ViewServices services = {});

} // namespace terminal_host::shared_server
