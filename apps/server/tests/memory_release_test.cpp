// Giving memory back: heap trims are coalesced host-wide, one pending at a time.

#include <chrono>

#include <boost/asio/io_context.hpp>

#include <gtest/gtest.h>

#include "apps/server/terminal_host/sessions/memory_release.h"

namespace terminal_host::sessions::parking {
namespace {

using namespace std::chrono_literals;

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
