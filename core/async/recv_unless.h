#pragma once
// Receiving unless stopped: the next item of a queue (or the value of a one-shot), or the stop,
// never both. An item taken is always handed back; a stop that came first took nothing, so the
// item stays for whoever receives next. `rx.recv() || stop` is not that: when the stop wins just
// as the receive takes its item, `||` drops the item.
//
//   auto got = co_await core::async::recv_unless(chunks, stop);  // stop: a CancellationToken
//   if (got.index() == 1) ...                      // stopped: nothing was taken
//   else if (auto& chunk = std::get<0>(got)) ...   // else the queue ended
//
//   // Any other stop: a callable that starts its wait (again after a pass that found nothing).
//   auto got = co_await core::async::recv_unless(reply, [&] { return timer.async_wait(kTuple); });
//
// What is already there is taken at once; only while the receiver waits can the stop win. The
// race waits for the receiver to be ready, taking nothing, and the item is taken once the race
// is decided, without waiting: no branch that lost holds an item.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>

#include <optional>
#include <type_traits>
#include <utility>
#include <variant>

#include "core/async/cancellation.h"
#include "core/async/oneshot.h"
#include "core/async/queue.h"

namespace core::async {

namespace detail {

// What an awaitable gives, as a branch of `||` reports it (void as std::monostate).
template <class A> struct Awaited;
template <class T> struct Awaited<asio::awaitable<T>> { using type = T; };
template <> struct Awaited<asio::awaitable<void>> { using type = std::monostate; };

// The stop of a cancellation token, as recv_unless starts it. A named type rather than a closure:
// GCC 12 destroys a closure kept in a coroutine frame twice.
struct TokenStop {
  CancellationToken token;
  asio::awaitable<void> operator()() const { return token.cancelled(); }
};

} // namespace detail

// Index 0: the item taken, or nullopt once the source ended (every sender gone and nothing left)
// or when this wait itself was cancelled. Index 1: what the stop gave; nothing was taken.
// `Receiver` is a QueueReceiver or a OneshotReceiver (`try_recv`, `ended`, `ready`); `start_stop`
// starts the stop's wait each time it is called, and must capture only references.
template <class Receiver, class StartStop,
          class Item = decltype(std::declval<Receiver &>().try_recv()),
          class Stopped = typename detail::Awaited<std::invoke_result_t<StartStop &>>::type>
asio::awaitable<std::variant<Item, Stopped>> recv_unless(Receiver &rx, StartStop start_stop) {
  using namespace asio::experimental::awaitable_operators;
  using Got = std::variant<Item, Stopped>;
  for (;;) {
    if (auto item = rx.try_recv()) co_return Got(std::in_place_index<0>, std::move(item));
    if (rx.ended()) co_return Got(std::in_place_index<0>, std::nullopt);
    auto stopping = start_stop();
    auto raced = co_await (rx.ready() || std::move(stopping));
    if (raced.index() == 1) co_return Got(std::in_place_index<1>, std::get<1>(std::move(raced)));
    if (!std::get<0>(raced)) co_return Got(std::in_place_index<0>, std::nullopt);
    // Ready: the next pass takes the item, or finds that another receiver took it first.
  }
}

template <class Receiver> auto recv_unless(Receiver &rx, const CancellationToken &stop) {
  return recv_unless(rx, detail::TokenStop{stop});
}

} // namespace core::async
