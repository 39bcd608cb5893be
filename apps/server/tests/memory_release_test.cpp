// Giving memory back: heap trims are coalesced host-wide, one pending at a time; a thread's own
// arena gives back its free top.

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <barrier>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <optional>
#include <random>
#include <future>
#include <thread>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>

#include <gtest/gtest.h>

#include "apps/server/terminal_host/sessions/memory_release.h"
#include "apps/server/terminal_host/sessions/terminal_threads/terminal_threads.h"
#include "apps/server/terminal_host/sessions/terminal_threads/terminal_writes.h"
#include "apps/server/tests/support/resident_memory.h"

namespace terminal_host::sessions::parking {
namespace {

using namespace std::chrono_literals;

using test::resident_bytes;

#ifndef CALLOVERDINE_ASAN
constexpr long kMiB = 1 << 20;

// 48 MiB in blocks below the mmap threshold, made resident from the calling thread's arena, with
// the process's resident memory once they are; then freed in reverse, into the arena's top
// (nothing made after them stands in the way).
long fill_and_free_arena_top() {
  constexpr std::size_t kBlock = 1 << 20;
  constexpr int kBlocks = 48;
  std::vector<void *> blocks;
  blocks.reserve(kBlocks);
  for (int i = 0; i < kBlocks; ++i) {
    blocks.push_back(std::malloc(kBlock));
    if (blocks.back()) std::memset(blocks.back(), i + 1, kBlock);
  }
  const long filled = resident_bytes();
  for (auto at = blocks.rbegin(); at != blocks.rend(); ++at) std::free(*at);
  return filled;
}

// The blocks were made resident (`full`), and the process came back within 8 MiB of `before`.
void expect_given_back(long before, long full, long after, const char *when) {
  ASSERT_GT(full - before, 40 * kMiB) << "the blocks were not made resident";
  EXPECT_LT(after - before, 8 * kMiB) << "resident MiB: before " << before / kMiB << ", filled "
                                      << full / kMiB << ", " << when << " " << after / kMiB;
}

// The process's resident memory once it is back within 8 MiB of `before`, or after 20 s.
long resident_back_to(long before) {
  long after = resident_bytes();
  for (const auto until = std::chrono::steady_clock::now() + 20s;
       after - before >= 8 * kMiB && std::chrono::steady_clock::now() < until;) {
    std::this_thread::sleep_for(10ms);
    after = resident_bytes();
  }
  return after;
}
#endif

// What a terminal's thread frees when the terminal ends lands at the top of the thread's own
// arena, which malloc_trim leaves as it is: after a trim the process is back near where it was.
TEST(ArenaTop, AThreadGivesBackWhatItFreedAtTheTopOfItsArena) {
#ifdef CALLOVERDINE_ASAN
  GTEST_SKIP() << "AddressSanitizer brings its own allocator: no arenas, no trims";
#else
  tune_allocator();
  long before = 0, filled = 0, after = 0;
  std::thread([&] {
    before = resident_bytes();
    filled = fill_and_free_arena_top();
    give_back_freed_memory();
    after = resident_bytes();
  }).join();
  expect_given_back(before, filled, after, "after the trim");
#endif
}

// Every loop thread, pool thread and terminal thread answers a trim at about the same moment:
// they give back their arenas' tops side by side, none of them left with its top kept.
TEST(ArenaTop, ThreadsGivingBackTogetherEachGiveBackTheirOwnTop) {
#ifdef CALLOVERDINE_ASAN
  GTEST_SKIP() << "AddressSanitizer brings its own allocator: no arenas, no trims";
#else
  tune_allocator();
  constexpr int kThreads = 4;
  const long before = resident_bytes();
  std::atomic<long> full{0};
  std::barrier filled(kThreads, [&]() noexcept { full = resident_bytes(); });
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&] {
      fill_and_free_arena_top();
      filled.arrive_and_wait();
      for (int round = 0; round < 50; ++round) give_back_arena_top();
    });
  }
  for (auto &thread : threads) thread.join();
  expect_given_back(before, full, resident_bytes(), "after the threads gave back their tops");
#endif
}

