// Browser sessions still waiting for their HELLO: which one a newcomer ends, and when it is
// refused instead, on a clock the test moves.
#include <gtest/gtest.h>

#include "apps/server/gateway/browser_transport/pending_sessions.h"
#include "apps/server/gateway/tests/support/peer_places_table.h"

namespace gateway::test {
namespace pending_sessions {
namespace {

using browser_transport::PendingSessions;
using std::chrono::milliseconds;

using Waiting = HeldPlace;

using Table = PlacesTable<PendingSessions>;

TEST(PendingSessions, ANewcomerEndsTheOldestOfItsOwnAddressThenOfTheBusiest) {
  Table t(4, 2);
  Waiting a1 = t.enter("192.0.2.1");
  Waiting b1 = t.enter("192.0.2.2");
  Waiting a2 = t.enter("192.0.2.1");
  // Past its share, an address ends its own oldest, never another's.
  Waiting a3 = t.enter("192.0.2.1");
  EXPECT_TRUE(a1.ended());
  EXPECT_FALSE(b1.ended());
  EXPECT_EQ(t.table.size(), 3u);
  // Full, the table ends the oldest of the address holding the most.
  Waiting c1 = t.enter("192.0.2.3");
  Waiting d1 = t.enter("192.0.2.4");
  EXPECT_TRUE(a2.ended());
  EXPECT_FALSE(a3.ended() || b1.ended() || c1.ended());
  EXPECT_EQ(t.table.size(), 4u);
  // Among equals, the one that came first; a place left is room for the next.
  b1.place.leave();
  Waiting e1 = t.enter("192.0.2.5");
  EXPECT_FALSE(a3.ended() || c1.ended() || d1.ended());
  Waiting f1 = t.enter("192.0.2.6");
  EXPECT_TRUE(a3.ended());
  EXPECT_FALSE(c1.ended());
  // One IPv6 network is one peer.
  Table v6(8, 1);
  Waiting near = v6.enter("2001:db8:1:2::1");
  Waiting same = v6.enter("2001:db8:1:2:ffff::9");
  EXPECT_TRUE(near.ended());
  Waiting other = v6.enter("2001:db8:1:3::1");
  EXPECT_FALSE(same.ended());
  EXPECT_EQ(v6.table.size(), 2u);
}

TEST(PendingSessions, APlaceWithinItsGraceIsNeverEndedForAnotherAddress) {
  Table t(3, 2, milliseconds(1000));
  Waiting browser = t.enter("192.0.2.1");
  t.now += milliseconds(400);
  Waiting b1 = t.enter("192.0.2.2");
  Waiting c1 = t.enter("192.0.2.3");
  // Full of places within their grace: newcomers of other addresses are refused, and nothing
  // is ended for them.
  EXPECT_TRUE(t.turned_away("192.0.2.4"));
  t.now += milliseconds(599);
  EXPECT_TRUE(t.turned_away("192.0.2.5"));
  EXPECT_FALSE(browser.ended() || b1.ended() || c1.ended());
  EXPECT_EQ(t.table.size(), 3u);
  // Once a grace is over, that place alone makes room, whichever address holds the most.
  t.now += milliseconds(1);
  Waiting d1 = t.enter("192.0.2.4");
  EXPECT_TRUE(browser.ended());
  EXPECT_FALSE(b1.ended() || c1.ended());
  EXPECT_TRUE(t.turned_away("192.0.2.5"));
  // An address past its own share still ends its own oldest, grace or not: it only displaces
  // itself.
  b1.place.leave();
  c1.place.leave();
  Waiting d2 = t.enter("192.0.2.4");
  Waiting d3 = t.enter("192.0.2.4");
  EXPECT_TRUE(d1.ended());
  EXPECT_FALSE(d2.ended());
  EXPECT_EQ(t.table.retry_after(), std::chrono::seconds(1));
}

} // namespace
} // namespace pending_sessions
} // namespace gateway::test
