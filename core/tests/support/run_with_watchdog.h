#pragma once
// Runs a test's coroutine on an io_context of its own until every task it started has ended,
// with a watchdog for hangs: the limit is no speed check, it only turns a hang into a failure.

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>

#include <chrono>
#include <exception>
#include <functional>
#include <thread>
#include <vector>

namespace core::testing {

// Where the body starts: on the context itself, or on one strand, as a client's coroutines would
// be (its `||` races then never run in parallel).
enum class BodyStart { OnContext, OnStrand };

// Runs `body` with `threads` threads until every task has ended. A run longer than `limit` stops
// the context and fails the test; an exception of the body is thrown again here.
inline void run_with_watchdog(std::function<boost::asio::awaitable<void>()> body, int threads,
                              std::chrono::seconds limit, BodyStart start = BodyStart::OnContext) {
  namespace asio = boost::asio;
  asio::io_context context(threads);
  asio::steady_timer watchdog(context, limit);
  bool timed_out = false;
  std::exception_ptr failure;
  watchdog.async_wait([&](boost::system::error_code ec) {
    if (!ec) {
      timed_out = true;
      context.stop();
    }
  });
  auto done = [&](std::exception_ptr e) {
    failure = e;
    watchdog.cancel();
  };
  if (start == BodyStart::OnStrand) {
    asio::co_spawn(asio::make_strand(context), std::move(body), done);
  } else {
    asio::co_spawn(context, std::move(body), done);
  }
  std::vector<std::thread> pool;
  for (int i = 1; i < threads; ++i) pool.emplace_back([&] { context.run(); });
  context.run();
  for (auto& t : pool) t.join();
  EXPECT_FALSE(timed_out) << "the test did not finish within " << limit.count() << " s";
  if (failure) std::rethrow_exception(failure);
}

} // namespace core::testing
