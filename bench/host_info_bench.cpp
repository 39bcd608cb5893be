// How long the host description takes on this machine: the whole collection (machine facts on
// the blocking pool beside the GPU and software probes), and the listening-port scan.
#include <benchmark/benchmark.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>

#include "apps/server/terminal_host/host_info/collect.h"
#include "apps/server/terminal_host/host_info/platform.h"
#include "apps/server/terminal_host/listening/listening.h"
#include "apps/server/terminal_host/sessions/process_table.h"

namespace {

namespace asio = boost::asio;
using namespace terminal_host;

void BM_CollectHostInfo(benchmark::State &state) {
  asio::thread_pool blocking(2);
  for (auto _ : state) {
    // Each round needs a new loop: once run() has returned for lack of work, the context counts as
    // stopped and would need restart() before it could run again.
    asio::io_context loop;
    auto info =
        asio::co_spawn(loop, host_info::collect(blocking.get_executor(), "/tmp"), asio::use_future);
    // The collection's coroutine advances only inside run(), on this thread, so a get() placed
    // before it would block forever.
    loop.run();
    benchmark::DoNotOptimize(info.get());
  }
  blocking.join();
}
// Real time, since work done on the pool's threads does not show in this thread's CPU time.
BENCHMARK(BM_CollectHostInfo)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_Hardware(benchmark::State &state) {
  for (auto _ : state)
    benchmark::DoNotOptimize(host_info::hardware("/tmp"));
}
BENCHMARK(BM_Hardware)->Unit(benchmark::kMicrosecond);

void BM_DetectPlatform(benchmark::State &state) {
  for (auto _ : state)
    benchmark::DoNotOptimize(host_info::detect_platform());
}
BENCHMARK(BM_DetectPlatform)->Unit(benchmark::kMicrosecond);

void BM_ListeningScan(benchmark::State &state) {
  for (auto _ : state) {
    benchmark::DoNotOptimize(listening::scan({}, terminal_host::sessions::process_name));
  }
}
// Without UseRealTime the number of rounds follows this thread's CPU time, so time spent blocked
// does not count towards it.
BENCHMARK(BM_ListeningScan)->Unit(benchmark::kMillisecond);

} // namespace
