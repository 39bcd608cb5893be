#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "core/async/broadcast.h"
#include "core/async/cancellation.h"
#include "core/async/notified_for.h"
#include "core/async/notify.h"
#include "core/async/oneshot.h"
#include "core/async/queue.h"
#include "core/async/recv_unless.h"
#include "core/async/semaphore.h"
#include "core/async/until_cancelled.h"
#include "core/async/watch.h"

namespace core::async {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using namespace asio::experimental::awaitable_operators;

// Runs a coroutine to completion on a small pool and returns its result.
template <class T, class Context> T run(Context &context, asio::awaitable<T> task) {
  return asio::co_spawn(context, std::move(task), asio::use_future).get();
}

TEST(Watch, ReceiverSeesOnlyTheNewestOfManyQuickUpdates) {
  auto [tx, rx] = make_watch<int>(0);
  for (int i = 1; i <= 1000; ++i) tx.send(i);
  asio::thread_pool pool(2);
  auto seen = run(pool, [](WatchReceiver<int> rx) -> asio::awaitable<std::vector<int>> {
    std::vector<int> seen;
    if (co_await rx.changed()) seen.push_back(rx.get());
    co_return seen;
  }(rx));
  EXPECT_EQ(seen, std::vector<int>{1000});
  EXPECT_TRUE(rx.has_changed()); // each copy of a receiver keeps its own view
}

TEST(Watch, WakesAcrossThreadsAndEndsWhenSendersAreGone) {
  auto [tx, rx] = make_watch<int>(0);
  asio::thread_pool pool(2);
  auto result = asio::co_spawn(
      pool,
      [](WatchReceiver<int> rx) -> asio::awaitable<int> {
        int last = -1;
        while (co_await rx.changed()) last = rx.get();
        co_return last;
      }(rx),
      asio::use_future);
  std::thread producer([tx = std::move(tx)] {
    for (int i = 1; i <= 50; ++i) {
      tx.send(i);
      std::this_thread::sleep_for(100us);
    }
  });
  producer.join();
  EXPECT_EQ(result.get(), 50);
  EXPECT_TRUE(rx.is_closed());
}

TEST(Watch, BlockingWaitAndConditionalSend) {
  auto channel = make_watch<int>(5);
  auto& tx = channel.first;
  auto& rx = channel.second;
  EXPECT_FALSE(tx.send_if_modified([](int& v) { return false; }));
  EXPECT_FALSE(rx.wait_changed_for(1ms));
  std::thread t([&] { tx.send_if_modified([](int& v) { return (v = 6), true; }); });
  EXPECT_TRUE(rx.wait_changed());
  EXPECT_EQ(rx.get(), 6);
  t.join();
}

TEST(Broadcast, LaggingReceiverIsToldHowManyItMissed) {
  Broadcast<int> tx(4);
  auto fast = tx.subscribe();
  auto slow = tx.subscribe();
  for (int i = 0; i < 10; ++i) {
    tx.send(i);
    auto r = fast.try_recv();
    ASSERT_TRUE(r && r->kind == BroadcastResult<int>::Kind::Value);
    EXPECT_EQ(*r->value, i);
  }
  auto r = slow.try_recv();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->kind, BroadcastResult<int>::Kind::Lagged);
  EXPECT_EQ(r->missed, 6u);
  for (int expect = 6; expect < 10; ++expect) EXPECT_EQ(*slow.try_recv()->value, expect);
  EXPECT_FALSE(slow.try_recv());
  tx.close();
  EXPECT_EQ(slow.blocking_recv().kind, BroadcastResult<int>::Kind::Closed);
}

TEST(Broadcast, CoroutineReceiverGetsValuesThenClosed) {
  asio::thread_pool pool(2);
  Broadcast<std::string> tx(16);
  auto rx = tx.subscribe();
  auto done = asio::co_spawn(
      pool,
      [](BroadcastReceiver<std::string> rx) -> asio::awaitable<std::string> {
        std::string all;
        for (;;) {
          auto r = co_await rx.recv();
          if (r.kind != BroadcastResult<std::string>::Kind::Value) break;
          all += *r.value;
        }
        co_return all;
      }(rx),
      asio::use_future);
  tx.send("a");
  tx.send("b");
  tx.close();
  EXPECT_EQ(done.get(), "ab");
}

