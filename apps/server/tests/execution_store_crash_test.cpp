// A daemon killed at any moment keeps every receipt it acknowledged: a child process files
// receipts from 16 concurrent tasks and reports each one whose filing completed; it is killed
// with SIGKILL at a random moment, and the journal it leaves must open with every reported one.
// Its own program so that the fork happens while the process has one thread.

#include "apps/server/terminal_host/execution_store/execution_store.h"
#include "apps/server/tests/support/pty_helpers.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <random>
#include <set>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <fmt/format.h>
#include <gtest/gtest.h>

namespace terminal_host::execution_store {
namespace {

namespace asio = boost::asio;

RequestId id_of(std::uint32_t n) { return *RequestId::parse(fmt::format("req_{:032x}", n)); }

// The child: files requests first, first + 1, ... until it is killed, writing the number of each
// acknowledged one to `acks`.
[[noreturn]] void file_until_killed(const std::filesystem::path& journal, std::uint32_t first,
                                    int acks) {
  auto store = ExecutionStore::open(journal, true);
  if (!store.ok()) ::_exit(2);
  asio::io_context io;
  auto next = std::make_shared<std::atomic<std::uint32_t>>(first);
  for (int task = 0; task < 16; ++task) {
    asio::co_spawn(
        io,
        [store = *store, next, acks]() -> asio::awaitable<void> {
          for (;;) {
            const std::uint32_t n = next->fetch_add(1);
            core::execution::ExecutionRequest request;
            request.request_id = id_of(n);
            request.argv = {"make", "-j8", "target-" + std::to_string(n)};
            auto filed = co_await store->receive(std::move(request), "host", "workspace", n);
            if (!filed.ok()) ::_exit(3);
            if (filed->fresh) {
              auto running = co_await store->mark_running(filed->record.run_id, n + 1);
              if (!running.ok()) ::_exit(4);
            }
            if (::write(acks, &n, sizeof n) != sizeof n) ::_exit(5);
          }
        },
        asio::detached);
  }
  io.run();
  ::_exit(0);
}

TEST(ExecutionStoreCrash, EveryAcknowledgedReceiptSurvivesSigkill) {
  test::TempFolder temp;
  const auto journal = temp.path() / "executions.jsonl";
  std::mt19937 random(std::random_device{}());
  std::set<std::uint32_t> acknowledged;
  std::uint32_t first = 1;
  for (int round = 0; round < 8; ++round) {
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      ::close(fds[0]);
      file_until_killed(journal, first, fds[1]);
    }
    ::close(fds[1]);
    // Killed after a random number of acknowledgements, then a random moment later.
    const std::size_t kill_after = std::uniform_int_distribution<std::size_t>(1, 300)(random);
    const auto delay = std::uniform_int_distribution<int>(0, 3000)(random);
    std::size_t seen = 0;
    std::uint32_t n = 0;
    while (seen < kill_after && ::read(fds[0], &n, sizeof n) == sizeof n) {
      acknowledged.insert(n);
      ++seen;
    }
    ASSERT_EQ(seen, kill_after) << "the child stopped filing early";
    ::usleep(static_cast<useconds_t>(delay));
    ::kill(child, SIGKILL);
    int status = 0;
    ::waitpid(child, &status, 0);
    ASSERT_TRUE(WIFSIGNALED(status)) << "exit status " << WEXITSTATUS(status);
    // What was reported before the end is acknowledged too.
    while (::read(fds[0], &n, sizeof n) == sizeof n)
      acknowledged.insert(n);
    ::close(fds[0]);
    first = *acknowledged.rbegin() + 1000;

    auto store = ExecutionStore::open(journal, true);
    ASSERT_TRUE(store.ok()) << store.error().joined();
    for (const std::uint32_t id : acknowledged) {
      const auto receipt = (*store)->get_by_request(id_of(id));
      ASSERT_TRUE(receipt) << "round " << round << ": acknowledged receipt " << id << " is lost";
      EXPECT_NE(receipt->started_at_ms, std::nullopt);
    }
  }
}

} // namespace
} // namespace terminal_host::execution_store