#ifndef CALLOVERDINE_ASAN
// Fills and frees the top of the arena of the thread that `run_there` runs its job on (given the
// event loop, run by `loop_threads` threads as the host runs its own), then asks a trim from that
// loop: the process is back near where it was.
void expect_a_trim_reaches(
    const std::function<void(boost::asio::io_context &, std::function<void()>)> &run_there,
    int loop_threads = 1) {
  tune_allocator();
  boost::asio::io_context loop;
  boost::asio::io_context blocking;
  auto work = boost::asio::make_work_guard(loop);
  auto trims = boost::asio::make_work_guard(blocking);
  // Workers of the loop, and the thread that runs the heap trims.
  std::vector<std::thread> workers;
  workers.emplace_back([&] { blocking.run(); });
  for (int i = 0; i < loop_threads; ++i) {
    workers.emplace_back([&] {
      while (!loop.stopped()) {
        loop.run_one_for(1s);
        give_back_if_asked();
      }
    });
  }
  const long before = resident_bytes();
  std::promise<long> filled;
  run_there(loop, [&] { filled.set_value(fill_and_free_arena_top()); });
  const long full = filled.get_future().get();
  give_back_soon(loop.get_executor(), blocking.get_executor());
  const long after = resident_back_to(before);
  // The trim's wait has run (the memory may have come back before it did).
  while (TRIMS.load()) std::this_thread::sleep_for(10ms);
  work.reset();
  trims.reset();
  loop.stop();
  for (auto &worker : workers) worker.join();
  expect_given_back(before, full, after, "after the trim");
}
#endif

// A trim asked from the event loop reaches the arenas of all the loop's threads: what a handler
// freed at the top of its thread's arena (a window's frames, a crowd's connections) is given
// back soon after, whichever thread runs the trim's wait.
TEST(ArenaTop, EveryEventLoopThreadGivesBackItsArenaTopOnceATrimIsAsked) {
#ifdef CALLOVERDINE_ASAN
  GTEST_SKIP() << "AddressSanitizer brings its own allocator: no arenas, no trims";
#else
  expect_a_trim_reaches(
      [](boost::asio::io_context &loop, std::function<void()> job) { boost::asio::post(loop, job); },
      2);
#endif
}

// A terminal's last snapshots are freed into its thread's arena by whoever drops them last,
// after the terminal's own trim: a trim asked later reaches that top from the terminal thread.
TEST(ArenaTop, ATerminalThreadGivesBackItsArenaTopOnceATrimIsAsked) {
#ifdef CALLOVERDINE_ASAN
  GTEST_SKIP() << "AddressSanitizer brings its own allocator: no arenas, no trims";
#else
  tune_allocator();
  const long before = resident_bytes();
  std::promise<long> filled;
  ASSERT_TRUE(terminal_threads::spawn([&]() -> boost::asio::awaitable<void> {
                filled.set_value(fill_and_free_arena_top());
                co_return;
              }).ok());
  const long full = filled.get_future().get();
  ask_every_thread();
  const long after = resident_back_to(before);
  expect_given_back(before, full, after, "after the ask");
#endif
}


// The threads of a pool of blocking work answer no ask between handlers: registered, each gives
// back its arena's top at every trim, whichever arena the allocator gave it.
TEST(ArenaTop, APoolsThreadsGiveBackTheirArenaTopsAtEveryTrim) {
#ifdef CALLOVERDINE_ASAN
  GTEST_SKIP() << "AddressSanitizer brings its own allocator: no arenas, no trims";
#else
  boost::asio::thread_pool pool(3);
  const std::shared_ptr<void> poked = poke_on_trims(every_thread_of(pool.get_executor(), 3));
  expect_a_trim_reaches(
      [&](boost::asio::io_context &, std::function<void()> job) { boost::asio::post(pool, job); });
  pool.join();
#endif
}

// The writer of terminal state writes a finished terminal's history after the terminal's own
// trim: what the write made at its arena's top goes back at the next trim.
TEST(ArenaTop, TheTerminalWriterGivesBackItsArenaTopAtEveryTrim) {
#ifdef CALLOVERDINE_ASAN
  GTEST_SKIP() << "AddressSanitizer brings its own allocator: no arenas, no trims";
#else
  expect_a_trim_reaches([](boost::asio::io_context &, std::function<void()> job) {
    terminal_threads::write_later(job);
  });
#endif
}

