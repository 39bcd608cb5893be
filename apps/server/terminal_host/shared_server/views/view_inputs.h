#pragma once
// What wakes the task of a watching view (a Files block, a workflow source snapshot): a request,
// the end of its requests, a notice from its folder watch, or a deadline of its settle timer
// (by number, so a timer of an earlier burst is recognised). They meet in one queue so the task
// waits on one thing only: waiting on several at once could take an item from one and lose it
// when another wins. `Settle` coalesces notices: one check once they have been quiet for a
// while, at the latest some time after the first.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <variant>

#include "apps/server/terminal_host/repository/watch/signals.h"
#include "core/async/queue.h"

namespace terminal_host::shared_server {

using InputClock = std::chrono::steady_clock;

struct InputEnded {};
struct InputNotice {};
struct InputDeadline {
  std::uint64_t number;
};
template <class Item> using ViewInput = std::variant<Item, InputEnded, InputNotice, InputDeadline>;
template <class Item> using ViewInputSender = core::async::QueueSender<ViewInput<Item>>;

template <class Item>
boost::asio::awaitable<void> forward_requests(core::async::QueueReceiver<Item> work,
                                              ViewInputSender<Item> inputs) {
  while (auto item = co_await work.recv()) {
    ViewInput<Item> request(std::move(*item));
    if (!co_await inputs.send(std::move(request))) co_return;
  }
  ViewInput<Item> ended(InputEnded{});
  co_await inputs.send(std::move(ended));
}

template <class Item>
boost::asio::awaitable<void>
forward_notices(std::shared_ptr<repository::watch::FolderSignal> signal,
                ViewInputSender<Item> inputs) {
  while (co_await signal->notify.notified()) {
    ViewInput<Item> notice(InputNotice{});
    if (!co_await inputs.send(std::move(notice))) co_return;
  }
}

template <class Item>
boost::asio::awaitable<void> deadline_after(InputClock::time_point when, std::uint64_t number,
                                            ViewInputSender<Item> inputs) {
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, when);
  boost::system::error_code ignored;
  co_await timer.async_wait(boost::asio::redirect_error(boost::asio::use_awaitable, ignored));
  ViewInput<Item> due(InputDeadline{number});
  co_await inputs.send(std::move(due));
}

class Settle {
public:
  Settle(InputClock::duration quiet, InputClock::duration longest) : quiet_(quiet), longest_(longest) {}

  struct Step {
    bool due = false; // run the check now
    // A timer to start for this deadline (by its number), when none is running.
    std::optional<std::pair<InputClock::time_point, std::uint64_t>> arm;
  };
  // A notice heard now.
  Step notice(InputClock::time_point now) {
    if (!first_) first_ = now;
    quiet_until_ = now + quiet_;
    return step(now);
  }
  // A timer went off.
  Step deadline(std::uint64_t number, InputClock::time_point now) {
    if (number == deadlines_) timer_set_ = false;
    return step(now);
  }

private:
  Step step(InputClock::time_point now) {
    Step out;
    if (!first_) return out;
    const auto due = std::min(*first_ + longest_, quiet_until_);
    if (now < due) {
      if (!timer_set_) {
        timer_set_ = true;
        out.arm.emplace(due, ++deadlines_);
      }
      return out;
    }
    first_.reset();
    out.due = true;
    return out;
  }

  const InputClock::duration quiet_;
  const InputClock::duration longest_;
  std::optional<InputClock::time_point> first_;
  InputClock::time_point quiet_until_;
  std::uint64_t deadlines_ = 0;
  bool timer_set_ = false;
};

} // namespace terminal_host::shared_server
