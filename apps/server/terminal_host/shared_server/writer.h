#pragma once
// The writer of one connection: the only party that writes events on the command stream. It
// registers the client, sends the Welcome, then carries out the commands the reader queues and
// forwards what other windows ask of this one, until the client finishes its side.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <memory>
#include <variant>

#include "apps/server/terminal_host/listening/connection_listening.h"
#include "apps/server/terminal_host/shared_server/host_events.h"
#include "apps/server/terminal_host/shared_server/session_host.h"
#include "client/quic/stream.h"
#include "core/async/queue.h"

namespace terminal_host::shared_server {

// Commands that may wait between the reader and the writer.
inline constexpr std::size_t kCommandQueue = 128;
// A client that takes nothing for this long loses its connection.
inline constexpr std::chrono::seconds kSlowConsumer{5};

// What reaches the writer's inbox, in the order it arrived.
struct CommandsEnded {};
struct Answer {
  core::Result<std::vector<ServerEvent>> events;
};
// The host published a new workspace, or a new catalog.
struct WorkspaceMoved {};
struct CatalogMoved {};
// News of the lifecycle subscription made by the `generation`th WatchLifecycle.
struct LifecycleFor {
  std::uint64_t generation = 0;
  LifecycleNews news;
};
// A view of the connection has queued an event.
struct ViewsReady {};
// The command that waited on terminals is over.
struct WaitingOver {
  core::Result<Finished> finished;
};
using Inbox = std::variant<
    // A command the reader validated, or why the reader refused one.
    core::Result<ClientCommand>, CommandsEnded, core::shared::ViewControl,
    core::shared::ExecutionViewControl, listening::ListeningAnswer, Answer, WorkspaceMoved,
    CatalogMoved, sessions::AttentionResult, LifecycleFor, WaitingOver, ViewsReady>;

// The reader's end of the link to the writer: at most kCommandQueue commands wait in it.
class CommandSender {
public:
  CommandSender(core::async::QueueSender<Inbox> inbox,
                core::async::QueueSender<std::monostate> room)
      : inbox_(std::move(inbox)), room_(std::move(room)) {}
  // Waits for room; false once the writer has gone.
  boost::asio::awaitable<bool> send(core::Result<ClientCommand> command);
  void end();

private:
  core::async::QueueSender<Inbox> inbox_;
  core::async::QueueSender<std::monostate> room_;
};

struct WriterSetup {
  std::uint64_t client_id = 0;
  Access access;
  Capabilities hello;
  std::shared_ptr<SessionHost> host;
  boost::asio::any_io_executor blocking;
  // Small frames go uncompressed to a client on this machine.
  bool loopback = false;
};

class ConnectionWriter {
public:
  explicit ConnectionWriter(WriterSetup setup);
  CommandSender commands() const { return CommandSender(inbox_.first, room_.first); }
  // Runs until the client finished its commands and every answer is written, or a write fails.
  boost::asio::awaitable<core::Status> run(quic::Stream &stream);

private:
  WriterSetup setup_;
  std::pair<core::async::QueueSender<Inbox>, core::async::QueueReceiver<Inbox>> inbox_;
  std::pair<core::async::QueueSender<std::monostate>, core::async::QueueReceiver<std::monostate>>
      room_;
};

} // namespace terminal_host::shared_server
