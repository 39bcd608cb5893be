#pragma once
// A WebTransport browser session's second stream, the search stream: it carries only the commands
// of a window's view blocks (folder and path searches, Files blocks, diffs, histories, workflow
// sources, Kamal) and their answers, so those never queue behind terminal replicas.
//
// `read_searches` admits only search commands within their limits into a command queue (the
// local service's, or a relayed host's); `searches_here` answers them from this host's views. Both
// are the host's own search stream (shared_server/search_stream.h) with a browser's reader and
// writer.

#include <boost/asio/awaitable.hpp>

#include <memory>
#include <optional>

#include "apps/server/gateway/browser_transport/browser_frames.h"
#include "apps/server/terminal_host/shared_server/search_stream.h"
#include "apps/server/terminal_host/shared_server/session_host.h"
#include "apps/server/terminal_host/shared_server/views/connection_views.h"
#include "core/async/oneshot.h"

namespace gateway::browser_transport {

// The sending side of a browser stream: what the write-behind queue writes into, and its end.
class ByteWriter : public Takes, public FrameSink {};

// The two halves of a search stream, handed once from the admission to the session.
struct SearchStream {
  std::unique_ptr<ByteReader> reader;
  std::unique_ptr<ByteWriter> writer;
};
using SearchStreamReceiver = core::async::OneshotReceiver<SearchStream>;

using terminal_host::shared_server::kOnlySearches;

// Reads the stream's commands into `queue` (anything with `awaitable<bool> send(ClientCommand)`),
// waiting while it is full. Success at a clean end of the stream; otherwise the frame error,
// "only searches travel on the search stream", the command's refusal, or "search stream stopped"
// once the queue's reader has gone.
template <class Queue>
boost::asio::awaitable<core::Status> read_searches(ByteReader &reader, const Queue &queue) {
  namespace shared_server = terminal_host::shared_server;
  return shared_server::read_commands<shared_server::OnRefusal::End>(
      BrowserCommands{reader}, shared_server::admit_search, queue,
      shared_server::search_queue_closed());
}

// What the local search service needs of the host.
struct SearchHost {
  std::shared_ptr<terminal_host::shared_server::SessionHost> host;
  terminal_host::shared_server::ViewServices services;
  // Whether freed memory is given back after a burst of answers (on a thread of its own, which
  // outlives the gateway).
  bool give_back_memory = false;
};

// Serves the search stream once it arrives: completes only with the error that ends the session
// (a frame, refusal, write or finish error); stays pending without a stream, and after the browser
// ended its stream and every answer was written and the stream finished.
boost::asio::awaitable<core::Status> searches_here(std::optional<SearchStreamReceiver> stream,
                                                   Framing framing, bool binary_replicas,
                                                   SearchHost host);

} // namespace gateway::browser_transport