// Memory freed with no terminal ending and no trim asked (here in the middle of a thread's arena,
// the last block made still in use after it) is given back once the loop's check sees it held.
TEST(HeldMemory, WhatTheAllocatorHoldsFreedPastTheMarginIsGivenBack) {
#ifdef CALLOVERDINE_ASAN
  GTEST_SKIP() << "AddressSanitizer brings its own allocator: no arenas, no trims";
#else
  tune_allocator();
  ASSERT_TRUE(held_bytes().has_value());
  boost::asio::io_context loop;
  auto work = boost::asio::make_work_guard(loop);
  std::atomic<bool> checking{true};
  std::thread worker([&] {
    while (!loop.stopped()) {
      loop.run_one_for(100ms);
      if (checking.load()) give_back_held_memory(loop.get_executor());
    }
  });
  // The first check has measured what is held before the blocks are made.
  std::this_thread::sleep_for(500ms);
  const long before = resident_bytes();
  long full = 0;
  void *last = nullptr;
  std::thread([&] {
    constexpr std::size_t kBlock = 1 << 20;
    std::vector<void *> blocks;
    for (int i = 0; i < 48; ++i) {
      blocks.push_back(std::malloc(kBlock));
      if (blocks.back()) std::memset(blocks.back(), i + 1, kBlock);
    }
    full = resident_bytes();
    last = blocks.back();
    blocks.pop_back();
    for (void *block : blocks) std::free(block);
  }).join();
  const long after = resident_back_to(before);
  // No check left to ask a trim, and the last trim's wait has run on the loop.
  checking = false;
  std::promise<void> checked;
  boost::asio::post(trim_executor(), [&] { checked.set_value(); });
  checked.get_future().wait();
  while (TRIMS.load()) std::this_thread::sleep_for(10ms);
  work.reset();
  loop.stop();
  worker.join();
  std::free(last);
  expect_given_back(before, full, after, "after the check");
#endif
}

constexpr long kHeldMiB = 1l << 20;

// The held-memory check's looks on a clock of its own.
struct Looks {
  HeldChecks checks;
  HeldChecks::Clock::duration at{};

  // Looks for `length`, held memory given by `held_at` (the time since this call, and how many
  // trims it asked so far): the times, since this call, of the looks that asked a trim.
  std::vector<std::chrono::seconds>
  run(std::chrono::seconds length, const std::function<long(std::chrono::seconds, int)> &held_at) {
    std::vector<std::chrono::seconds> trims;
    for (const auto start = at; at - start < length; at += checks.every()) {
      const auto since = std::chrono::duration_cast<std::chrono::seconds>(at - start);
      const long held = held_at(since, static_cast<int>(trims.size()));
      if (checks.look(HeldChecks::Clock::time_point(at), held)) trims.push_back(since);
    }
    return trims;
  }
};

// Memory freed once is given back at the next look, and the looks stay two seconds apart.
TEST(HeldChecks, MemoryFreedOnceIsGivenBackAtTheNextLook) {
  Looks looks;
  const auto trims = looks.run(120s, [](std::chrono::seconds now, int trims) {
    // 40 MiB freed at 31 s stay held until a trim gives them back; 1 MiB, under the margin, at 61 s.
    return 10 * kHeldMiB + (now >= 31s && trims == 0 ? 40 * kHeldMiB : 0) +
           (now >= 61s ? kHeldMiB : 0);
  });
  ASSERT_EQ(trims.size(), 1u);
  EXPECT_EQ(trims[0], 32s);
  EXPECT_EQ(looks.checks.every(), HeldChecks::kEvery);
}

// Windows dumping large screens free and take tens of megabytes with every dump: the memory a
// trim gives back is held again by the next look. The trims that cost every thread a turn and the
// next dumps their page faults come at most once in `kLongest` on average, not every few seconds;
// once the churn ends the looks come every two seconds again, and memory freed then goes back at
// once.
TEST(HeldChecks, ChurnIsTrimmedRarelyAndTheLooksComeBackOnceItEnds) {
  for (const unsigned seed : {1u, 2u, 3u, 4u, 5u}) {
    SCOPED_TRACE(seed);
    std::minstd_rand random(seed);
    Looks looks;
    // Ten minutes of churn: at each look, anything from nothing to 60 MiB held.
    const auto churn = looks.run(600s, [&](std::chrono::seconds, int) {
      return 10 * kHeldMiB + static_cast<long>(random() % 61) * kHeldMiB;
    });
    const auto settled = std::count_if(churn.begin(), churn.end(),
                                       [](std::chrono::seconds at) { return at >= 120s; });
    EXPECT_LE(settled, 480s / HeldChecks::kLongest + 2) << "trims in the last eight minutes";
    EXPECT_EQ(looks.checks.every(), HeldChecks::kLongest);
    // Then two minutes with nothing freed.
    looks.run(120s, [](std::chrono::seconds, int) { return 10 * kHeldMiB; });
    EXPECT_EQ(looks.checks.every(), HeldChecks::kEvery);
    const auto freed = looks.run(20s, [](std::chrono::seconds now, int trims) {
      return (now >= 5s && trims == 0 ? 50 : 10) * kHeldMiB;
    });
    ASSERT_EQ(freed.size(), 1u);
    EXPECT_LE(freed[0], 5s + HeldChecks::kEvery);
  }
}

