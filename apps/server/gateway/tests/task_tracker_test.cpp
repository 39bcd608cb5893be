// The tracker a listener waits on before it reports itself stopped: its wait for no live task
// must outlast every task, not only the first to end.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include <optional>

#include "apps/server/gateway/http/task_tracker.h"

namespace gateway::test {
namespace task_tracker {
namespace {

namespace asio = boost::asio;

TEST(TaskTracker, IdleWaitsForTheLastTaskNotTheFirst) {
  asio::io_context context;
  http::TaskTracker tracker;
  std::optional<http::TaskTracker::Entry> first = tracker.enter();
  std::optional<http::TaskTracker::Entry> second = tracker.enter();
  bool idle = false;
  asio::co_spawn(
      context,
      [](const http::TaskTracker &t, bool &done) -> asio::awaitable<void> {
        co_await t.idle();
        done = true;
      }(tracker, idle),
      asio::detached);
  context.poll();
  first.reset();
  context.poll();
  EXPECT_FALSE(idle) << "one task is still live";
  second.reset();
  context.poll();
  EXPECT_TRUE(idle);
}

} // namespace
} // namespace task_tracker
} // namespace gateway::test
