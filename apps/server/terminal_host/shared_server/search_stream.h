#pragma once
// The search stream: a later stream of a window's connection that carries only the commands of
// its view blocks (folder and path searches, Files blocks, diffs, histories, workflow sources,
// Kamal) and their answers, so those never queue behind terminal replicas. It has views of its
// own, counted apart from the command stream's; the commands it carries are applied in order and
// their replies and the views' events go back on it.
//
// One server for native windows (`serve_searches` on a QUIC stream) and browsers (the gateway's
// `searches_here`), generic over the stream's reader (see command_reader.h) and its writer, which
// offers
//   awaitable<Status> send(const ServerEvent&);  // an answer or a view's event, on its way
//   awaitable<Status> finish();                  // after the last answer: ends the stream
//   awaitable<void> idle(core::async::Notify&);  // nothing to do: waits for the views' wake
// A refused command ends the stream (OnRefusal::End), on both.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>

#include <memory>
#include <optional>
#include <string_view>

#include "apps/server/terminal_host/shared_server/command_reader.h"
#include "apps/server/terminal_host/shared_server/session_host.h"
#include "apps/server/terminal_host/shared_server/views/connection_views.h"
#include "client/quic/stream.h"
#include "core/async/queue.h"
#include "core/async/until_cancelled.h"

namespace terminal_host::shared_server {

// Commands read ahead of the one being applied.
inline constexpr std::size_t kSearchCommands = 16;

inline constexpr std::string_view kOnlySearches = "only searches travel on the search stream";

// Only search commands within their limits travel on a search stream: kOnlySearches, or the
// command's refusal.
core::Status admit_search(const ClientCommand &command);

// What a search stream's reader says once the queue's reader has gone.
core::Error search_queue_closed();

// A search stream's next step: a command read from the client (an empty one: the client finished
// its side) or an event of the views, neither side preferred when both are waiting. Both empty:
// nothing is waiting.
struct SearchTurn {
  std::optional<std::optional<ClientCommand>> command;
  std::optional<ServerEvent> shown;
};
SearchTurn next_search_turn(core::async::QueueReceiver<std::optional<ClientCommand>> &commands,
                            ConnectionViews &views);

// Serves a native window's search stream, whose first command (already read and admitted) is
// `first`, until the client finishes its side (then every reply is written and the host finishes
// its side too), a command is refused (its refusal is the error), or the client takes nothing for
// 5 s ("slow snapshot consumer"). `raw`: small frames go uncompressed.
boost::asio::awaitable<core::Status> serve_searches(quic::Stream &stream, ClientCommand first,
                                                    std::shared_ptr<SessionHost> host, bool raw,
                                                    ViewServices services = {});

// Serves a search stream with `reader` and `writer`, after `first` when there is one; ends as
// serve_searches does.
template <class Reader, class Writer>
boost::asio::awaitable<core::Status>
serve_search_stream(Reader reader, Writer &writer, std::optional<ClientCommand> first,
                    std::shared_ptr<SessionHost> host, ViewServices services);

// --- the generic server ---

namespace search_stream {

// None: the client finished its side.
using Incoming = std::optional<ClientCommand>;

// Puts the stream's commands on the queue, waiting while it is full (so nothing more is read from
// the stream). A refused command ends the reading with its refusal.
template <class Reader>
boost::asio::awaitable<core::Status> read(Reader reader, std::optional<ClientCommand> first,
                                          const ViewSender<Incoming> &queue) {
  if (first) {
    const bool sent = co_await queue.send(std::move(first));
    if (!sent) co_return search_queue_closed();
  }
  auto reading =
      read_commands<OnRefusal::End>(std::move(reader), admit_search, queue, search_queue_closed());
  core::Status ended = co_await std::move(reading);
  if (!ended.ok()) co_return ended;
  co_await queue.send(std::nullopt);
  // The answering side ends the stream once it has answered everything.
  co_await core::async::until_cancelled();
  co_return core::ok();
}

// Applies the commands in order and sends each reply before anything else; sends the views'
// events between them, neither side preferred.
template <class Writer>
boost::asio::awaitable<core::Status>
answer(Writer &writer, core::async::QueueReceiver<Incoming> &queue, ConnectionViews &views) {
  while (true) {
    auto [command, shown] = next_search_turn(queue, views);
    if (command && !*command) co_return co_await writer.finish();
    if (command) shown = views.handle(std::move(**command));
    if (shown) {
      auto sent = co_await writer.send(*shown);
      if (!sent.ok()) co_return sent;
      continue;
    }
    if (!command) co_await writer.idle(*views.wake());
  }
}

} // namespace search_stream

template <class Reader, class Writer>
boost::asio::awaitable<core::Status>
serve_search_stream(Reader reader, Writer &writer, std::optional<ClientCommand> first,
                    std::shared_ptr<SessionHost> host, ViewServices services) {
  using namespace boost::asio::experimental::awaitable_operators;
  ConnectionViews views(std::move(host), std::move(services));
  // The queue wakes the same wait as the views, so one wait serves both.
  ViewQueue<search_stream::Incoming> queue(kSearchCommands, views.wake());
  auto reading = search_stream::read(std::move(reader), std::move(first), queue.sender);
  auto answering = search_stream::answer(writer, queue.receiver, views);
  auto ended = co_await (std::move(reading) || std::move(answering));
  co_return ended.index() == 0 ? std::get<0>(std::move(ended)) : std::get<1>(std::move(ended));
}

} // namespace terminal_host::shared_server
