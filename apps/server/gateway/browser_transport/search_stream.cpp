#include "apps/server/gateway/browser_transport/search_stream.h"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "apps/server/terminal_host/sessions/memory_release.h"
#include "apps/server/terminal_host/shared_server/search_stream.h"
#include "core/async/until_cancelled.h"

namespace gateway::browser_transport {
namespace {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;
using terminal_host::shared_server::ConnectionViews;
using terminal_host::shared_server::ViewQueue;
using terminal_host::shared_server::next_search_turn;

// After this long without an answer following a burst, freed memory is given back.
constexpr std::chrono::milliseconds kGiveBackAfter{100};

// None: the browser ended the stream.
using Incoming = std::optional<ClientCommand>;

asio::awaitable<core::Status> read_then_end(ByteReader &reader,
                                            terminal_host::shared_server::ViewSender<Incoming> queue) {
  auto read = co_await read_searches(reader, queue);
  if (!read.ok()) co_return read;
  co_await queue.send(std::nullopt);
  // The answering side ends the stream once it has answered everything.
  co_await core::async::until_cancelled();
  co_return core::ok();
}

asio::awaitable<core::Status> answer(BrowserEventWriter &writer,
                                     core::async::QueueReceiver<Incoming> &queue,
                                     ConnectionViews &views, const SearchHost &host) {
  const auto executor = co_await asio::this_coro::executor;
  asio::steady_timer quiet(executor);
  bool give_back = false;
  while (true) {
    auto [command, shown] = next_search_turn(queue, views);
    if (command && !*command) co_return co_await writer.finish();
    if (command) shown = views.handle(std::move(**command));
    if (shown) {
      if (auto sent = co_await writer.send(*shown); !sent.ok()) co_return sent;
      if (auto drained = co_await writer.drain(); !drained.ok()) co_return drained;
      give_back = true;
      continue;
    }
    if (command) continue;
    if (!give_back || !host.give_back_memory) {
      co_await views.wake()->notified();
      continue;
    }
    quiet.expires_after(kGiveBackAfter);
    auto woke = co_await (views.wake()->notified() || quiet.async_wait(asio::use_awaitable));
    if (woke.index() == 1) {
      give_back = false;
      terminal_host::sessions::parking::give_back_soon(
          executor, terminal_host::sessions::parking::trim_executor());
    }
  }
}

} // namespace

asio::awaitable<core::Status> searches_here(std::optional<SearchStreamReceiver> receiver,
                                            Framing framing, bool binary_replicas,
                                            SearchHost host) {
  std::optional<SearchStream> stream;
  if (receiver) stream = co_await receiver->recv();
  if (!stream) {
    co_await core::async::until_cancelled();
    co_return core::ok();
  }
  ConnectionViews views(host.host, host.services);
  // The queue wakes the same wait as the views, so one wait serves both.
  ViewQueue<Incoming> queue(kBrowserSearchCommands, views.wake());
  BrowserEventWriter writer(*stream->writer, *stream->writer, framing, binary_replicas);
  auto reading = read_then_end(*stream->reader, queue.sender);
  auto answering = answer(writer, queue.receiver, views, host);
  auto ended = co_await (std::move(reading) || std::move(answering));
  core::Status result =
      ended.index() == 0 ? std::get<0>(std::move(ended)) : std::get<1>(std::move(ended));
  if (!result.ok()) co_return result;
  co_await core::async::until_cancelled();
  co_return core::ok();
}

} // namespace gateway::browser_transport
