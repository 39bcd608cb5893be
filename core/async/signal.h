#pragma once
// The waiting machinery under every primitive of the async kit: a mutex guarding the primitive's
// state, a condition variable for plain threads and a list of asynchronous waiters for coroutines
// and callbacks. Waiters re-check their condition after every wake, so a wake is only a hint.
//
// Asynchronous waits honour Asio per-operation cancellation (for example when raced against a
// timer with `||`): a cancelled wait completes with `operation_aborted`.

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/system_executor.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/post.hpp>
#include <boost/system/error_code.hpp>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <utility>

namespace core::async {
namespace asio = boost::asio;
}

namespace core::async::detail {

using WaitHandler = asio::any_completion_handler<void(boost::system::error_code)>;

class Signal {
public:
  Signal() = default;
  Signal(const Signal&) = delete;
  Signal& operator=(const Signal&) = delete;

  std::mutex& mutex() { return mutex_; }

  // Completes when `ready()` (evaluated under the mutex) holds, checking it now and after wakes.
  // The caller re-checks its state afterwards: the completion only says "look again".
  template <class Ready, class Token> auto async_wait(Ready ready, Token&& token) {
    return asio::async_initiate<Token, void(boost::system::error_code)>(
        [this](auto handler, Ready ready) {
          // The waiter's own executor, holding its context's work count while the wait is
          // pending (an io_context must not run out of work under a waiting coroutine).
          asio::any_io_executor executor = asio::prefer(
              asio::get_associated_executor(handler, asio::system_executor()),
              asio::execution::outstanding_work.tracked);
          WaitHandler h(std::move(handler));
          std::unique_lock lock(mutex_);
          if (ready()) {
            lock.unlock();
            complete(std::move(h), std::move(executor), {});
            return;
          }
          enqueue_locked(std::move(h), std::move(executor));
        },
        token, std::move(ready));
  }

  // The coroutine form: true when woken, false when the wait was cancelled.
  template <class Ready> asio::awaitable<bool> wait_async(Ready ready) {
    auto [ec] = co_await async_wait(std::move(ready), asio::as_tuple(asio::use_awaitable));
    co_return !ec;
  }

  // Blocking forms for plain threads; `lock` must hold mutex().
  template <class Ready> void wait(std::unique_lock<std::mutex>& lock, Ready ready) {
    cv_.wait(lock, ready);
  }
  template <class Ready, class Clock, class Duration>
  bool wait_until(std::unique_lock<std::mutex>& lock,
                  std::chrono::time_point<Clock, Duration> deadline, Ready ready) {
    return cv_.wait_until(lock, deadline, ready);
  }

  // Wakes every waiter. Call after changing the state, with the mutex released. Waking all
  // (rather than one) means a woken waiter that no longer wants the item, such as the losing
  // side of an `||` race, can never strand it while others sleep.
  void wake_all();

private:
  struct Waiter {
    WaitHandler handler;
    asio::any_io_executor executor;
  };

  void enqueue_locked(WaitHandler handler, asio::any_io_executor executor);
  void cancel_waiter(std::uint64_t id);
  static void complete(WaitHandler handler, asio::any_io_executor executor,
                       boost::system::error_code ec);

  std::mutex mutex_;
  std::condition_variable cv_;
  // By the order they came in, which is the order they are woken in. Nodes of their own, so a
  // cancelled waiter leaves without moving any other: a crowd of waiters each racing a timer
  // costs each cancellation a lookup, not a pass over the crowd.
  std::map<std::uint64_t, Waiter> waiters_;
  std::uint64_t next_id_ = 0;
};

} // namespace core::async::detail
