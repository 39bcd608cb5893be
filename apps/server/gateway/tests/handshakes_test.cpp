// Browser connections in their handshake: which one a newcomer ends, and when it is left to ask
// again instead, on a clock the test moves.
#include <gtest/gtest.h>

#include "apps/server/gateway/browser_transport/handshakes.h"
#include "apps/server/gateway/tests/support/peer_places_table.h"

namespace gateway::test {
namespace handshakes {
namespace {

using browser_transport::Handshakes;
using std::chrono::milliseconds;

using Handshake = HeldPlace;

using Table = PlacesTable<Handshakes>;

// An address past its share waits, and ends none of its own handshakes, however old: several
// tabs behind one address take their turns.
TEST(Handshakes, AnAddressPastItsShareWaits) {
  Table t(8, 2);
  Handshake a1 = t.enter("192.0.2.1");
  Handshake b1 = t.enter("192.0.2.2");
  Handshake a2 = t.enter("192.0.2.1");
  t.now += milliseconds(5000);
  EXPECT_TRUE(t.turned_away("192.0.2.1"));
  EXPECT_FALSE(a1.ended() || a2.ended() || b1.ended());
  a1.place.leave();
  Handshake a3 = t.enter("192.0.2.1");
  EXPECT_EQ(t.table.size(), 3u);
  // One IPv6 network is one peer.
  Table v6(8, 1);
  Handshake near = v6.enter("2001:db8:1:2::1");
  EXPECT_TRUE(v6.turned_away("2001:db8:1:2:ffff::9"));
  Handshake other = v6.enter("2001:db8:1:3::1");
  EXPECT_FALSE(near.ended() || other.ended());
}

// A crowd of addresses fills the bound: a newcomer of an address holding fewer takes the oldest
// handshake of the address holding the most, however young; of an address holding as many as
// its own, only a handshake that has stalled.
TEST(Handshakes, WhenFullTheBusiestAddressGivesWayToOneHoldingFewer) {
  Table t(4, 4, milliseconds(1000));
  Handshake c1 = t.enter("198.51.100.1");
  Handshake c2 = t.enter("198.51.100.1");
  Handshake d1 = t.enter("198.51.100.2");
  Handshake d2 = t.enter("198.51.100.2");
  Handshake browser = t.enter("192.0.2.9");
  EXPECT_TRUE(c1.ended());
  EXPECT_FALSE(c2.ended() || d1.ended() || d2.ended());
  Handshake e1 = t.enter("198.51.100.3"); // the busiest now: 198.51.100.2 with two
  EXPECT_TRUE(d1.ended());
  EXPECT_FALSE(browser.ended() || c2.ended() || d2.ended());
  EXPECT_EQ(t.table.size(), 4u);

  // Every address holds one: one more of any of them waits, and nothing is ended for it.
  EXPECT_TRUE(t.turned_away("198.51.100.3"));
  EXPECT_TRUE(t.turned_away("192.0.2.9"));
  EXPECT_FALSE(browser.ended() || c2.ended() || d2.ended() || e1.ended());
  // A fresh address takes the oldest; the browser's, younger, stays.
  Handshake f1 = t.enter("198.51.100.4");
  EXPECT_TRUE(c2.ended());
  EXPECT_FALSE(browser.ended() || d2.ended() || e1.ended());

  // Once they have stalled, an address holding as many takes the oldest too; a handshake that
  // ended left room.
  t.now += milliseconds(999);
  EXPECT_TRUE(t.turned_away("198.51.100.3"));
  t.now += milliseconds(1);
  Handshake e2 = t.enter("198.51.100.3");
  EXPECT_TRUE(d2.ended());
  EXPECT_FALSE(browser.ended() || e1.ended() || f1.ended());
  f1.place.leave();
  Handshake g1 = t.enter("198.51.100.5");
  EXPECT_FALSE(browser.ended() || e1.ended() || e2.ended());
  EXPECT_EQ(t.table.size(), 4u);
}

// An address the host vouches for goes before strangers: its newcomer takes the oldest handshake
// of the busiest stranger, however young and however few that address holds, and no stranger
// takes the place of its handshake, stalled or not.
TEST(Handshakes, AnAddressVouchedForGoesBeforeStrangers) {
  Table t(3, 2, milliseconds(1000));
  Handshake a1 = t.enter("198.51.100.1");
  Handshake b1 = t.enter("198.51.100.2");
  Handshake b2 = t.enter("198.51.100.2");
  // A tab of a browser whose first session was accepted (over this endpoint or the listener).
  const auto voucher = t.vouched->vouch(boost::asio::ip::make_address("192.0.2.9"));
  Handshake tab = t.enter("192.0.2.9");
  EXPECT_TRUE(b1.ended());
  Handshake another = t.enter("192.0.2.9");
  EXPECT_TRUE(a1.ended());
  EXPECT_FALSE(b2.ended());
  // Its own share still holds: a third waits, as for anyone.
  EXPECT_TRUE(t.turned_away("192.0.2.9"));
  // Strangers, fresh or not, never take its handshakes, even once they have stalled.
  t.now += milliseconds(5000);
  Handshake c1 = t.enter("198.51.100.3");
  EXPECT_TRUE(b2.ended());
  EXPECT_TRUE(t.turned_away("198.51.100.3"));
  EXPECT_FALSE(tab.ended() || another.ended() || c1.ended());
}

} // namespace
} // namespace handshakes
} // namespace gateway::test
