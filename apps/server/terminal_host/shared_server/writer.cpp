/*
 * Links a connection's reader to its writer and runs the writer. A command first takes a place in
 * the bounded `room_`, then enters the unbounded command queue that also carries answers, and a
 * notify wakes the loop. When `run` ends, all three queues close, which is how the reader's `send`
 * comes to return false.
 */
#include "apps/server/terminal_host/shared_server/writer.h"

#include <boost/asio/this_coro.hpp>

#include "apps/server/terminal_host/shared_server/native_writer.h"
#include "apps/server/terminal_host/shared_server/writer_loop.h"
#include "core/events/connection_events.h"

namespace terminal_host::shared_server {
namespace {

namespace asio = boost::asio;
namespace event = core::shared::event;

asio::awaitable<bool> send_command(WriterQueue inbox, core::async::QueueSender<std::monostate> room,
                                   core::Result<ClientCommand> command) {
  // The token must go in before the command: the loop removes one as it applies a command, and
  // would find none if the command came first, leaving a place taken for good. With 128 tokens in,
  // the next send waits here.
  const bool room_found = co_await room.send(std::monostate{});
  if (!room_found) co_return false;
  if (inbox.sender.try_send(Inbox(std::move(command))) != core::async::SendStatus::Sent) {
    co_return false;
  }
  // Notified after the push, or the loop could wake, find nothing and sleep again with the command
  // queued.
  inbox.wake->notify_one();
  co_return true;
}

} // namespace

StartRelease::StartRelease(std::shared_ptr<SessionHost> host,
                           const std::vector<ServerEvent> &events) {
  for (const auto &e : events) {
    if (const auto *created = std::get_if<event::Created>(&e.value)) {
      host_ = std::move(host);
      terminal_ = created->session.id;
      return;
    }
  }
}

// Emptying `host_` first makes a second call, such as the destructor's, do nothing.
void StartRelease::release() {
  if (auto host = std::exchange(host_, nullptr)) host->start_command(terminal_);
}

// Not a coroutine itself: GCC 12 gives a member coroutine called on a coroutine's by-value
// parameter the address of the parameter before its copy into the frame.
asio::awaitable<bool> CommandSender::send(core::Result<ClientCommand> command) {
  return send_command(inbox_, room_, std::move(command));
}

// Takes no room token, so it never waits, and queues behind the commands already sent.
void CommandSender::end() { inbox_.push(Inbox(CommandsEnded{})); }

ConnectionWriter::ConnectionWriter(WriterSetup setup)
    : setup_(std::move(setup)), wake_(std::make_shared<core::async::Notify>()),
      command_queue_(core::async::make_unbounded<Inbox>()),
      event_queue_(core::async::make_bounded<Inbox>(kHostNews)), commands_{command_queue_.first, wake_},
      events_{event_queue_.first, wake_},
      room_(core::async::make_bounded<std::monostate>(kCommandQueue)) {}

asio::awaitable<core::Status> ConnectionWriter::run(quic::Stream &stream) {
  NativeEventWriter transport(stream, co_await asio::this_coro::executor, setup_.hello.raw_frames,
                              setup_.loopback, setup_.stall);
  co_return co_await run(transport);
}

asio::awaitable<core::Status> ConnectionWriter::run(EventWriter &transport) {
  // Whatever way the writer ends, the reader learns it ("session writer stopped").
  struct CloseOnEnd {
    ConnectionWriter &w;
    ~CloseOnEnd() {
      w.room_.second.close();
      w.command_queue_.second.close();
      w.event_queue_.second.close();
    }
  } close_on_end{*this};
  // Declared after `close_on_end`, so it is destroyed first: the terminals' watchers stop before
  // the queues close.
  WriterLoop loop(*this, transport, co_await asio::this_coro::executor);
  co_return co_await loop.run();
}

} // namespace terminal_host::shared_server