// Terminals' heap trims on a clock of their own: at most one waits for its turn, and serves every
// request made meanwhile.
struct PacedRuns {
  using Instant = TrimPace::Clock::time_point;
  TrimPace pace;
  std::optional<Instant> waiting;
  std::vector<Instant> runs;

  void ask(Instant now) {
    settle(now);
    if (!waiting) waiting = pace.when(now);
  }
  void settle(Instant now) {
    if (!waiting || *waiting > now) return;
    pace.ran(*waiting);
    runs.push_back(*std::exchange(waiting, std::nullopt));
  }
};

// Terminals whose screens windows copy again and again finish a compaction, and ask a trim,
// about every second: the trims come at most once in `kLongest` once that goes on. A trim long
// after the last runs at once, and the gap closes again once the trims are far apart.
TEST(TrimPace, TrimsBackToBackAreSpacedOutAndALoneOneRunsAtOnce) {
  PacedRuns trims;
  const PacedRuns::Instant start{};
  for (auto at = 0s; at < 120s; at += 1s) trims.ask(start + at);
  trims.settle(start + 120s);
  const auto later = std::count_if(trims.runs.begin(), trims.runs.end(),
                                   [&](PacedRuns::Instant run) { return run >= start + 30s; });
  EXPECT_LE(later, 90s / TrimPace::kLongest + 1) << "trims in the last 90 s of churn";
  for (std::size_t i = 1; i < trims.runs.size(); ++i)
    EXPECT_GE(trims.runs[i] - trims.runs[i - 1], 1s) << "no two runs closer than the requests";
  EXPECT_EQ(trims.pace.gap(), TrimPace::kLongest);

  // Lone trims a minute apart: each runs when asked, and the gap closes.
  for (int i = 1; i <= 8; ++i) {
    const auto asked = start + 120s + i * 60s;
    trims.ask(asked);
    trims.settle(asked);
    ASSERT_FALSE(trims.waiting);
    EXPECT_EQ(trims.runs.back(), asked);
  }
  EXPECT_EQ(trims.pace.gap(), TrimPace::Clock::duration::zero());
}

TEST(Trim, OnlyTheRequestThatClaimedThePendingTrimHoldsIt) {
  ASSERT_FALSE(TRIMS.load());
  Trim first = Trim::asked();
  ASSERT_TRUE(first.due());
  {
    Trim second = Trim::asked(); // a trim is pending: this one is empty
    EXPECT_FALSE(second.due());
    second.ask();
    EXPECT_FALSE(second.due());
    EXPECT_FALSE(second.give_back_if_due(std::chrono::steady_clock::now() + 1h));
  }
  EXPECT_TRUE(TRIMS.load()); // dropping the empty one changed nothing

  EXPECT_FALSE(first.give_back_if_due(*first.due() - 1ms));
  EXPECT_TRUE(first.give_back_if_due(*first.due()));
  EXPECT_FALSE(first.due());
  EXPECT_FALSE(TRIMS.load());
  first.ask(); // free again: claimed at once
  EXPECT_TRUE(first.due());
  first.give_back_if_due(*first.due());
}

TEST(Trim, ARequestDroppedBeforeItsTimeTrimsAtOnce) {
  {
    Trim pending = Trim::asked();
    ASSERT_TRUE(pending.due());
  }
  EXPECT_FALSE(TRIMS.load());
  Trim next = Trim::asked();
  EXPECT_TRUE(next.due());
  Trim moved = std::move(next); // the claim moves with the request
  EXPECT_FALSE(next.due());
  EXPECT_TRUE(moved.due());
}

TEST(GiveBackSoon, ABurstOfRequestsTrimsOnceAndALaterOneAgain) {
  ASSERT_FALSE(TRIMS.load());
  boost::asio::io_context loop;
  boost::asio::io_context blocking;
  for (int i = 0; i < 10; ++i) give_back_soon(loop.get_executor(), blocking.get_executor());
  EXPECT_TRUE(TRIMS.load());
  loop.run(); // the 200 ms sleep
  EXPECT_FALSE(TRIMS.load());
  EXPECT_EQ(blocking.poll(), 1u);

  loop.restart();
  blocking.restart();
  give_back_soon(loop.get_executor(), blocking.get_executor());
  loop.run();
  EXPECT_EQ(blocking.poll(), 1u);
}

} // namespace
} // namespace terminal_host::sessions::parking