TEST(Queue, BoundedQueueAppliesBackPressure) {
  auto [tx, rx] = make_bounded<int>(2);
  EXPECT_EQ(tx.try_send(1), SendStatus::Sent);
  EXPECT_EQ(tx.try_send(2), SendStatus::Sent);
  int three = 3;
  EXPECT_EQ(tx.try_send(three), SendStatus::Full);
  EXPECT_EQ(three, 3); // a refused value stays with the caller

  std::atomic<bool> sent{false};
  std::thread producer([&, tx = tx] {
    tx.blocking_send(3);
    sent = true;
  });
  std::this_thread::sleep_for(20ms);
  EXPECT_FALSE(sent.load()); // still waiting for room
  EXPECT_EQ(rx.blocking_recv(), 1);
  producer.join();
  EXPECT_TRUE(sent.load());
  EXPECT_EQ(rx.try_recv(), 2);
  EXPECT_EQ(rx.try_recv(), 3);
}

TEST(Queue, AsyncSendWaitsForRoomAndRecvEndsWhenSendersAreGone) {
  asio::thread_pool pool(3);
  auto [tx, rx] = make_bounded<int>(1);
  auto producer = asio::co_spawn(
      pool,
      [](QueueSender<int> tx) -> asio::awaitable<int> {
        int sent = 0;
        for (int i = 0; i < 200; ++i) sent += co_await tx.send(i) ? 1 : 0;
        co_return sent;
      }(std::move(tx)),
      asio::use_future);
  auto consumer = asio::co_spawn(
      pool,
      [](QueueReceiver<int> rx) -> asio::awaitable<long> {
        long sum = 0;
        while (auto v = co_await rx.recv()) sum += *v;
        co_return sum;
      }(rx),
      asio::use_future);
  EXPECT_EQ(producer.get(), 200);
  EXPECT_EQ(consumer.get(), 199L * 200 / 2);
}

TEST(Queue, ClosedByReceiverRefusesSends) {
  auto [tx, rx] = make_unbounded<int>();
  EXPECT_EQ(tx.try_send(1), SendStatus::Sent);
  rx.close();
  EXPECT_EQ(tx.try_send(2), SendStatus::Closed);
  EXPECT_FALSE(tx.blocking_send(3));
  EXPECT_EQ(rx.try_recv(), 1); // what was queued is still there
}

TEST(Queue, RecvRacedAgainstTimerIsCancelledCleanly) {
  asio::io_context io;
  auto [tx, rx] = make_bounded<int>(4);
  bool timed_out = false;
  asio::co_spawn(
      io,
      [](QueueReceiver<int> rx, bool* timed_out) -> asio::awaitable<void> {
        asio::steady_timer timer(co_await asio::this_coro::executor, 10ms);
        auto r = co_await (rx.recv() || timer.async_wait(asio::use_awaitable));
        *timed_out = r.index() == 1;
      }(rx, &timed_out),
      asio::detached);
  io.run();
  EXPECT_TRUE(timed_out);
  // The cancelled wait left nothing behind: a later send and receive work.
  EXPECT_EQ(tx.try_send(7), SendStatus::Sent);
  EXPECT_EQ(rx.try_recv(), 7);
}

// Items sent from one thread, stops cancelled from another at any moment, the receiver on a
// strand of its own: every item is received once, in order, however many stops land on one.
TEST(RecvUnless, AStopThatLandsOnAnItemNeverDropsIt) {
  constexpr int kItems = 20000;
  asio::thread_pool pool(2);
  const auto strand = asio::make_strand(pool);
  auto [tx, rx] = make_bounded<int>(8);
  std::atomic<bool> over{false};
  std::atomic<int> stops_seen{0};
  // The current stop, replaced by the receiver after each stop it saw.
  std::mutex stop_mutex;
  CancellationToken current;
  auto receiver = asio::co_spawn(
      strand,
      [](QueueReceiver<int> rx, std::mutex &stop_mutex, CancellationToken &current,
         std::atomic<int> &stops_seen) -> asio::awaitable<std::vector<int>> {
        std::vector<int> got;
        for (;;) {
          CancellationToken stop;
          {
            std::lock_guard lock(stop_mutex);
            stop = current;
          }
          auto next = co_await recv_unless(rx, stop);
          if (next.index() == 1) {
            ++stops_seen;
            std::lock_guard lock(stop_mutex);
            if (current.is_cancelled()) current = CancellationToken();
            continue;
          }
          if (!std::get<0>(next)) break;
          got.push_back(*std::get<0>(next));
        }
        co_return got;
      }(rx, stop_mutex, current, stops_seen),
      asio::use_future);
  std::thread stopper([&] {
    while (!over.load()) {
      {
        std::lock_guard lock(stop_mutex);
        current.cancel();
      }
      std::this_thread::yield();
    }
  });
  for (int i = 0; i < kItems; ++i)
    ASSERT_TRUE(tx.blocking_send(i));
  { auto gone = std::move(tx); }
  const std::vector<int> got = receiver.get();
  over = true;
  stopper.join();
  ASSERT_EQ(got.size(), std::size_t(kItems));
  for (int i = 0; i < kItems; ++i)
    ASSERT_EQ(got[i], i);
  EXPECT_GT(stops_seen.load(), 0);
}

