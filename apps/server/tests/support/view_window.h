#pragma once
// A window's views driven by a test: commands applied at once, events taken in the order the
// views give them, and events of one kind picked out while the others wait their turn.

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include <chrono>
#include <deque>
#include <functional>
#include <optional>
#include <vector>

#include "apps/server/terminal_host/shared_server/views/connection_views.h"

namespace terminal_host::test {

class ViewWindow {
public:
  // Only a host that hangs runs this out.
  static constexpr std::chrono::seconds kHang{60};

  ViewWindow(std::shared_ptr<shared_server::SessionHost> host, shared_server::ViewServices services)
      : views(std::move(host), std::move(services)) {}

  void handle(core::shared::ClientCommand c) {
    if (auto reply = views.handle(std::move(c))) stash_.push_back(std::move(*reply));
  }

  // What the window has at once after a command, without yielding to any task: the command's
  // reply, then whatever the views hold already (events taken earlier stay for later).
  std::vector<core::shared::ServerEvent> at_once(core::shared::ClientCommand c) {
    std::vector<core::shared::ServerEvent> out;
    if (auto reply = views.handle(std::move(c))) out.push_back(std::move(*reply));
    while (auto e = views.try_next()) out.push_back(std::move(*e));
    return out;
  }

  // The next event not yet taken; none when nothing comes (a hang, reported).
  boost::asio::awaitable<std::optional<core::shared::ServerEvent>> next() {
    if (!stash_.empty()) {
      auto e = std::move(stash_.front());
      stash_.pop_front();
      co_return e;
    }
    std::optional<core::shared::ServerEvent> e = co_await next_from_views();
    co_return e;
  }

  // The first event of type E that `wanted` accepts; the others stay for later.
  template <class E>
  boost::asio::awaitable<std::optional<E>> wait(std::function<bool(const E &)> wanted = {}) {
    for (auto it = stash_.begin(); it != stash_.end(); ++it) {
      if (const auto *e = std::get_if<E>(&it->value); e && (!wanted || wanted(*e))) {
        E found = *e;
        stash_.erase(it);
        co_return found;
      }
    }
    std::deque<core::shared::ServerEvent> passed;
    for (;;) {
      std::optional<core::shared::ServerEvent> e = co_await next_from_views();
      if (!e) break;
      if (const auto *found = std::get_if<E>(&e->value); found && (!wanted || wanted(*found))) {
        E out = *found;
        stash_.insert(stash_.end(), passed.begin(), passed.end());
        co_return out;
      }
      passed.push_back(std::move(*e));
    }
    stash_.insert(stash_.end(), passed.begin(), passed.end());
    co_return std::nullopt;
  }

  // An event of type E that `wanted` accepts among those taken already while waiting for others
  // (never waits); none when there is none.
  template <class E> std::optional<E> taken(std::function<bool(const E &)> wanted = {}) {
    for (auto it = stash_.begin(); it != stash_.end(); ++it) {
      if (const auto *e = std::get_if<E>(&it->value); e && (!wanted || wanted(*e))) {
        E found = *e;
        stash_.erase(it);
        return found;
      }
    }
    return std::nullopt;
  }

  shared_server::ConnectionViews views;

private:
  boost::asio::awaitable<std::optional<core::shared::ServerEvent>> next_from_views() {
    namespace asio = boost::asio;
    const auto executor = co_await asio::this_coro::executor;
    asio::steady_timer timer(executor, kHang);
    auto [order, error, next, timer_error] =
        co_await asio::experimental::make_parallel_group(
            asio::co_spawn(executor, views.next(), asio::deferred), timer.async_wait(asio::deferred))
            .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
    if (order[0] == 1 || error || !next) {
      ADD_FAILURE() << "no such event came";
      co_return std::nullopt;
    }
    co_return next;
  }

  std::deque<core::shared::ServerEvent> stash_;
};

} // namespace terminal_host::test
