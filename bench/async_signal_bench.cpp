// The async kit's waiting machinery, on one loop thread: a crowd of waits each raced against a
// timer that wins (every round cancels every wait), a crowd woken together, and two tasks passing
// items through a queue (one wake per item).

#include <benchmark/benchmark.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <chrono>
#include <cstddef>

#include "core/async/notify.h"
#include "core/async/queue.h"

namespace {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;

constexpr int kRounds = 20;

// `waiters` tasks each wait `kRounds` times for a notification that never comes, each wait raced
// against a timer that has already run out.
void BM_TimedWaitCrowd(benchmark::State &state) {
  const auto waiters = static_cast<std::size_t>(state.range(0));
  for (auto _ : state) {
    asio::io_context loop;
    core::async::Notify never;
    for (std::size_t k = 0; k < waiters; ++k) {
      asio::co_spawn(
          loop,
          [&never]() -> asio::awaitable<void> {
            asio::steady_timer timer(co_await asio::this_coro::executor);
            for (int round = 0; round < kRounds; ++round) {
              timer.expires_after(std::chrono::nanoseconds(0));
              (void)co_await (never.notified() || timer.async_wait(asio::use_awaitable));
            }
          },
          asio::detached);
    }
    loop.run();
  }
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(waiters) * kRounds);
}
BENCHMARK(BM_TimedWaitCrowd)->Arg(16)->Arg(256)->Arg(2048)->Unit(benchmark::kMillisecond);

// `waiters` tasks woken together `kRounds` times.
void BM_WokenCrowd(benchmark::State &state) {
  const auto waiters = static_cast<std::size_t>(state.range(0));
  for (auto _ : state) {
    asio::io_context loop;
    core::async::Notify wake;
    std::size_t waiting = 0;
    for (std::size_t k = 0; k < waiters; ++k) {
      asio::co_spawn(
          loop,
          [&wake, &waiting]() -> asio::awaitable<void> {
            for (int round = 0; round < kRounds; ++round) {
              ++waiting;
              (void)co_await wake.notified();
            }
          },
          asio::detached);
    }
    asio::co_spawn(
        loop,
        [&wake, &waiting, waiters]() -> asio::awaitable<void> {
          asio::steady_timer yield(co_await asio::this_coro::executor);
          for (int round = 0; round < kRounds; ++round) {
            while (waiting < waiters * static_cast<std::size_t>(round + 1)) {
              yield.expires_after(std::chrono::nanoseconds(0));
              co_await yield.async_wait(asio::use_awaitable);
            }
            wake.notify_waiters();
          }
        },
        asio::detached);
    loop.run();
  }
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(waiters) * kRounds);
}
BENCHMARK(BM_WokenCrowd)->Arg(16)->Arg(256)->Arg(2048)->Unit(benchmark::kMillisecond);

// Items passed one at a time between two tasks through a queue with room for one.
void BM_QueueHandOff(benchmark::State &state) {
  constexpr int kItems = 10000;
  for (auto _ : state) {
    asio::io_context loop;
    auto [tx, rx] = core::async::make_bounded<int>(1);
    asio::co_spawn(
        loop,
        [tx = std::move(tx)]() mutable -> asio::awaitable<void> {
          for (int k = 0; k < kItems; ++k) co_await tx.send(k);
        },
        asio::detached);
    asio::co_spawn(
        loop,
        [rx = std::move(rx)]() mutable -> asio::awaitable<void> {
          while (co_await rx.recv()) {
          }
        },
        asio::detached);
    loop.run();
  }
  state.SetItemsProcessed(state.iterations() * kItems);
}
BENCHMARK(BM_QueueHandOff)->Unit(benchmark::kMillisecond);

} // namespace