// A one-shot's answer that comes just as its deadline passes: taken and handed back, or left for
// a later receive, never lost in between.
TEST(RecvUnless, AnAnswerAtItsDeadlineIsTakenOrLeftNeverLost) {
  asio::io_context io;
  auto loop = asio::make_work_guard(io);
  std::thread running([&io] { io.run(); });
  int answered = 0, left = 0;
  for (int round = 0; round < 300; ++round) {
    auto [reply, answer] = make_oneshot<int>();
    std::thread late([reply = std::move(reply), round]() mutable {
      std::this_thread::sleep_for(std::chrono::microseconds(round % 7 * 100));
      reply.send(round);
    });
    auto waited =
        run(io, [](OneshotReceiver<int> &answer, int round) -> asio::awaitable<std::optional<int>> {
          asio::steady_timer timer(co_await asio::this_coro::executor,
                                   std::chrono::microseconds(round % 5 * 150));
          const auto deadline = [&] { return timer.async_wait(asio::use_awaitable); };
          auto got = co_await recv_unless(answer, deadline);
          if (got.index() == 1) co_return std::nullopt;
          co_return std::get<0>(got);
        }(answer, round));
    late.join();
    if (waited) {
      EXPECT_EQ(*waited, round);
      ++answered;
    } else {
      EXPECT_EQ(answer.try_recv(), round) << "round " << round;
      ++left;
    }
  }
  loop.reset();
  running.join();
  EXPECT_EQ(answered + left, 300);
}

// What is there is taken first; an empty receiver that is stopped takes nothing; an ended one
// says so.
TEST(RecvUnless, TakesWhatIsThereFirstAndNothingOnceStopped) {
  asio::io_context io;
  auto [tx, rx] = make_unbounded<int>();
  CancellationToken stopped;
  stopped.cancel();
  ASSERT_EQ(tx.try_send(1), SendStatus::Sent);
  auto first = asio::co_spawn(io, recv_unless(rx, stopped), asio::use_future);
  io.run();
  auto got = first.get();
  ASSERT_EQ(got.index(), 0u);
  EXPECT_EQ(std::get<0>(got), 1);

  io.restart();
  auto second = asio::co_spawn(io, recv_unless(rx, stopped), asio::use_future);
  io.run();
  EXPECT_EQ(second.get().index(), 1u);
  ASSERT_EQ(tx.try_send(2), SendStatus::Sent);
  EXPECT_EQ(rx.try_recv(), 2);

  { auto gone = std::move(tx); }
  io.restart();
  auto ended = asio::co_spawn(io, recv_unless(rx, CancellationToken()), asio::use_future);
  io.run();
  got = ended.get();
  ASSERT_EQ(got.index(), 0u);
  EXPECT_EQ(std::get<0>(got), std::nullopt);
}

TEST(Notify, CancellingOneOfManyWaitersLeavesTheOthersWaiting) {
  asio::io_context io;
  Notify notify;
  int woken = 0;
  int cancelled = 0;
  auto wait = [](Notify* n, int* woken, int* cancelled,
                 std::chrono::milliseconds limit) -> asio::awaitable<void> {
    asio::steady_timer timer(co_await asio::this_coro::executor, limit);
    auto r = co_await (n->notified() || timer.async_wait(asio::use_awaitable));
    ++*(r.index() == 0 ? woken : cancelled);
    // The one that gave up wakes the rest, so the wake always comes after its cancellation,
    // however late the loop gets to run.
    if (r.index() == 1) n->notify_waiters();
  };
  // The middle waiter gives up first, while others wait before and after it.
  asio::co_spawn(io, wait(&notify, &woken, &cancelled, 1h), asio::detached);
  asio::co_spawn(io, wait(&notify, &woken, &cancelled, 5ms), asio::detached);
  asio::co_spawn(io, wait(&notify, &woken, &cancelled, 1h), asio::detached);
  io.run();
  EXPECT_EQ(cancelled, 1);
  EXPECT_EQ(woken, 2);
}

