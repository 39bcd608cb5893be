#pragma once
// A wait for a Notify with a time limit: true when a permit came (and was taken) in time.
//
// Built on a parallel group rather than `||`: a group reports every branch's result, so a
// notification that completes just after the timer has won is still seen as taken, never lost.

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>

#include <chrono>

#include "core/async/notify.h"

namespace core::async {

inline asio::awaitable<bool> notified_for(Notify& notify, std::chrono::steady_clock::duration d) {
  auto executor = co_await asio::this_coro::executor;
  asio::steady_timer timer(executor, d);
  auto [order, notify_error, taken, timer_error] =
      co_await asio::experimental::make_parallel_group(
          asio::co_spawn(executor, notify.notified(), asio::deferred),
          timer.async_wait(asio::deferred))
          .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
  co_return !notify_error && taken;
}

} // namespace core::async
