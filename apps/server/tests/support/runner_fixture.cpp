/*
 * Runs the runner on a loop thread of its own while the test's thread blocks on futures through
 * call(). That thread must therefore never use call() itself, as it would wait for work only it
 * can run. Construction starts the loop before opening the runner, and destruction goes the other
 * way.
 */
#include "apps/server/tests/support/runner_fixture.h"

#include <gtest/gtest.h>

namespace terminal_host::test {

RunnerHost::RunnerHost() : work_(io_.get_executor()), thread_([this] { io_.run(); }) {
  auto store = execution_store::ExecutionStore::open(std::nullopt, true);
  EXPECT_TRUE(store.ok());
  auto runner = executions::Executions::open(*store, state_.path() / "workspace.json",
                                             io_.get_executor(), blocking_.get_executor());
  EXPECT_TRUE(runner.ok()) << runner.error().joined();
  runner_ = *runner;
}

RunnerHost::~RunnerHost() {
  if (runner_) {
    // The shutdown is a coroutine on io_, so it has to finish while the loop thread still runs.
    auto stopped = call(runner_->shutdown());
    EXPECT_TRUE(stopped.ok()) << stopped.error().joined();
  }
  runner_.reset();
  work_.reset();
  io_.stop();
  // A std::thread destroyed while joinable ends the program, so it is joined here.
  thread_.join();
  blocking_.join();
}

core::execution::ExecutionRequest RunnerHost::request(std::vector<std::string> argv) {
  core::execution::ExecutionRequest request;
  request.request_id = *core::execution::RequestId::parse(*core::execution::new_id("req_"));
  request.argv = std::move(argv);
  return request;
}

core::execution::ExecutionRecord RunnerHost::start(const core::execution::ExecutionRequest &request,
                                                   bool *fresh) {
  auto started = call(runner_->start(request, 1, "host", "workspace"));
  EXPECT_TRUE(started.ok()) << started.error().joined();
  // EXPECT does not leave the function, so a failed start returns an empty record and `fresh`
  // stays as the caller set it.
  if (!started.ok()) return {};
  if (fresh) *fresh = started->second;
  return started->first;
}

core::execution::ExecutionRecord RunnerHost::wait(const core::execution::RunId &run) {
  auto ended = call(runner_->wait(run));
  EXPECT_TRUE(ended.ok()) << ended.error().joined();
  return ended.ok() ? *ended : core::execution::ExecutionRecord{};
}

std::string RunnerHost::output(const core::execution::RunId &run,
                               core::execution::OutputStream stream) {
  std::string all;
  for (;;) {
    // The bytes gathered so far are the next offset: after a first chunk of 65536 bytes the next
    // read starts at 65536. An empty chunk ends the loop.
    auto chunk = runner_->read(run, stream, all.size());
    EXPECT_TRUE(chunk.ok()) << chunk.error().joined();
    if (!chunk.ok() || chunk->data.empty()) return all;
    all += chunk->data;
  }
}

} // namespace terminal_host::test
