#pragma once
// Notify: wakes a task without passing a value. notify_one() leaves one permit when nobody is
// waiting, so a notification sent just before the wait is not lost; notify_waiters() wakes only
// the tasks waiting now.

#include <utility>

#include "core/async/signal.h"

namespace core::async {

class Notify {
public:
  void notify_one() {
    {
      std::lock_guard lock(signal_.mutex());
      permit_ = true;
    }
    signal_.wake_all();
  }
  // Takes a permit left by notify_one without waiting; whether there was one.
  bool take() {
    std::lock_guard lock(signal_.mutex());
    return std::exchange(permit_, false);
  }
  void notify_waiters() {
    {
      std::lock_guard lock(signal_.mutex());
      ++generation_;
    }
    signal_.wake_all();
  }

  // True when notified, false when the wait was cancelled.
  asio::awaitable<bool> notified() {
    std::uint64_t generation;
    {
      std::lock_guard lock(signal_.mutex());
      generation = generation_;
    }
    for (;;) {
      {
        std::lock_guard lock(signal_.mutex());
        if (permit_) {
          permit_ = false;
          co_return true;
        }
        if (generation_ != generation) co_return true;
      }
      if (!co_await signal_.wait_async([&] { return permit_ || generation_ != generation; }))
        co_return false;
    }
  }

  void wait() {
    std::unique_lock lock(signal_.mutex());
    const std::uint64_t generation = generation_;
    signal_.wait(lock, [&] { return permit_ || generation_ != generation; });
    permit_ = false;
  }
  template <class Rep, class Period> bool wait_for(std::chrono::duration<Rep, Period> d) {
    std::unique_lock lock(signal_.mutex());
    const std::uint64_t generation = generation_;
    const bool woken = signal_.wait_until(lock, std::chrono::steady_clock::now() + d, [&] {
      return permit_ || generation_ != generation;
    });
    if (woken) permit_ = false;
    return woken;
  }

private:
  detail::Signal signal_;
  bool permit_ = false;
  std::uint64_t generation_ = 0;
};

} // namespace core::async
