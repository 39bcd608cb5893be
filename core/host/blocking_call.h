#pragma once
// Runs blocking work (file system, /proc walks, disk flushes) on the blocking pool's executor and
// resumes the awaiting coroutine on its own executor, so no event-loop thread waits on a disk.
// The work's exception comes back as the awaited result's failure: `std::nullopt`.
//
// Plain handlers, no coroutine frame: GCC 12 mishandles closures kept in coroutine frames.

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <optional>
#include <type_traits>
#include <utility>

namespace core::host {

template <class F, class R = std::invoke_result_t<F &>>
boost::asio::awaitable<std::optional<R>> blocking_call(boost::asio::any_io_executor blocking,
                                                       F work) {
  namespace asio = boost::asio;
  return asio::async_initiate<const asio::use_awaitable_t<> &, void(std::optional<R>)>(
      [](auto handler, asio::any_io_executor blocking, F work) {
        asio::post(blocking, [handler = std::move(handler), work = std::move(work)]() mutable {
          std::optional<R> result;
          try {
            result.emplace(work());
          } catch (...) {
          }
          const auto home = asio::get_associated_executor(handler);
          asio::post(home, [handler = std::move(handler), result = std::move(result)]() mutable {
            std::move(handler)(std::move(result));
          });
        });
      },
      asio::use_awaitable, std::move(blocking), std::move(work));
}

} // namespace core::host