TEST(Oneshot, DeliversOnceOrReportsTheSenderGone) {
  asio::thread_pool pool(2);
  {
    auto [tx, rx] = make_oneshot<std::string>();
    std::thread t([tx = std::move(tx)]() mutable { EXPECT_TRUE(tx.send("reply")); });
    EXPECT_EQ(run(pool, [](OneshotReceiver<std::string> rx)
                            -> asio::awaitable<std::optional<std::string>> {
                co_return co_await rx.recv();
              }(std::move(rx))),
              "reply");
    t.join();
  }
  {
    auto [tx, rx] = make_oneshot<int>();
    { auto dropped = std::move(tx); }
    EXPECT_EQ(rx.blocking_recv(), std::nullopt);
  }
  {
    auto [tx, rx] = make_oneshot<int>();
    { auto dropped = std::move(rx); }
    EXPECT_TRUE(tx.is_closed());
    EXPECT_FALSE(tx.send(1));
  }
}

TEST(Notify, PermitIsKeptForALaterWaiter) {
  Notify n;
  n.notify_one();
  n.wait(); // returns at once thanks to the stored permit
  EXPECT_FALSE(n.wait_for(1ms));
  n.notify_waiters(); // nobody waiting: nothing kept
  EXPECT_FALSE(n.wait_for(1ms));

  asio::thread_pool pool(2);
  auto woken = asio::co_spawn(pool, n.notified(), asio::use_future);
  // notify_waiters() only wakes a wait that has begun: repeat until the coroutine is waiting.
  for (int i = 0; i < 5000 && woken.wait_for(1ms) != std::future_status::ready; ++i) {
    n.notify_waiters();
  }
  EXPECT_TRUE(woken.get());
}

TEST(Semaphore, WaitersGetPermitsInTheOrderTheyQueued) {
  asio::io_context io;
  Semaphore permits(1);
  auto held = permits.try_acquire();
  ASSERT_TRUE(held);
  std::vector<int> order;
  auto waiter = [](Semaphore* s, std::vector<int>* order, int n) -> asio::awaitable<void> {
    auto permit = co_await s->acquire();
    if (permit) order->push_back(n);
  };
  for (int n = 0; n < 3; ++n) asio::co_spawn(io, waiter(&permits, &order, n), asio::detached);
  io.poll(); // all three are in line
  // A newcomer may not jump the line while others wait, even with a permit free.
  held.reset();
  EXPECT_FALSE(permits.try_acquire());
  io.run();
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2}));
  EXPECT_EQ(permits.available(), 1u);
}

TEST(Semaphore, CancelledWaiterLeavesItsPlaceAndThePermitGoesOn) {
  asio::io_context io;
  Semaphore permits(1);
  auto held = permits.try_acquire();
  bool first_gave_up = false, second_got = false;
  asio::co_spawn(
      io,
      [](Semaphore* s, bool* gave_up) -> asio::awaitable<void> {
        asio::steady_timer timer(co_await asio::this_coro::executor, 5ms);
        auto r = co_await (s->acquire() || timer.async_wait(asio::use_awaitable));
        *gave_up = r.index() == 1;
      }(&permits, &first_gave_up),
      asio::detached);
  asio::co_spawn(
      io,
      [](Semaphore* s, bool* got) -> asio::awaitable<void> {
        *got = (co_await s->acquire()).has_value();
      }(&permits, &second_got),
      asio::detached);
  asio::steady_timer later(io, 50ms);
  later.async_wait([&](boost::system::error_code) { held.reset(); });
  io.run();
  EXPECT_TRUE(first_gave_up);
  EXPECT_TRUE(second_got);
  EXPECT_EQ(permits.available(), 1u);
}

// A waiter woken to look again (its wait already over) whose coroutine is cancelled just then
// throws at its next wait, as every wait of a cancelled coroutine does: its place in the line is
// left all the same, so the permit goes on to those after it rather than to a ticket nobody holds.
TEST(Semaphore, AWaiterWhoseWaitThrowsLeavesItsPlace) {
  asio::io_context io;
  const auto settle = [&io] {
    io.restart();
    io.poll();
  };
  Semaphore permits(1);
  auto held = permits.try_acquire();
  // The second waiter's coroutine is cancelled by the first as soon as it takes the permit:
  // the second's wake is then under way.
  asio::cancellation_signal cancel;
  std::optional<Semaphore::Permit> first;
  asio::co_spawn(
      io,
      [](Semaphore* s, std::optional<Semaphore::Permit>* got,
         asio::cancellation_signal* cancel) -> asio::awaitable<void> {
        *got = co_await s->acquire();
        cancel->emit(asio::cancellation_type::terminal);
      }(&permits, &first, &cancel),
      asio::detached);
  bool threw = false;
  asio::co_spawn(
      io,
      [](Semaphore* s, bool* threw) -> asio::awaitable<void> {
        try {
          co_await s->acquire();
        } catch (const boost::system::system_error&) {
          *threw = true;
        }
      }(&permits, &threw),
      asio::bind_cancellation_slot(cancel.slot(), asio::detached));
  settle(); // both in line
  held.reset(); // both are woken to look again
  settle();
  ASSERT_TRUE(first);
  ASSERT_TRUE(threw);
  bool next_got = false;
  asio::co_spawn(
      io,
      [](Semaphore* s, bool* got) -> asio::awaitable<void> {
        *got = (co_await s->acquire()).has_value();
      }(&permits, &next_got),
      asio::detached);
  settle();
  first.reset();
  settle();
  EXPECT_TRUE(next_got) << "the place the throwing waiter left held the permit back";
  EXPECT_EQ(permits.available(), 1u);
}

