#include "apps/server/terminal_host/shared_server/search_stream.h"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "apps/server/terminal_host/shared_server/unsent.h"
#include "apps/server/terminal_host/shared_server/validate.h"
#include "apps/server/terminal_host/shared_server/wire.h"
#include "core/async/fair.h"
#include "core/async/until_cancelled.h"

namespace terminal_host::shared_server {
namespace {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;

constexpr std::string_view kOnlySearches = "only searches travel on the search stream";

// None: the client finished its side.
using Incoming = std::optional<ClientCommand>;

asio::awaitable<core::Status> send_within(quic::Stream &stream, const ServerEvent &e, bool raw) {
  asio::steady_timer timer(co_await asio::this_coro::executor, kSlowConsumer);
  auto first = co_await (write_event(stream, e, raw) || timer.async_wait(asio::use_awaitable));
  if (first.index() == 1) co_return core::Error("slow snapshot consumer");
  co_return std::get<0>(std::move(first));
}

// Puts the stream's commands on the queue, waiting while it is full (so nothing more is read from
// the stream). A refused command ends the reading with its refusal.
asio::awaitable<core::Status> read_searches(quic::Stream &stream, ClientCommand first,
                                            const ViewSender<Incoming> &queue) {
  Incoming next = std::move(first);
  while (true) {
    if (!co_await queue.send(std::move(next))) {
      co_return core::Error("the search queue closed").context("search stream stopped");
    }
    auto read = co_await read_command(stream);
    if (!read.ok()) co_return std::move(read).error();
    next = std::move(read).value();
    if (!next) break;
    if (!core::shared::is_search_command(*next)) co_return core::Error(std::string(kOnlySearches));
    CO_TRY(validate_command(*next));
  }
  co_await queue.send(std::nullopt);
  // The answering side ends the stream once it has answered everything.
  co_await core::async::until_cancelled();
  co_return core::ok();
}

// Applies the commands in order and sends each reply before anything else; sends the views'
// events between them, neither side preferred.
asio::awaitable<core::Status> answer_searches(quic::Stream &stream,
                                              core::async::QueueReceiver<Incoming> &queue,
                                              ConnectionViews &views, bool raw) {
  while (true) {
    auto [command, shown] = next_search_turn(queue, views);
    if (command && !*command) {
      asio::steady_timer timer(co_await asio::this_coro::executor, kSlowConsumer);
      auto finished = co_await (stream.finish() || timer.async_wait(asio::use_awaitable));
      if (finished.index() == 1) co_return core::Error("slow snapshot consumer");
      co_return std::get<0>(std::move(finished));
    }
    if (command) shown = views.handle(std::move(**command));
    if (shown) {
      auto sent = co_await send_within(stream, *shown, raw);
      if (!sent.ok()) co_return sent;
      continue;
    }
    if (!command) co_await views.wake()->notified();
  }
}

} // namespace

SearchTurn next_search_turn(core::async::QueueReceiver<Incoming> &commands, ConnectionViews &views) {
  SearchTurn turn;
  if (core::async::random_start(2) == 0) {
    turn.command = commands.try_recv();
    if (!turn.command) turn.shown = views.try_next();
  } else {
    turn.shown = views.try_next();
    if (!turn.shown) turn.command = commands.try_recv();
  }
  return turn;
}

asio::awaitable<core::Status> serve_searches(quic::Stream &stream, ClientCommand first,
                                             std::shared_ptr<SessionHost> host, bool raw,
                                             ViewServices services) {
  ConnectionViews views(std::move(host), std::move(services));
  // The queue wakes the same wait as the views, so one wait serves both.
  ViewQueue<Incoming> queue(kSearchCommands, views.wake());
  auto reading = read_searches(stream, std::move(first), queue.sender);
  auto answering = answer_searches(stream, queue.receiver, views, raw);
  auto ended = co_await (std::move(reading) || std::move(answering));
  co_return ended.index() == 0 ? std::get<0>(std::move(ended)) : std::get<1>(std::move(ended));
}

} // namespace terminal_host::shared_server
