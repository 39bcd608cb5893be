// The shares of a listener's connections: which addresses count as one peer, and which
// connection gives up its place when a newcomer finds the listener or its peer's share full.
#include <gtest/gtest.h>

#include <boost/asio/ip/address.hpp>

#include <algorithm>
#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "apps/server/gateway/http/occupancy.h"
#include "apps/server/gateway/http/peer.h"
#include "apps/server/gateway/http/vouched_peers.h"
#include "core/async/cancellation.h"

namespace gateway::test {
namespace connection_shares {
namespace {

namespace asio = boost::asio;
using http::Occupancy;

asio::ip::address at(const char *text) { return asio::ip::make_address(text); }

TEST(ConnectionShares, AnIpv6PeerIsItsSlash64AndAnIpv4PeerItsAddress) {
  const struct Case {
    const char *address;
    const char *key;
  } cases[] = {
      {"192.0.2.7", "192.0.2.7"},
      {"127.0.0.2", "127.0.0.2"},
      // An IPv4 peer of a dual-stack listener is that IPv4 peer.
      {"::ffff:192.0.2.7", "192.0.2.7"},
      {"2001:db8:1:2:3:4:5:6", "2001:db8:1:2::"},
      {"2001:db8:1:2:ffff:ffff:ffff:ffff", "2001:db8:1:2::"},
      {"2001:db8:1:3::1", "2001:db8:1:3::"},
      {"::1", "::"},
      {"fe80::1", "fe80::"},
  };
  for (const Case &c : cases) {
    EXPECT_EQ(http::peer_key(at(c.address)).to_string(), c.key) << c.address;
  }
}

// Which of the held connections were closed to make room, by index.
std::vector<std::size_t> closed_of(const std::vector<std::optional<Occupancy::Slot>> &slots) {
  std::vector<std::size_t> closed;
  for (std::size_t i = 0; i < slots.size(); ++i) {
    if (slots[i] && slots[i]->closed().is_cancelled()) closed.push_back(i);
  }
  return closed;
}

TEST(ConnectionShares, AFullListenerClosesTheConnectionThatWaitedLongestNeverABusyOne) {
  // Three places in all, two per peer.
  const auto occupancy = std::make_shared<Occupancy>(3, 2);
  std::vector<std::optional<Occupancy::Slot>> slots;
  slots.push_back(occupancy->enter(at("192.0.2.1")));
  slots.push_back(occupancy->enter(at("192.0.2.2")));
  slots.push_back(occupancy->enter(at("2001:db8:1:2::1")));
  for (const auto &slot : slots) ASSERT_TRUE(slot);
  slots[0]->busy();

  // The longest waiting (1) makes room, not the older one that is busy (0).
  slots.push_back(occupancy->enter(at("192.0.2.3")));
  ASSERT_TRUE(slots[3]);
  EXPECT_EQ(closed_of(slots), std::vector<std::size_t>{1});

  // A connection that waits again (for its next request) goes to the back of the line.
  slots[2]->busy();
  slots[2]->waiting(Occupancy::Wait::ask);
  slots.push_back(occupancy->enter(at("192.0.2.4")));
  ASSERT_TRUE(slots[4]);
  EXPECT_EQ(closed_of(slots), (std::vector<std::size_t>{1, 3}));

  // Every place busy: the newcomer is refused and nobody is closed.
  slots[2]->busy();
  slots[4]->busy();
  EXPECT_FALSE(occupancy->enter(at("192.0.2.9")));
  EXPECT_EQ(closed_of(slots), (std::vector<std::size_t>{1, 3}));
  EXPECT_EQ(occupancy->held(), 3u);

  // The places taken were given back already; their connections' ends give back nothing more.
  slots[1].reset();
  slots[3].reset();
  EXPECT_EQ(occupancy->held(), 3u);
  // A busy connection that ends frees its place.
  slots[0].reset();
  EXPECT_TRUE(occupancy->enter(at("192.0.2.9")));
  slots.clear();
  EXPECT_EQ(occupancy->held(), 0u);
}

TEST(ConnectionShares, APeerPastItsShareClosesItsOwnWaitingConnectionNotAnothers) {
  const auto occupancy = std::make_shared<Occupancy>(10, 2);
  std::vector<std::optional<Occupancy::Slot>> slots;
  slots.push_back(occupancy->enter(at("192.0.2.1")));
  // Two addresses of one /64: one peer, whose share is now full.
  slots.push_back(occupancy->enter(at("2001:db8:1:2::1")));
  slots.push_back(occupancy->enter(at("2001:db8:1:2::2")));
  for (const auto &slot : slots) ASSERT_TRUE(slot);

  // Its own longest waiting (1) makes room, though another peer's (0) has waited longer.
  slots.push_back(occupancy->enter(at("2001:db8:1:2::3")));
  ASSERT_TRUE(slots[3]);
  EXPECT_EQ(closed_of(slots), std::vector<std::size_t>{1});

  // With its own connections busy it is refused; the other peer's waiting one stays.
  slots[2]->busy();
  slots[3]->busy();
  EXPECT_FALSE(occupancy->enter(at("2001:db8:1:2::4")));
  EXPECT_EQ(closed_of(slots), std::vector<std::size_t>{1});
  // Another /64 has a share of its own.
  EXPECT_TRUE(occupancy->enter(at("2001:db8:1:3::1")));
}

// A crowd of addresses that fills the listener and reopens what it loses: its newcomers close
// the crowd's own connections, never the only one of an address holding fewer that waits a round
// trip (for its handshake, request or HELLO); a connection that has stalled goes to anyone.
TEST(ConnectionShares, PastTheListenersShareACrowdClosesItsOwnBeforeAPeersOnlyConnection) {
  using std::chrono::milliseconds;
  Occupancy::Clock::time_point now = Occupancy::Clock::now();
  const auto occupancy = std::make_shared<Occupancy>(4, 4, [&] { return now; });
  std::vector<std::optional<Occupancy::Slot>> slots;
  // The browser came first, so its connection stands first in line.
  for (const char *peer : {"127.0.0.1", "127.0.1.1", "127.0.1.1", "127.0.1.2"}) {
    slots.push_back(occupancy->enter(at(peer)));
    ASSERT_TRUE(slots.back()) << peer;
  }
  now += milliseconds(300);
  // Each newcomer takes a place of the address holding the most.
  for (const char *peer : {"127.0.1.2", "127.0.1.1", "127.0.1.3"}) {
    slots.push_back(occupancy->enter(at(peer)));
    ASSERT_TRUE(slots.back()) << peer;
  }
  EXPECT_EQ(closed_of(slots), (std::vector<std::size_t>{1, 2, 3}));
  // Every address holds one now: a newcomer of the crowd closes its own address's waiting
  // connection, and with that one busy finds nobody who gives way to it.
  slots.push_back(occupancy->enter(at("127.0.1.2")));
  ASSERT_TRUE(slots.back());
  EXPECT_EQ(closed_of(slots), (std::vector<std::size_t>{1, 2, 3, 4}));
  slots.back()->busy();
  EXPECT_FALSE(occupancy->enter(at("127.0.1.2")));
  // A connection that waits afresh (its answer moved on) starts its wait again.
  now += milliseconds(700);
  slots[0]->busy();
  slots[0]->waiting(Occupancy::Wait::exchange);
  EXPECT_FALSE(occupancy->enter(at("127.0.1.2")));
  // The crowd's older connections have stalled by now; the browser's has not.
  now += milliseconds(300);
  slots.push_back(occupancy->enter(at("127.0.1.2")));
  ASSERT_TRUE(slots.back());
  EXPECT_EQ(closed_of(slots), (std::vector<std::size_t>{1, 2, 3, 4, 5}));
  // Once it has stalled too, it goes as any other.
  now += milliseconds(1000);
  slots[6]->busy();
  slots[8]->busy();
  slots.push_back(occupancy->enter(at("127.0.1.3")));
  ASSERT_TRUE(slots.back());
  EXPECT_TRUE(slots[0]->closed().is_cancelled());
}

// A crowd of strangers holding one place each against a peer with a connection that carried an
// accepted credential: that peer's newcomers take a stranger's waiting place, however much it
// holds already, and no stranger takes the place of one of its connections, stalled or not; its
// own share still bounds it.
TEST(ConnectionShares, APeerVouchedForGoesBeforeStrangers) {
  using std::chrono::milliseconds;
  Occupancy::Clock::time_point now = Occupancy::Clock::now();
  const auto occupancy = std::make_shared<Occupancy>(4, 3, [&] { return now; });
  std::vector<std::optional<Occupancy::Slot>> slots;
  for (const char *peer : {"127.0.0.1", "127.0.1.1", "127.0.1.2", "127.0.1.3"}) {
    slots.push_back(occupancy->enter(at(peer)));
    ASSERT_TRUE(slots.back()) << peer;
  }
  // The browser's terminal: busy, and its credential was accepted.
  slots[0]->busy();
  slots[0]->vouch();
  // Its second tab and a request of it, though it holds as much as any stranger and then more:
  // a stranger's place, before one of its own.
  for (const std::size_t taken : {1, 2}) {
    slots.push_back(occupancy->enter(at("127.0.0.1")));
    ASSERT_TRUE(slots.back());
    EXPECT_TRUE(slots[taken]->closed().is_cancelled()) << taken;
  }
  // Its own share holds: past it, its own waiting connection makes room.
  slots.push_back(occupancy->enter(at("127.0.0.1")));
  ASSERT_TRUE(slots.back());
  EXPECT_TRUE(slots[4]->closed().is_cancelled());
  EXPECT_FALSE(slots[3]->closed().is_cancelled());
  // Strangers, fresh or not, never take its waiting connection, even once it has stalled; one
  // another's stalled places they do take.
  now += milliseconds(5000);
  slots.push_back(occupancy->enter(at("127.0.1.4")));
  ASSERT_TRUE(slots.back());
  EXPECT_TRUE(slots[3]->closed().is_cancelled());
  slots.back()->busy();
  EXPECT_FALSE(occupancy->enter(at("127.0.1.5")));
  EXPECT_FALSE(slots[5]->closed().is_cancelled() || slots[6]->closed().is_cancelled());
  // Once its last vouched connection is gone, its address is a stranger again.
  slots[0].reset();
  slots.push_back(occupancy->enter(at("127.0.1.5")));
  ASSERT_TRUE(slots.back());
  slots.back()->busy();
  slots.push_back(occupancy->enter(at("127.0.1.6")));
  ASSERT_TRUE(slots.back());
  EXPECT_TRUE(slots[5]->closed().is_cancelled());
}

// Enters a newcomer of `peer` beside `slots` and tells whose place it took, by index: -1 for
// none, -2 when it was refused.
int took(Occupancy &occupancy, std::vector<std::optional<Occupancy::Slot>> &slots,
         const char *peer) {
  const std::vector<std::size_t> before = closed_of(slots);
  slots.push_back(occupancy.enter(at(peer)));
  if (!slots.back()) return -2;
  for (const std::size_t closed : closed_of(slots)) {
    if (std::find(before.begin(), before.end(), closed) == before.end()) {
      return static_cast<int>(closed);
    }
  }
  return -1;
}

// Behind one address (a NAT), the connections of many browsers: past the address's share, its
// newcomers close its connections that carried nothing before the one that carried a person's
// credential, however long that one has waited (for its HELLO, its next request); once its
// sign-in has ended it goes as any other.
TEST(ConnectionShares, WithinAPeerTheConnectionsThatCarriedNoCredentialMakeRoomFirst) {
  const Occupancy::Clock::time_point now = Occupancy::Clock::now();
  const auto occupancy = std::make_shared<Occupancy>(10, 3, [&] { return now; });
  const http::VouchedPeers::SignIn sign_in{{}, now + std::chrono::hours(1)};
  std::vector<std::optional<Occupancy::Slot>> slots;
  for (int i = 0; i < 3; ++i)
    ASSERT_EQ(took(*occupancy, slots, "127.0.0.1"), -1);
  // The signed-in browser's connection stands first in line.
  slots[0]->vouch(sign_in);
  for (const int taken : {1, 2, 3, 4})
    EXPECT_EQ(took(*occupancy, slots, "127.0.0.1"), taken);
  // A connection that vouches for as long as it lives (an accepted HELLO) carries one too.
  slots[5]->vouch();
  EXPECT_EQ(took(*occupancy, slots, "127.0.0.1"), 6);
  // Every waiting connection of the address carries one: its first in line makes room.
  slots[7]->busy();
  EXPECT_EQ(took(*occupancy, slots, "127.0.0.1"), 0);
  // Once its sign-in has ended, a connection carries nothing.
  slots[8]->vouch(sign_in);
  sign_in.ended.cancel();
  EXPECT_EQ(took(*occupancy, slots, "127.0.0.1"), 8);
}

// Behind one address (a NAT), the connections of many browsers: past the address's share, its
// newcomers close its connections that asked for nothing (new ones, kept-alive ones between
// requests) before one that waits for the rest of an exchange (an upgrade for its HELLO, a body,
// the peer taking an answer), however fast they come; and that one before one that carried a
// credential.
TEST(ConnectionShares, WithinAPeerTheConnectionsThatAskedForNothingMakeRoomFirst) {
  using Wait = Occupancy::Wait;
  const Occupancy::Clock::time_point now = Occupancy::Clock::now();
  const auto occupancy = std::make_shared<Occupancy>(10, 3, [&] { return now; });
  std::vector<std::optional<Occupancy::Slot>> slots;
  for (int i = 0; i < 3; ++i)
    ASSERT_EQ(took(*occupancy, slots, "127.0.0.1"), -1);
  // The first in line was upgraded and waits for its HELLO; the next was answered and waits,
  // kept alive, for its next request.
  slots[0]->busy();
  slots[0]->waiting(Wait::exchange);
  slots[1]->busy();
  slots[1]->waiting(Wait::ask);
  for (const int taken : {2, 1, 3, 4, 5})
    EXPECT_EQ(took(*occupancy, slots, "127.0.0.1"), taken);
  // A body that comes slowly waits within an exchange too: the first in line of those goes
  // once no connection of the address that asked for nothing waits.
  slots[6]->busy();
  slots[6]->waiting(Wait::exchange);
  EXPECT_EQ(took(*occupancy, slots, "127.0.0.1"), 7);
  slots[8]->busy();
  EXPECT_EQ(took(*occupancy, slots, "127.0.0.1"), 0);
  // One that carried a credential goes after one within an exchange.
  slots[6]->vouch();
  slots[9]->busy();
  slots[9]->waiting(Wait::exchange);
  EXPECT_EQ(took(*occupancy, slots, "127.0.0.1"), 9);
}

// Vouching on the strength of a login session ends with it, at its logout or at its expiry,
// though the connection that carried it stays: the address is a stranger again, and a stranger's
// newcomer may take its connection's place.
TEST(ConnectionShares, VouchingEndsWithTheSignInItCameFrom) {
  using std::chrono::minutes;
  const struct Case {
    const char *name;
    std::function<void(const core::async::CancellationToken &, Occupancy::Clock::time_point &)> end;
  } cases[] = {
      {"logout", [](const auto &sign_in, auto &) { sign_in.cancel(); }},
      {"expiry", [](const auto &, auto &now) { now += minutes(1); }},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    Occupancy::Clock::time_point now = Occupancy::Clock::now();
    const auto vouched = std::make_shared<http::VouchedPeers>();
    const auto occupancy = std::make_shared<Occupancy>(
        2, 2, [&] { return now; }, vouched);
    const core::async::CancellationToken sign_in;
    std::vector<std::optional<Occupancy::Slot>> slots;
    for (const char *peer : {"127.0.0.1", "127.0.1.1"})
      ASSERT_EQ(took(*occupancy, slots, peer), -1);
    slots[0]->vouch(http::VouchedPeers::SignIn{sign_in, now + minutes(1)});
    EXPECT_TRUE(vouched->snapshot(now).vouched(at("127.0.0.1")));
    // While the sign-in holds, a stranger's newcomer takes only another stranger's place.
    EXPECT_EQ(took(*occupancy, slots, "127.0.1.2"), 1);

    c.end(sign_in, now);
    EXPECT_FALSE(vouched->snapshot(now).vouched(at("127.0.0.1")));
    // The signed-out connection stands first in line.
    EXPECT_EQ(took(*occupancy, slots, "127.0.1.3"), 0);
  }
}

} // namespace
} // namespace connection_shares
} // namespace gateway::test
