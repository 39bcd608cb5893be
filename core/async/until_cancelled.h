#pragma once
// A wait that only cancellation ends: the branch of a race that has nothing to wait for (a source
// that is not followed, a stream whose reading is over) and must neither win the race nor end it.
//
// A coroutine of its own rather than a choice between two awaitables at the call: GCC 12 frees
// the unchosen operand of `cond ? a() : b()` inside a coroutine twice.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/error_code.hpp>

namespace core::async {

inline boost::asio::awaitable<void> until_cancelled() {
  namespace asio = boost::asio;
  asio::steady_timer never(co_await asio::this_coro::executor,
                           asio::steady_timer::time_point::max());
  boost::system::error_code cancelled;
  co_await never.async_wait(asio::redirect_error(asio::use_awaitable, cancelled));
}

} // namespace core::async
