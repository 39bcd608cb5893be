#pragma once
// Runs a test's coroutine on an io_context of its own until every task it started has ended,
// with a watchdog for hangs: the limit is no speed check, it only turns a hang into a failure.

#include <gtest/gtest.h>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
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

// How long a body that ran out its limit is given to unwind once its wait is cancelled.
inline constexpr std::chrono::seconds kUnwind{10};

// Runs `body` with `threads` threads until every task has ended. A run longer than `limit` fails
// the test and is ended: first the body's wait is cancelled, so that it unwinds and lets go of
// what it holds as on any other failure (its objects must not outlive the context they use),
// then the context is stopped; a body still running `kUnwind` later is stopped where it stands.
// A body that runs on several threads at once cannot be cancelled safely from here, and is
// stopped at once. An exception of the body is thrown again here.
inline void run_with_watchdog(std::function<boost::asio::awaitable<void>()> body, int threads,
                              std::chrono::seconds limit, BodyStart start = BodyStart::OnContext) {
  namespace asio = boost::asio;
  asio::io_context context(threads);
  // The body's executor, where its cancellation is emitted: never beside its running code.
  const asio::any_io_executor runs_body = start == BodyStart::OnStrand
                                              ? asio::any_io_executor(asio::make_strand(context))
                                              : asio::any_io_executor(context.get_executor());
  const bool cancellable = start == BodyStart::OnStrand || threads == 1;
  // The watchdog's own strand: its timer is touched there only.
  const auto watching = asio::make_strand(context);
  asio::steady_timer watchdog(watching, limit);
  asio::cancellation_signal cancel;
  bool timed_out = false;
  std::exception_ptr failure;
  watchdog.async_wait([&](boost::system::error_code ec) {
    if (ec) return;
    timed_out = true;
    if (!cancellable) {
      context.stop();
      return;
    }
    asio::post(runs_body, [&cancel] { cancel.emit(asio::cancellation_type::terminal); });
    watchdog.expires_after(kUnwind);
    watchdog.async_wait([&](boost::system::error_code unwound) {
      if (!unwound) context.stop();
    });
  });
  auto done = [&](std::exception_ptr e) {
    failure = e;
    // Once a body that ran out its limit has unwound, what it started and left running (a
    // detached task waiting for ever) is stopped with the context.
    asio::post(watching, [&] {
      if (timed_out) context.stop();
      watchdog.cancel();
    });
  };
  asio::co_spawn(runs_body, std::move(body), asio::bind_cancellation_slot(cancel.slot(), done));
  std::vector<std::thread> pool;
  for (int i = 1; i < threads; ++i) pool.emplace_back([&] { context.run(); });
  context.run();
  for (auto& t : pool) t.join();
  EXPECT_FALSE(timed_out) << "the test did not finish within " << limit.count() << " s";
  // A body that was cancelled throws at its next wait: that is no failure of its own.
  if (failure && !timed_out) std::rethrow_exception(failure);
}

} // namespace core::testing
