// The write-behind queue over a stream whose room the test hands out: partial writes resume where
// they stopped, a drain fails only after the stall limit without progress (counted from the
// queue's last progress), and a peer that reads slowly but steadily is never dropped.

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <functional>
#include <string>

#include "apps/server/terminal_host/shared_server/unsent.h"
#include <vector>

namespace terminal_host::test {
namespace {

namespace asio = boost::asio;
using shared_server::Chunk;
using shared_server::Unsent;
using namespace std::chrono_literals;

constexpr auto kStall = 300ms;

// A stream that takes only the bytes the test gives it room for.
class Pipe final : public shared_server::Takes {
public:
  asio::awaitable<core::Result<std::size_t>> take(std::span<const std::uint8_t> bytes) override {
    ++attempts;
    const std::size_t n = std::min(room, bytes.size());
    received.append(reinterpret_cast<const char *>(bytes.data()), n);
    room -= n;
    co_return n;
  }
  void when_ready(std::function<void()> wake) override {
    if (room > 0) return wake();
    waiting.push_back(std::move(wake));
  }
  void give(std::size_t n) {
    room += n;
    for (auto &wake : std::exchange(waiting, {}))
      wake();
  }

  std::size_t room = 0;
  std::string received;
  int attempts = 0;
  std::vector<std::function<void()>> waiting;
};

Chunk chunk(std::string text) {
  auto owner = std::make_shared<const std::string>(std::move(text));
  return Chunk{owner, {reinterpret_cast<const std::uint8_t *>(owner->data()), owner->size()}};
}

void run(std::function<asio::awaitable<void>()> body) {
  asio::io_context context;
  std::exception_ptr failure;
  asio::co_spawn(context, std::move(body), [&](std::exception_ptr e) { failure = e; });
  context.run();
  if (failure) std::rethrow_exception(failure);
}

asio::awaitable<void> sleep(std::chrono::milliseconds d) {
  asio::steady_timer timer(co_await asio::this_coro::executor, d);
  co_await timer.async_wait(asio::use_awaitable);
}

TEST(Unsent, AStreamWithRoomTakesTheWholeFrameAndLeavesTheQueueIdle) {
  run([]() -> asio::awaitable<void> {
    Pipe pipe;
    pipe.room = 1000;
    Unsent unsent("slow snapshot consumer", kStall);
    Chunk frame = chunk(std::string(100, 'x'));
    EXPECT_TRUE((co_await unsent.write(pipe, std::move(frame))).ok());
    EXPECT_EQ(pipe.received, std::string(100, 'x'));
    EXPECT_EQ(unsent.queued_bytes(), 0u);
    EXPECT_FALSE(unsent.pending());
    // Nothing queued: a drain returns without asking the stream.
    const int attempts = pipe.attempts;
    EXPECT_TRUE((co_await unsent.drain(pipe)).ok());
    EXPECT_EQ(pipe.attempts, attempts);
  });
}

TEST(Unsent, APartlyTakenFrameResumesWhereItStopped) {
  run([]() -> asio::awaitable<void> {
    Pipe pipe;
    pipe.room = 10;
    Unsent unsent("slow snapshot consumer", kStall);
    std::string first(100, 'a');
    for (std::size_t i = 0; i < first.size(); ++i)
      first[i] = char('a' + i % 26);
    Chunk one = chunk(first);
    Chunk two = chunk("second");
    EXPECT_TRUE((co_await unsent.write(pipe, std::move(one))).ok());
    EXPECT_TRUE((co_await unsent.write(pipe, std::move(two))).ok());
    EXPECT_EQ(pipe.received, first.substr(0, 10));
    EXPECT_EQ(unsent.queued_bytes(), 90u + 6u);
    EXPECT_TRUE(unsent.pending());
    EXPECT_FALSE(unsent.heavy());

    pipe.give(50);
    EXPECT_TRUE((co_await unsent.poll_write(pipe)).ok());
    EXPECT_EQ(unsent.queued_bytes(), 40u + 6u);
    pipe.give(1000);
    EXPECT_TRUE((co_await unsent.drain(pipe)).ok());
    EXPECT_EQ(pipe.received, first + "second");
    EXPECT_FALSE(unsent.pending());
  });
}

TEST(Unsent, APeerThatTakesNothingFailsTheDrainWithTheQueuesMessage) {
  run([]() -> asio::awaitable<void> {
    Pipe pipe;
    Unsent unsent("slow snapshot consumer", kStall);
    Chunk frame = chunk("frame");
    EXPECT_TRUE((co_await unsent.write(pipe, std::move(frame))).ok());
    // The clock runs from the frame's queueing, not from the drain's start.
    co_await sleep(kStall - 100ms);
    const auto started = std::chrono::steady_clock::now();
    auto drained = co_await unsent.drain(pipe);
    const auto waited = std::chrono::steady_clock::now() - started;
    EXPECT_FALSE(drained.ok());
    if (!drained.ok()) {
      EXPECT_EQ(drained.error().message(), "slow snapshot consumer");
    }
    EXPECT_LT(waited, kStall - 50ms);
    // Appending to a busy queue does not restart the clock.
    Chunk more = chunk("more");
    EXPECT_TRUE((co_await unsent.write(pipe, std::move(more))).ok());
    EXPECT_FALSE((co_await unsent.drain(pipe)).ok());
  });
}

TEST(Unsent, APeerThatReadsSlowlyButSteadilyIsNeverDropped) {
  run([]() -> asio::awaitable<void> {
    Pipe pipe;
    Unsent unsent("slow snapshot consumer", kStall);
    Chunk frame = chunk("abcdef");
    EXPECT_TRUE((co_await unsent.write(pipe, std::move(frame))).ok());
    // One byte per two thirds of the stall limit: five limits in all, never one without progress.
    auto reader = [](Pipe &pipe) -> asio::awaitable<void> {
      for (int i = 0; i < 6; ++i) {
        co_await sleep(kStall * 2 / 3);
        pipe.give(1);
      }
    };
    const auto executor = co_await asio::this_coro::executor;
    asio::co_spawn(executor, reader(pipe), asio::detached);
    EXPECT_TRUE((co_await unsent.drain(pipe)).ok());
    EXPECT_EQ(pipe.received, "abcdef");
  });
}

} // namespace
} // namespace terminal_host::test
