// Browser sessions still waiting for their HELLO: which one a newcomer ends.
#include <gtest/gtest.h>

#include "apps/server/gateway/browser_transport/pending_sessions.h"

namespace gateway::test {
namespace pending_sessions {
namespace {

using browser_transport::PendingSessions;

struct Waiting {
  core::async::CancellationToken end;
  PendingSessions::Place place;
};

Waiting enter(PendingSessions &table, const char *peer) {
  core::async::CancellationToken end;
  auto place = table.enter(boost::asio::ip::make_address(peer), end);
  return {end, std::move(place)};
}

TEST(PendingSessions, ANewcomerEndsTheOldestOfItsOwnAddressThenOfTheBusiest) {
  PendingSessions table(4, 2);
  Waiting a1 = enter(table, "192.0.2.1");
  Waiting b1 = enter(table, "192.0.2.2");
  Waiting a2 = enter(table, "192.0.2.1");
  // Past its share, an address ends its own oldest, never another's.
  Waiting a3 = enter(table, "192.0.2.1");
  EXPECT_TRUE(a1.end.is_cancelled());
  EXPECT_FALSE(b1.end.is_cancelled());
  EXPECT_EQ(table.size(), 3u);
  // Full, the table ends the oldest of the address holding the most.
  Waiting c1 = enter(table, "192.0.2.3");
  Waiting d1 = enter(table, "192.0.2.4");
  EXPECT_TRUE(a2.end.is_cancelled());
  EXPECT_FALSE(a3.end.is_cancelled() || b1.end.is_cancelled() || c1.end.is_cancelled());
  EXPECT_EQ(table.size(), 4u);
  // Among equals, the one that came first; a place left is room for the next.
  b1.place.leave();
  Waiting e1 = enter(table, "192.0.2.5");
  EXPECT_FALSE(a3.end.is_cancelled() || c1.end.is_cancelled() || d1.end.is_cancelled());
  Waiting f1 = enter(table, "192.0.2.6");
  EXPECT_TRUE(a3.end.is_cancelled());
  EXPECT_FALSE(c1.end.is_cancelled());
  // One IPv6 network is one peer.
  PendingSessions v6(8, 1);
  Waiting near = enter(v6, "2001:db8:1:2::1");
  Waiting same = enter(v6, "2001:db8:1:2:ffff::9");
  EXPECT_TRUE(near.end.is_cancelled());
  Waiting other = enter(v6, "2001:db8:1:3::1");
  EXPECT_FALSE(same.end.is_cancelled());
  EXPECT_EQ(v6.size(), 2u);
}

} // namespace
} // namespace pending_sessions
} // namespace gateway::test
