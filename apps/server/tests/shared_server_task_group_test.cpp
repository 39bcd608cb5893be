// A connection's task group: its join must outlast every task, not only the first to end.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <chrono>

#include "apps/server/terminal_host/shared_server/task_group.h"

namespace terminal_host::shared_server {
namespace task_group_test {
namespace {

namespace asio = boost::asio;

// A cancelled wait completes with an error, which plain use_awaitable would throw out of the task.
// Redirecting it into a local lets the coroutine return normally, so each task ends the ordinary
// way.
asio::awaitable<void> wait_for(asio::steady_timer &timer) {
  boost::system::error_code ignored;
  co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ignored));
}

TEST(TaskGroup, JoinedWaitsForTheLastTaskNotTheFirst) {
  // The hour is far beyond the test's life, so a task ends only when its timer is cancelled.
  asio::io_context context;
  asio::steady_timer first(context, std::chrono::hours(1));
  asio::steady_timer second(context, std::chrono::hours(1));
  TaskGroup group;
  group.spawn(context.get_executor(), wait_for(first));
  group.spawn(context.get_executor(), wait_for(second));
  bool joined = false;
  // The group and flag are parameters because the closure is a temporary: captures would dangle
  // once the coroutine suspends, while parameters live in its frame.
  asio::co_spawn(
      context,
      [](const TaskGroup &g, bool &done) -> asio::awaitable<void> {
        co_await g.joined();
        done = true;
      }(group, joined),
      asio::detached);
  // Brings both tasks and the joiner to their waits; poll never blocks on the timers.
  context.poll();
  first.cancel();
  context.poll();
  EXPECT_FALSE(joined) << "one task still runs";
  EXPECT_EQ(group.running(), 1u);
  second.cancel();
  context.poll();
  EXPECT_TRUE(joined);
}

} // namespace
} // namespace task_group_test
} // namespace terminal_host::shared_server
