#pragma once
// A wait bounded by a timer, for the client's deadlines.

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <chrono>
#include <optional>

namespace shared_client {

// Completes after `duration`, or at once when cancelled.
inline boost::asio::awaitable<void> sleep_for(std::chrono::steady_clock::duration duration) {
  namespace asio = boost::asio;
  asio::steady_timer timer(co_await asio::this_coro::executor, duration);
  (void)co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
}

// The result of `op`, or nothing when `limit` passes first (the op is then cancelled).
template <class T>
boost::asio::awaitable<std::optional<T>> within(std::chrono::steady_clock::duration limit,
                                                boost::asio::awaitable<T> op) {
  using namespace boost::asio::experimental::awaitable_operators;
  auto value = [](boost::asio::awaitable<T> op) -> boost::asio::awaitable<std::optional<T>> {
    co_return co_await std::move(op);
  }(std::move(op));
  auto timeout = sleep_for(limit);
  auto first = co_await (std::move(value) || std::move(timeout));
  if (first.index() == 0) co_return std::move(std::get<0>(first));
  co_return std::nullopt;
}

} // namespace shared_client
