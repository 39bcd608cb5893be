#pragma once
// The writer of one connection: the only party that sends to the client, and the place where its
// commands are carried out. It registers the client, sends the Welcome, then waits on all its
// sources at once (commands, requests of other windows, changes of the host's state, the
// window's views, terminal activity, the echo of typed input, its timers, and the transport's
// drain while output is queued) until the client finishes its side. Generic over the transport's EventWriter; the native QUIC stream is one of them.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <memory>
#include <variant>

#include "apps/server/terminal_host/listening/connection_listening.h"
#include "apps/server/terminal_host/shared_server/event_writer.h"
#include "apps/server/terminal_host/shared_server/host_events.h"
#include "apps/server/terminal_host/shared_server/session_host.h"
#include "client/quic/stream.h"
#include "core/async/notify.h"
#include "core/async/queue.h"

namespace terminal_host::shared_server {

// Commands that may wait between the reader and the writer.
inline constexpr std::size_t kCommandQueue = 128;

// Host news (requests of other windows, service results, host state changes) that may wait for
// the writer; their forwarders wait for room beyond it.
inline constexpr std::size_t kHostNews = 16;

// Lets a new terminal's own program start once it goes: after its creating window was sent the
// Created, the terminal's first frames and the workspace holding it, or once that window is gone
// (an answer dropped with its writer still lets the program run).
class StartRelease {
public:
  StartRelease() = default;
  // For the first Created among `events`; empty when there is none.
  StartRelease(std::shared_ptr<SessionHost> host, const std::vector<ServerEvent> &events);
  StartRelease(StartRelease &&other) noexcept
      : host_(std::move(other.host_)), terminal_(other.terminal_) {}
  StartRelease &operator=(StartRelease &&other) noexcept {
    if (this != &other) {
      release();
      host_ = std::move(other.host_);
      terminal_ = other.terminal_;
    }
    return *this;
  }
  StartRelease(const StartRelease &) = delete;
  StartRelease &operator=(const StartRelease &) = delete;
  ~StartRelease() { release(); }
  void release();

private:
  std::shared_ptr<SessionHost> host_;
  std::uint64_t terminal_ = 0;
};

// What reaches the writer's queues, in the order it arrived.
struct CommandsEnded {};
struct Answer {
  core::Result<std::vector<ServerEvent>> events;
  StartRelease start;
};
// The host published a new workspace, or a new catalog.
struct WorkspaceMoved {};
struct CatalogMoved {};
// News of the lifecycle subscription made by the `generation`th WatchLifecycle.
struct LifecycleFor {
  std::uint64_t generation = 0;
  LifecycleNews news;
};
// The command that waited on terminals is over.
struct WaitingOver {
  core::Result<Finished> finished;
};
using Inbox = std::variant<
    // A command the reader validated, or why the reader refused one.
    core::Result<ClientCommand>, CommandsEnded, core::shared::ViewControl,
    core::shared::ExecutionViewControl, listening::ListeningAnswer, Answer, WorkspaceMoved,
    CatalogMoved, sessions::AttentionResult, LifecycleFor, WaitingOver>;

// A queue of the writer and the wake-up every arrival gives it.
struct WriterQueue {
  core::async::QueueSender<Inbox> sender;
  std::shared_ptr<core::async::Notify> wake;

  void push(Inbox item) const {
    sender.try_send(std::move(item));
    wake->notify_one();
  }
};

// The reader's end of the link to the writer: at most kCommandQueue commands wait in it.
class CommandSender {
public:
  CommandSender(WriterQueue inbox, core::async::QueueSender<std::monostate> room)
      : inbox_(std::move(inbox)), room_(std::move(room)) {}
  // Waits for room; false once the writer has gone.
  boost::asio::awaitable<bool> send(core::Result<ClientCommand> command);
  void end();

private:
  WriterQueue inbox_;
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
  // A client whose transport takes nothing for this long is dropped.
  std::chrono::steady_clock::duration stall = kSlowConsumer;
};

class ConnectionWriter {
public:
  explicit ConnectionWriter(WriterSetup setup);
  CommandSender commands() const { return CommandSender(commands_, room_.first); }
  // Runs until the client finished its commands and every answer is written, or a send, drain
  // or finish fails.
  boost::asio::awaitable<core::Status> run(quic::Stream &stream);
  boost::asio::awaitable<core::Status> run(EventWriter &transport);

private:
  friend class WriterLoop;
  WriterSetup setup_;
  std::shared_ptr<core::async::Notify> wake_;
  // Commands and the answers of commands run beside the writer or waiting on terminals.
  std::pair<core::async::QueueSender<Inbox>, core::async::QueueReceiver<Inbox>> command_queue_;
  // Requests of other windows, service results and host state changes: taken only while no
  // output is queued, and bounded (kHostNews), so a window that reads slowly holds back their
  // sources instead of growing the host's memory.
  std::pair<core::async::QueueSender<Inbox>, core::async::QueueReceiver<Inbox>> event_queue_;
  WriterQueue commands_;
  WriterQueue events_;
  std::pair<core::async::QueueSender<std::monostate>, core::async::QueueReceiver<std::monostate>>
      room_;
};

} // namespace terminal_host::shared_server
