#pragma once
// Commands that wait on terminals (closing, stopping, deleting a session, moving blocks, asking a
// terminal's owner for its process or a dump). Their work runs as a task of its own beside the
// connection's writer, so the writer keeps serving the client meanwhile; and once started the work
// finishes even when the connection ends, so what it changes in the saved workspace is never left
// half done. Only its answer is lost with the connection.
//
//   auto routed = waits_on_terminals(std::move(command), manager, client_id);
//   if (auto *work = std::get_if<WaitingWork>(&routed)) {
//     Waiting waiting(executor, std::move(*work));   // running from here on
//     auto finished = co_await waiting.finished();
//   }

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <optional>
#include <variant>
#include <vector>

#include "core/async/oneshot.h"
#include "core/commands/client_command.h"
#include "core/error/result.h"
#include "core/events/server_event.h"

namespace terminal_host::sessions {
class SessionManager;
}

namespace terminal_host::shared_server {

// What a command that waited yields: the events to send, in order, and the terminals it ended,
// whose subscriptions the connection drops before sending them.
struct Finished {
  std::vector<core::shared::ServerEvent> events;
  std::vector<std::uint64_t> ended;
};

using WaitingWork = boost::asio::awaitable<core::Result<Finished>>;
// A command to apply at once, or the (not yet started) work of one that waits on terminals.
using Routed = std::variant<core::shared::ClientCommand, WaitingWork>;

// The commands of route `waits_on_terminals` (`Close`, `Stop`, `DeleteSession`, `MoveBlocks`,
// `ProcessInfo`, `Dump`) become work holding its own manager handle and the command's fields;
// every other command is given back. `window`: the asking connection's client id, whose share of
// the dumps' places a Dump takes.
Routed waits_on_terminals(core::shared::ClientCommand command,
                          const sessions::SessionManager &manager, std::uint64_t window);

// A started waiting command. Dropping it drops only the answer; the work runs to its end.
class Waiting {
public:
  Waiting(const boost::asio::any_io_executor &executor, WaitingWork work);

  // The work's outcome; call once.
  boost::asio::awaitable<core::Result<Finished>> finished();
  // The outcome when the work has already ended.
  std::optional<core::Result<Finished>> try_finished();

private:
  using Channel = std::pair<core::async::OneshotSender<core::Result<Finished>>,
                            core::async::OneshotReceiver<core::Result<Finished>>>;
  Waiting(Channel channel, const boost::asio::any_io_executor &executor, WaitingWork work);
  core::async::OneshotReceiver<core::Result<Finished>> outcome_;
};

} // namespace terminal_host::shared_server
