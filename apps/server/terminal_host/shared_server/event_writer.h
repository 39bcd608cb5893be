#pragma once
// EventWriter: what every client transport offers the connection writer. Sending encodes and
// queues without waiting for the peer (only `drain` and `finish` wait); events that many
// connections receive are encoded once per framing variant and the same bytes are queued on every
// connection of that variant.
//
//   if (auto sent = co_await writer.send(welcome); !sent.ok()) ...
//   co_await writer.send_shared(*published_workspace);     // encoded once for all connections
//   auto size = co_await writer.send_framed(*cell, make);  // the event made only if the cell is empty
//   co_await writer.finish();                              // drains, then ends the stream
//
// (GCC 12 cannot compile CO_TRY(co_await ...): CO_TRY_AWAIT awaits first, then tests the result.
// Nor make a temporary inside a co_await expression: GCC 12 destroys it twice.)
//
// Framing variants (the slot of a writer's bytes in a FramedOnce cell; writers of one variant
// share one encoding):
//   0 to 3  native writers (QUIC): 1 × binary replica bodies + 2 × small frames uncompressed
//           (a client on this machine); 0 and 1 are remote windows, 2 and 3 loopback ones.
//   4 to 7  browser writers (WebSocket or WebTransport through the gateway): 4 + 2 × binary
//           replica bodies + 1 × raw deflate; 4 is JSON uncompressed, 5 JSON deflated, 6 binary
//           replicas uncompressed, 7 binary replicas deflated (what the page asks for).
// The cells of 2 and 3 and of 4 to 7 are allocated only when a writer of theirs asks.

#include <boost/asio/awaitable.hpp>

#include <cstddef>
#include <functional>
#include <memory>

#include "apps/server/terminal_host/sessions/published.h"
#include "apps/server/terminal_host/shared_server/unsent.h"
#include "core/error/result.h"
#include "core/events/server_event.h"

namespace terminal_host::shared_server {

using sessions::FramedOnce;

// An event sent to many connections, with its frames encoded once per framing variant.
struct SharedEvent {
  core::shared::ServerEvent event;
  std::shared_ptr<FramedOnce> frames = std::make_shared<FramedOnce>();
};

// Makes the event of a FramedOnce cell; called only by the connection that fills the cell.
using MakeEvent = std::function<core::Result<core::shared::ServerEvent>()>;

// The payload of a send's error that the event itself caused, not the transport: it could not be
// made or encoded, or its frame would be over the frame limits. Nothing was queued, and the
// connection can go on without that event.
struct Unsendable {};
inline core::Error unsendable(const core::Error &error) {
  return core::Error::with_payload(Unsendable{}, error.joined());
}
inline bool is_unsendable(const core::Error &error) { return error.find<Unsendable>() != nullptr; }

// A send that fails because of the event (Unsendable) has queued nothing; any other failure is
// the transport's, and ends the connection.
class EventWriter {
public:
  virtual ~EventWriter() = default;

  // Encodes one event for this client and queues it.
  virtual boost::asio::awaitable<core::Status> send(const core::shared::ServerEvent &event) = 0;
  // Queues this client's framing of an event encoded once for all connections.
  virtual boost::asio::awaitable<core::Status> send_shared(const SharedEvent &event) = 0;
  // Queues this client's framing from the cell, making and encoding the event only when the cell
  // is empty; the size in bytes of the frame queued.
  virtual boost::asio::awaitable<core::Result<std::size_t>> send_framed(FramedOnce &frames,
                                                                        const MakeEvent &make) = 0;
  // One attempt to write what is queued, without waiting for the peer.
  virtual boost::asio::awaitable<core::Status> poll_write() = 0;
  // Calls `wake` once the transport can take more of the queue (or has failed).
  virtual void when_ready(std::function<void()> wake) = 0;
  // Waits until everything queued has gone out; fails with the queue's message after the stall
  // limit without progress.
  virtual boost::asio::awaitable<core::Status> drain() = 0;
  // Drains, then ends the stream in order.
  virtual boost::asio::awaitable<core::Status> finish() = 0;
  // The write-behind queue: whether output is pending or heavy.
  virtual const Unsent &unsent() const = 0;
};

} // namespace terminal_host::shared_server
