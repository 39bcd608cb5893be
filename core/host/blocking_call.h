#pragma once
// Runs blocking work (file system, /proc walks, disk flushes) on the blocking pool's executor and
// resumes the awaiting coroutine on its own executor, so no event-loop thread waits on a disk.
// The work's exception comes back as the awaited result's failure: `std::nullopt`.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <exception>
#include <optional>
#include <type_traits>
#include <utility>

namespace core::host {

template <class F, class R = std::invoke_result_t<F &>>
boost::asio::awaitable<std::optional<R>> blocking_call(boost::asio::any_io_executor blocking,
                                                       F work) {
  try {
    co_return co_await boost::asio::co_spawn(
        blocking,
        [work = std::move(work)]() mutable -> boost::asio::awaitable<std::optional<R>> {
          co_return std::optional<R>(work());
        },
        boost::asio::use_awaitable);
  } catch (const std::exception &) {
    co_return std::nullopt;
  }
}

} // namespace core::host
