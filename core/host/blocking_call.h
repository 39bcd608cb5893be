#pragma once
// Runs blocking work (file system, /proc walks, disk flushes) on the blocking pool's executor and
// resumes the awaiting coroutine on its own executor, so no event-loop thread waits on a disk.
//
// Plain handlers, no coroutine frame: GCC 12 destroys closures kept in a coroutine frame twice.
// For the same reason a caller must not pass a closure that owns something (a shared pointer, a
// string) as a temporary inside a `co_await` expression: build the awaitable in a plain function
// (see `IdentityStore::verify`) or capture only references.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "core/error/result.h"

namespace core::host {

namespace detail {

// Completes with `work()` run on `blocking`, or with `failed()` when the work throws.
template <class R, class F, class Failed>
boost::asio::awaitable<R> post_work(boost::asio::any_io_executor blocking, F work, Failed failed) {
  namespace asio = boost::asio;
  return asio::async_initiate<const asio::use_awaitable_t<> &, void(R)>(
      [](auto handler, asio::any_io_executor blocking, F work, Failed failed) {
        asio::post(blocking, [handler = std::move(handler), work = std::move(work),
                              failed = std::move(failed)]() mutable {
          std::optional<R> result;
          {
            // The work and what it holds are gone before the awaiter resumes.
            F job = std::move(work);
            try {
              result.emplace(job());
            } catch (...) {
              result.emplace(failed());
            }
          }
          const auto home = asio::get_associated_executor(handler);
          asio::post(home, [handler = std::move(handler), result = std::move(*result)]() mutable {
            std::move(handler)(std::move(result));
          });
        });
      },
      asio::use_awaitable, std::move(blocking), std::move(work), std::move(failed));
}

} // namespace detail

// The work's value; `std::nullopt` when it threw.
template <class F, class R = std::invoke_result_t<F &>>
boost::asio::awaitable<std::optional<R>> blocking_call(boost::asio::any_io_executor blocking,
                                                       F work) {
  return detail::post_work<std::optional<R>>(
      std::move(blocking),
      [work = std::move(work)]() mutable { return std::optional<R>(work()); },
      [] { return std::optional<R>(); });
}

// For work that gives a `Result`: its result, or the error `failure` when it threw.
template <class F, class R = std::invoke_result_t<F &>>
boost::asio::awaitable<R> blocking_result(boost::asio::any_io_executor blocking, F work,
                                          std::string_view failure) {
  return detail::post_work<R>(std::move(blocking), std::move(work),
                              [failure = std::string(failure)] { return R(core::Error(failure)); });
}

} // namespace core::host
