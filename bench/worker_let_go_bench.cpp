// Letting a large repository worker go: one read whose worker ends it holding `megabytes` of its
// own (more than the pool keeps idle), and the longest pause of its event loop from the read's
// start until the worker is reaped. The worker's teardown is the kernel's work; what this shows is
// whether the loop waits for it.

#include <benchmark/benchmark.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>

#include "apps/server/terminal_host/repository/worker/worker.h"
#include "apps/server/tests/support/holding_worker.h"

namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
namespace worker = terminal_host::repository::worker;
using namespace std::chrono_literals;

void BM_LetGoOfALargeWorker(benchmark::State &state) {
  const int megabytes = static_cast<int>(state.range(0));
  char folder_template[] = "/tmp/worker-let-go-XXXXXX";
  const fs::path folder = ::mkdtemp(folder_template);
  worker::configure(worker::Settings{.program = host_test::holding_worker(folder, megabytes),
                                     .stall = std::chrono::minutes(10),
                                     .memory = std::uint64_t{4} << 30,
                                     .budget = std::uint64_t{8} << 30});
  const worker::Job large{"large", nullptr};
  auto worst = std::chrono::steady_clock::duration::zero();
  bool failed = false;
  for (auto _ : state) {
    asio::io_context loop;
    bool done = false;
    auto longest = std::chrono::steady_clock::duration::zero();
    // The loop's pulse, every millisecond, from the read's start until the worker is reaped.
    asio::co_spawn(
        loop,
        [&]() -> asio::awaitable<void> {
          asio::steady_timer tick(loop);
          auto last = std::chrono::steady_clock::now();
          while (!done) {
            tick.expires_after(1ms);
            co_await tick.async_wait(asio::use_awaitable);
            const auto now = std::chrono::steady_clock::now();
            longest = std::max(longest, now - last);
            last = now;
          }
        },
        asio::detached);
    asio::co_spawn(
        loop,
        [&]() -> asio::awaitable<void> {
          auto answer = co_await worker::call<worker::Ended>(large, worker::Ended{},
                                                             worker::Asker{worker::new_owner()});
          failed = failed || !answer.ok();
          asio::steady_timer wait(loop);
          for (int i = 0; i < 10000 && worker::workers() != 0; ++i) {
            wait.expires_after(1ms);
            co_await wait.async_wait(asio::use_awaitable);
          }
          done = true;
        },
        asio::detached);
    loop.run();
    worst = std::max(worst, longest);
  }
  worker::configure({});
  fs::remove_all(folder);
  if (failed) state.SkipWithError("the large read failed");
  state.counters["longest_pause_ms"] =
      std::chrono::duration<double, std::milli>(worst).count();
}
BENCHMARK(BM_LetGoOfALargeWorker)->Arg(1024)->Iterations(5)->Unit(benchmark::kMillisecond)->UseRealTime();

} // namespace
