// The watchdog of the tests that run a coroutine on a context of their own: a body that hangs
// past its limit fails the test and is ended within seconds, unwinding as on any failure, so
// that nothing it holds is torn down by the context's end.

#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <chrono>

#include "core/tests/support/run_with_watchdog.h"

namespace core::testing {
namespace {

namespace asio = boost::asio;

// Bodies that hang on a wait that never ends, on one thread or on a strand of several, beside a
// task they started that never ends either: each is woken with its wait cancelled and goes on to
// its end, and the run ends.
TEST(Watchdog, AHungBodyFailsAndUnwinds) {
  struct Case {
    const char *name;
    int threads;
    BodyStart start;
  };
  const Case cases[] = {{"one thread", 1, BodyStart::OnContext},
                        {"a strand", 4, BodyStart::OnStrand}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    bool woken = false;
    EXPECT_NONFATAL_FAILURE(
        run_with_watchdog(
            [&woken]() -> asio::awaitable<void> {
              const auto executor = co_await asio::this_coro::executor;
              asio::co_spawn(
                  executor,
                  []() -> asio::awaitable<void> {
                    asio::steady_timer left(co_await asio::this_coro::executor,
                                            std::chrono::hours(1));
                    co_await left.async_wait(asio::as_tuple(asio::use_awaitable));
                  },
                  asio::detached);
              asio::steady_timer never(executor, std::chrono::hours(1));
              auto [ec] = co_await never.async_wait(asio::as_tuple(asio::use_awaitable));
              woken = ec == asio::error::operation_aborted;
            },
            c.threads, std::chrono::seconds(1), c.start),
        "the test did not finish within 1 s");
    EXPECT_TRUE(woken) << "the body was torn down where it stood";
  }
}

} // namespace
} // namespace core::testing
