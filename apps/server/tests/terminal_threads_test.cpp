/*
 * Checks that terminal tasks are dealt out in turn over a pool of named threads, and that queued
 * writes run one after another on a single writer thread. A job handed to a pool is a callable
 * that returns a coroutine, which then runs on the thread the pool picked. Writes enter one queue
 * from plain threads or from a coroutine, which can wait for one write's signal or for a flush of
 * what was queued before. The pool tests hand results back through promises, so shared data is
 * read after the task that filled it has finished.
 */
#include "apps/server/terminal_host/sessions/terminal_threads/terminal_threads.h"

#include <pthread.h>

#include <future>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include "apps/server/terminal_host/sessions/terminal_threads/terminal_writes.h"

namespace terminal_host::sessions::terminal_threads {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

std::string thread_name() {
  // Linux allows 15 characters and a closing zero byte, which "terminal-writes" fills exactly.
  char name[16] = {};
  ::pthread_getname_np(::pthread_self(), name, sizeof name);
  return name;
}

// A job whose task reports its thread's name after one suspension, from where it runs.
TerminalJob naming_job(std::promise<std::string> named) {
  // The promise is passed on as a parameter because parameters are kept in the coroutine's frame,
  // while captures stay in the closure. The inner coroutine can therefore outlive this callable.
  // Moving out of the capture is what makes the lambda mutable.
  return [named = std::move(named)]() mutable -> asio::awaitable<void> {
    return [](std::promise<std::string> named) -> asio::awaitable<void> {
      asio::steady_timer timer(co_await asio::this_coro::executor, 1ms);
      co_await timer.async_wait(asio::use_awaitable);
      named.set_value(thread_name());
    }(std::move(named));
  };
}

TEST(TerminalThreads, AssignsThreadsRoundRobinByName) {
  static Pool *const four = new Pool(4); // pools live for the process, like the shared one
  std::vector<std::future<std::string>> names;
  // Five jobs on four threads: the fifth shows that the count wraps round to terminals-0.
  for (int i = 0; i < 5; ++i) {
    std::promise<std::string> named;
    names.push_back(named.get_future());
    ASSERT_TRUE(four->spawn(naming_job(std::move(named))).ok());
  }
  const std::vector<std::string> expected = {"terminals-0", "terminals-1", "terminals-2",
                                             "terminals-3", "terminals-0"};
  for (std::size_t i = 0; i < names.size(); ++i) {
    // The bounded wait comes first, since get() alone would hang for ever on a job that never ran.
    ASSERT_EQ(names[i].wait_for(60s), std::future_status::ready);
    EXPECT_EQ(names[i].get(), expected[i]);
  }
}

TEST(TerminalThreads, TasksOfOneThreadInterleaveAtTheirAwaits) {
  static Pool *const one = new Pool(1);
  // The first task waits, one timer at a time, for the second to have run on the same thread.
  auto order = std::make_shared<std::vector<int>>();
  std::promise<void> done;
  auto finished = done.get_future();
  ASSERT_TRUE(one->spawn([order, done = std::move(done)]() mutable -> asio::awaitable<void> {
                   return [](auto order, std::promise<void> done) -> asio::awaitable<void> {
                     order->push_back(1);
                     asio::steady_timer timer(co_await asio::this_coro::executor);
                     // The bound of 5000 waits ends the loop even if the second task never gets a
                     // turn; the order then reads 1, 3 and the test fails instead of hanging. The
                     // vector needs no lock, as both tasks run on the pool's one thread.
                     for (int i = 0; i < 5000 && order->size() < 2; ++i) {
                       timer.expires_after(1ms);
                       co_await timer.async_wait(asio::use_awaitable);
                     }
                     order->push_back(3);
                     done.set_value();
                   }(order, std::move(done));
                 })
                  .ok());
  ASSERT_TRUE(one->spawn([order]() -> asio::awaitable<void> {
                   return [](auto order) -> asio::awaitable<void> {
                     order->push_back(2);
                     // With nothing to await, this statement is what makes the lambda a coroutine.
                     co_return;
                   }(order);
                 })
                  .ok());
  ASSERT_EQ(finished.wait_for(60s), std::future_status::ready);
  EXPECT_EQ(*order, (std::vector<int>{1, 2, 3}));
}

TEST(TerminalThreads, SharedPoolHasAThreadPerProcessor) {
  EXPECT_GE(available_processors(), 1u);
  EXPECT_EQ(pool().size(), available_processors());
}

TEST(TerminalWrites, RunInQueueOrderOnTheWriterThread) {
  auto log = std::make_shared<std::vector<std::string>>();
  // Two threads queue at once, yet the log has no lock: the entries are added on the writer thread
  // alone.
  std::thread other([log] {
    for (int i = 0; i < 50; ++i)
      write_later([log, i] { log->push_back("b" + std::to_string(i)); });
  });
  for (int i = 0; i < 50; ++i)
    write_later([log, i] { log->push_back("a" + std::to_string(i)); });
  // Both callers must have finished queueing before the naming write goes in. It is then the last
  // of 101, and its result means that the log is complete.
  other.join();
  std::promise<std::string> name;
  auto named = name.get_future();
  write_later([&name] { name.set_value(thread_name()); });
  ASSERT_EQ(named.wait_for(60s), std::future_status::ready);
  EXPECT_EQ(named.get(), "terminal-writes");

  ASSERT_EQ(log->size(), 100u);
  int next_a = 0, next_b = 0;
  for (const std::string &entry : *log) {
    // Picks the counter of the entry's caller: "b7" must arrive when next_b is 7. How the two
    // callers' entries mix is left open.
    int &next = entry[0] == 'a' ? next_a : next_b;
    EXPECT_EQ(std::stoi(entry.substr(1)), next++) << "each caller's writes keep their order";
  }
}

TEST(TerminalWrites, ACoroutineWaitsForItsWriteAndForAFlush) {
  asio::io_context io;
  std::vector<std::string> seen;
  // Set on the writer thread and read on the loop's thread, hence atomic.
  std::atomic<bool> slow_done{false};
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        co_await write([&] { seen.push_back("written"); }).recv();
        seen.push_back("awaited");
        // The signal is dropped on purpose, so that the flush is the one thing that waits for the
        // slow write.
        write([&] {
          std::this_thread::sleep_for(100ms);
          slow_done = true;
        });
        co_await flush_writes();
        seen.push_back(slow_done ? "flushed after the slow write" : "flushed too early");
      },
      asio::detached);
  // Returns as soon as the coroutine has ended; the minute is just an upper bound.
  io.run_for(60s);
  EXPECT_EQ(seen, (std::vector<std::string>{"written", "awaited", "flushed after the slow write"}));
}

TEST(TerminalWrites, AThrowingWriteStillCompletesAndLaterWritesRun) {
  asio::io_context io;
  bool after = false;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        auto failed = co_await write([] { throw std::runtime_error("disk on fire"); }).recv();
        EXPECT_TRUE(failed) << "the signal fires after a failed write too";
        // A second write that runs shows that the exception did not end the writer thread.
        co_await write([&] { after = true; }).recv();
      },
      asio::detached);
  io.run_for(60s);
  EXPECT_TRUE(after);
}

} // namespace
} // namespace terminal_host::sessions::terminal_threads