TEST(Mutex, HoldersNeverOverlapAcrossThreads) {
  Mutex mutex;
  int inside = 0, most = 0, total = 0;
  asio::thread_pool pool(4);
  std::vector<std::future<void>> done;
  for (int i = 0; i < 8; ++i) {
    done.push_back(asio::co_spawn(
        pool,
        [](Mutex* m, int* inside, int* most, int* total) -> asio::awaitable<void> {
          for (int k = 0; k < 50; ++k) {
            auto guard = co_await m->lock();
            *most = std::max(*most, ++*inside);
            ++*total;
            co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
            --*inside;
          }
        }(&mutex, &inside, &most, &total),
        asio::use_future));
  }
  for (auto& d : done) d.get();
  EXPECT_EQ(most, 1);
  EXPECT_EQ(total, 400);
}

TEST(Notify, TimedWaitSeesAPermitOrTheTimeLimit) {
  asio::io_context io;
  Notify n;
  std::vector<bool> results;
  asio::co_spawn(
      io,
      [](Notify* n, std::vector<bool>* results) -> asio::awaitable<void> {
        results->push_back(co_await notified_for(*n, 1ms)); // nothing raised: times out
        n->notify_one();
        results->push_back(co_await notified_for(*n, 1h)); // the stored permit, at once
        results->push_back(co_await notified_for(*n, 1ms)); // it was taken
      }(&n, &results),
      asio::detached);
  io.run();
  EXPECT_EQ(results, (std::vector<bool>{false, true, false}));
  // Raised from another thread while a timed wait runs: taken by that wait, not left behind.
  asio::thread_pool pool(1);
  auto woken = asio::co_spawn(pool, notified_for(n, 1h), asio::use_future);
  std::thread raiser([&] { n.notify_one(); });
  EXPECT_TRUE(woken.get());
  raiser.join();
  EXPECT_FALSE(n.wait_for(1ms));
}

TEST(Cancellation, ChildrenFollowTheirParentAndWaitersWake) {
  CancellationToken parent;
  auto child = parent.child();
  auto grandchild = child.child();
  asio::thread_pool pool(2);
  auto waited = asio::co_spawn(pool, grandchild.cancelled(), asio::use_future);
  EXPECT_FALSE(grandchild.wait_for(1ms));
  parent.cancel();
  waited.get();
  EXPECT_TRUE(child.is_cancelled());
  EXPECT_TRUE(grandchild.is_cancelled());
  EXPECT_TRUE(parent.child().is_cancelled());

  CancellationToken other;
  auto alone = other.child();
  alone.cancel();
  EXPECT_FALSE(other.is_cancelled());
}

TEST(UntilCancelled, EndsOnlyWhenCancelledAndLeavesNothingPending) {
  asio::io_context io;
  // As the idle branch of a race: the other branch wins, and the race ends with it.
  bool timer_won = false;
  asio::co_spawn(
      io,
      [](bool* timer_won) -> asio::awaitable<void> {
        asio::steady_timer timer(co_await asio::this_coro::executor, 1ms);
        auto r = co_await (until_cancelled() || timer.async_wait(asio::use_awaitable));
        *timer_won = r.index() == 1;
      }(&timer_won),
      asio::detached);
  io.run(); // returns only once nothing is left waiting
  EXPECT_TRUE(timer_won);

  // Alone: still waiting after everything else has run, done once its task is cancelled.
  io.restart();
  asio::cancellation_signal cancel;
  bool ended = false;
  asio::co_spawn(
      io,
      [](bool* ended) -> asio::awaitable<void> {
        co_await until_cancelled();
        *ended = true;
      }(&ended),
      asio::bind_cancellation_slot(cancel.slot(), asio::detached));
  io.poll();
  EXPECT_FALSE(ended);
  cancel.emit(asio::cancellation_type::terminal);
  io.run();
  EXPECT_TRUE(ended);
}

} // namespace
} // namespace core::async
