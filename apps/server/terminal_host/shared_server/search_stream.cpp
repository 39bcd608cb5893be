/*
 * Supplies what the generic search server needs for a native window: the check that commands must
 * pass, the choice of the next step, and a writer that puts events straight on the QUIC stream.
 * serve_searches joins them by running serve_search_stream over the stream. A send is awaited
 * before the next step is chosen, so a slow client holds back its own later commands.
 */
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

namespace terminal_host::shared_server {
namespace {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;

// A native window's search answers: each written whole within the slow-consumer limit, without a
// write-behind queue.
struct NativeSearchWriter {
  quic::Stream &stream;
  bool raw;

  asio::awaitable<core::Status> send(const ServerEvent &e) {
    asio::steady_timer timer(co_await asio::this_coro::executor, kSlowConsumer);
    // Index 1 means the timer won and the write was cancelled; the answering loop returns this
    // error and sends nothing more.
    auto first = co_await (write_event(stream, e, raw) || timer.async_wait(asio::use_awaitable));
    if (first.index() == 1) co_return core::Error("slow snapshot consumer");
    co_return std::get<0>(std::move(first));
  }

  asio::awaitable<core::Status> finish() {
    asio::steady_timer timer(co_await asio::this_coro::executor, kSlowConsumer);
    auto finished = co_await (stream.finish() || timer.async_wait(asio::use_awaitable));
    if (finished.index() == 1) co_return core::Error("slow snapshot consumer");
    co_return std::get<0>(std::move(finished));
  }

  asio::awaitable<void> idle(core::async::Notify &wake) { co_await wake.notified(); }
};

} // namespace

core::Status admit_search(const ClientCommand &command) {
  if (!core::shared::is_search_command(command)) return core::Error(std::string(kOnlySearches));
  return validate_command(command);
}

core::Error search_queue_closed() {
  return core::Error("the search queue closed").context("search stream stopped");
}

SearchTurn next_search_turn(core::async::QueueReceiver<search_stream::Incoming> &commands,
                            ConnectionViews &views) {
  SearchTurn turn;
  // A coin toss picks the side polled first, and the other is polled only if that one has nothing,
  // so a turn never takes two items.
  if (core::async::random_start(2) == 0) {
    turn.command = commands.try_recv();
    // This tests the outer optional: an empty inner one, the client's end of commands, counts as a
    // command.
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
  // The server keeps a reference to this writer, so the coroutine awaits it here instead of
  // returning its awaitable.
  NativeSearchWriter writer{stream, raw};
  auto serving = serve_search_stream(NativeCommands{stream}, writer, std::move(first),
                                     std::move(host), std::move(services));
  co_return co_await std::move(serving);
}

} // namespace terminal_host::shared_server
