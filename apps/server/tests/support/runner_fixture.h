#pragma once
// A runner of managed runs over an in-memory receipt store, its output under a temporary state
// folder, with its own event loop thread: tests call its asynchronous operations from the test's
// thread and wait for their results.

#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/detached.hpp>

#include "apps/server/terminal_host/executions/executions.h"
#include "apps/server/tests/support/pty_helpers.h"

namespace terminal_host::test {

class RunnerHost {
public:
  RunnerHost();
  ~RunnerHost();

  template <class T> T call(boost::asio::awaitable<T> operation) {
    std::promise<T> done;
    auto result = done.get_future();
    boost::asio::co_spawn(
        io_,
        [&]() -> boost::asio::awaitable<void> { done.set_value(co_await std::move(operation)); },
        boost::asio::detached);
    return result.get();
  }

  // A request for `argv` with a new request id.
  static core::execution::ExecutionRequest request(std::vector<std::string> argv);
  // Starts the request as client 1; fails the test when the start fails.
  core::execution::ExecutionRecord start(const core::execution::ExecutionRequest &request,
                                         bool *fresh = nullptr);
  // The final receipt of a run.
  core::execution::ExecutionRecord wait(const core::execution::RunId &run);
  // A whole stream of a run, read 64 KiB at a time.
  std::string output(const core::execution::RunId &run, core::execution::OutputStream stream);

  executions::Executions &runner() { return *runner_; }
  const std::shared_ptr<executions::Executions> &shared() { return runner_; }
  const std::filesystem::path &state() const { return state_.path(); }
  boost::asio::io_context &io() { return io_; }

private:
  TempFolder state_;
  boost::asio::io_context io_;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_;
  boost::asio::thread_pool blocking_{1};
  std::thread thread_;
  std::shared_ptr<executions::Executions> runner_;
};

} // namespace terminal_host::test
