// A connection's watches of managed runs with real programs: output as it is written, then the
// final receipt; finished runs from their files; failures named by run; the limit per connection.

#include "apps/server/terminal_host/shared_server/execution_watches.h"
#include "apps/server/tests/support/runner_fixture.h"

#include <gtest/gtest.h>

#include "core/events/connection_events.h"
#include "core/events/execution_events.h"

namespace terminal_host::shared_server {
namespace {

namespace event = core::shared::event;
using core::execution::OutputStream;
using core::execution::StreamOffsets;
using core::shared::ServerEvent;

class Watches : public ::testing::Test {
protected:
  ServerEvent next() {
    auto got = watches.events().blocking_recv_for(std::chrono::seconds(60));
    EXPECT_TRUE(got) << "no event";
    return got ? std::move(*got) : ServerEvent{};
  }
  template <class Event> Event next_as() {
    auto got = next();
    auto *e = std::get_if<Event>(&got.value);
    EXPECT_TRUE(e) << got.name();
    return e ? std::move(*e) : Event{};
  }

  test::RunnerHost host;
  ExecutionWatches watches{host.io().get_executor(), std::make_shared<core::async::Notify>()};
};

TEST_F(Watches, ALiveRunIsFollowedToItsFinalReceipt) {
  const auto run = host.start(test::RunnerHost::request({"sh", "-c", "echo hi; exec sleep 100"})).run_id;
  ASSERT_TRUE(watches.start(host.shared(), run, {{OutputStream::Stdout, 0}}, true).ok());
  const auto output = next_as<event::ExecutionOutput>();
  EXPECT_EQ(output.run_id, run);
  EXPECT_EQ(output.data_base64, "aGkK");
  EXPECT_EQ(output.offset, 0u);
  ASSERT_TRUE(host.call(host.runner().stop(run)).ok());
  const auto last = next_as<event::ExecutionRecord>();
  EXPECT_EQ(last.record.state, core::execution::ExecutionState::Finished);
  EXPECT_EQ(last.record.outcome->kind, core::execution::OutcomeKind::Stopped);
  EXPECT_TRUE(last.record.output.at(OutputStream::Stdout).complete);
}

TEST_F(Watches, AFinishedRunIsReadFromItsFilesThenEnds) {
  const auto run = host.start(test::RunnerHost::request({"sh", "-c", "echo out; echo err >&2"})).run_id;
  host.wait(run);
  ASSERT_TRUE(watches.start(host.shared(), run, {{OutputStream::Stdout, 1}, {OutputStream::Stderr, 0}}, false).ok());
  std::map<OutputStream, std::string> seen;
  for (int i = 0; i < 2; ++i) {
    const auto output = next_as<event::ExecutionOutput>();
    seen[output.stream] = output.data_base64;
  }
  EXPECT_EQ(seen[OutputStream::Stdout], "dXQK"); // "ut\n"
  EXPECT_EQ(seen[OutputStream::Stderr], "ZXJyCg");
  EXPECT_EQ(next_as<event::ExecutionRecord>().record.run_id, run);

  // Past the end of a settled stream: nothing more to read, then the receipt.
  ASSERT_TRUE(watches.start(host.shared(), run, {{OutputStream::Stdout, 9}}, true).ok());
  EXPECT_EQ(next_as<event::ExecutionRecord>().record.run_id, run);

  struct Refusal {
    std::optional<core::execution::RunId> run;
    StreamOffsets streams;
    std::string message;
  };
  for (const auto &r : std::vector<Refusal>{
           {std::nullopt, {{OutputStream::Stdout, 0}}, "execution does not exist"},
           {run, {{OutputStream::Terminal, 0}}, "execution has no requested output stream"},
       }) {
    auto refused = watches.start(host.shared(), r.run.value_or(*core::execution::RunId::generate()),
                                 r.streams, false);
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error().message(), r.message);
  }
}

TEST_F(Watches, AFullQueueHoldsTheWatchBackWithoutLosingOutput) {
  // 40 chunks of 64 KiB: more than the queue holds, read only once the watch had to wait.
  constexpr std::uint64_t kBytes = 40ull << 16;
  const auto run = host.start(test::RunnerHost::request(
                                  {"sh", "-c", "head -c " + std::to_string(kBytes) + " /dev/zero"}))
                       .run_id;
  host.wait(run);
  ASSERT_TRUE(watches.start(host.shared(), run, {{OutputStream::Stdout, 0}}, false).ok());
  std::uint64_t next_offset = 0;
  for (;;) {
    auto e = next();
    if (std::holds_alternative<event::ExecutionRecord>(e.value)) break;
    const auto *output = std::get_if<event::ExecutionOutput>(&e.value);
    ASSERT_TRUE(output) << e.name();
    ASSERT_EQ(output->offset, next_offset);
    next_offset += output->data_base64.size() * 3 / 4;
  }
  EXPECT_EQ(next_offset, kBytes);
}

TEST_F(Watches, AConnectionWatchesAtMost64Runs) {
  std::vector<core::execution::RunId> runs;
  // Followed runs that go on until the host shuts down: a watch that could deliver its few events
  // and end would free its place before the count is checked.
  for (std::size_t i = 0; i <= kMaxExecutionWatches; ++i) {
    runs.push_back(host.start(test::RunnerHost::request({"sleep", "600"})).run_id);
  }
  for (std::size_t i = 0; i < kMaxExecutionWatches; ++i) {
    ASSERT_TRUE(watches.start(host.shared(), runs[i], {{OutputStream::Stdout, 0}}, true).ok());
  }
  auto refused = watches.start(host.shared(), runs.back(), {{OutputStream::Stdout, 0}}, true);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().message(), "this connection already watches 64 executions");
  // Watching a watched run again replaces its watch.
  EXPECT_TRUE(watches.start(host.shared(), runs.front(), {{OutputStream::Stdout, 0}}, true).ok());
}

} // namespace
} // namespace terminal_host::shared_server
