// The run path of managed runs. Recording: a pipe run writes 32 MiB to its standard output and
// the runner keeps it in the run's journal; beside it, the same program writes the 32 MiB to a
// file itself (`cat > file`), so the difference is the cost of recording. Bytes per second are
// of the program's output, from the start request to the final receipt. Delay: a byte given to
// a `cat` run's standard input comes back as an ExecutionOutput event of the connection's watch
// queue; the time is that round trip (relay, program, journal, watch, base64).

#include <benchmark/benchmark.h>

#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <memory>
#include <string>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>
#include <fmt/format.h>

#include "apps/server/terminal_host/executions/executions.h"
#include "apps/server/terminal_host/shared_server/execution_watches.h"
#include "core/events/execution_events.h"

namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
namespace execution = core::execution;
using terminal_host::executions::Executions;

constexpr std::size_t kStreamBytes = 32u << 20;

// A runner over an in-memory receipt store with its output in a temporary folder, served by
// its own event loop thread.
class Runner {
public:
  Runner() : work_(io_.get_executor()), thread_([this] { io_.run(); }) {
    std::string pattern = (fs::temp_directory_path() / "runs-bench-XXXXXX").string();
    if (::mkdtemp(pattern.data()) != nullptr) folder_ = pattern;
    auto store = terminal_host::execution_store::ExecutionStore::open(std::nullopt, true);
    if (!store.ok()) return;
    auto runner = Executions::open(*store, folder_ / "workspace.json", io_.get_executor(),
                                   blocking_.get_executor());
    if (runner.ok()) runner_ = *runner;
  }
  ~Runner() {
    if (runner_) (void)call(runner_->shutdown());
    runner_.reset();
    work_.reset();
    io_.stop();
    thread_.join();
    blocking_.join();
    std::error_code ec;
    fs::remove_all(folder_, ec);
  }

  template <class T> T call(asio::awaitable<T> operation) {
    std::promise<T> done;
    auto result = done.get_future();
    asio::co_spawn(
        io_, [&]() -> asio::awaitable<void> { done.set_value(co_await std::move(operation)); },
        asio::detached);
    return result.get();
  }

  // Starts `argv` and gives its run id; none when the start failed.
  std::optional<execution::RunId> start(std::vector<std::string> argv, bool accept_stdin = false) {
    execution::ExecutionRequest request;
    request.request_id = *execution::RequestId::parse(*execution::new_id("req_"));
    request.argv = std::move(argv);
    request.accept_stdin = accept_stdin;
    auto started = call(runner_->start(std::move(request), 1, "host", "workspace"));
    if (!started.ok()) return std::nullopt;
    return started->first.run_id;
  }

  // Whether the run exited 0.
  bool finished_well(const execution::RunId &run) {
    auto ended = call(runner_->wait(run));
    return ended.ok() && ended->outcome && ended->outcome->exit_code == 0;
  }

  const std::shared_ptr<Executions> &runner() const { return runner_; }
  const fs::path &folder() const { return folder_; }
  asio::io_context &io() { return io_; }

private:
  fs::path folder_;
  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> work_;
  asio::thread_pool blocking_{1};
  std::thread thread_;
  std::shared_ptr<Executions> runner_;
};

void stream_32mib(benchmark::State &state, bool recorded) {
  Runner host;
  if (!host.runner()) return state.SkipWithError("runner did not open");
  const std::string count = std::to_string(kStreamBytes);
  const fs::path file = host.folder() / "plain";
  for (auto _ : state) {
    const std::string script = recorded ? fmt::format("head -c {} /dev/zero | cat", count)
                                        : fmt::format("head -c {} /dev/zero | cat > '{}'", count,
                                                      file.string());
    auto run = host.start({"sh", "-c", script});
    if (!run || !host.finished_well(*run)) return state.SkipWithError("the run failed");
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kStreamBytes));
}

void BM_RecordStream32MiB(benchmark::State &state) { stream_32mib(state, true); }
void BM_CatToFile32MiB(benchmark::State &state) { stream_32mib(state, false); }
BENCHMARK(BM_RecordStream32MiB)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_CatToFile32MiB)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_OutputToWatchEvent(benchmark::State &state) {
  Runner host;
  if (!host.runner()) return state.SkipWithError("runner did not open");
  auto run = host.start({"cat"}, true);
  if (!run) return state.SkipWithError("the run did not start");
  terminal_host::shared_server::ExecutionWatches watches(host.io().get_executor(),
                                                         std::make_shared<core::async::Notify>());
  if (!watches.start(host.runner(), *run, {{execution::OutputStream::Stdout, 0}}, true).ok()) {
    return state.SkipWithError("the watch did not start");
  }
  for (auto _ : state) {
    if (!host.runner()->input(*run, 1, std::string("x")).ok()) {
      return state.SkipWithError("input refused");
    }
    auto e = watches.events().blocking_recv_for(std::chrono::seconds(30));
    if (!e || !std::holds_alternative<core::shared::event::ExecutionOutput>(e->value)) {
      return state.SkipWithError("no output event");
    }
  }
  (void)host.runner()->input(*run, 1, std::nullopt);
  host.finished_well(*run);
}
BENCHMARK(BM_OutputToWatchEvent)->Unit(benchmark::kMicrosecond)->UseRealTime();

} // namespace
