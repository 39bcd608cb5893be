// The table that peers share: which place a newcomer takes when its peer's share or the whole
// table is full, and when it is refused.
#include <gtest/gtest.h>

#include <boost/asio/ip/address.hpp>

#include <optional>
#include <set>
#include <string>
#include <vector>

#include "apps/server/gateway/http/peer_shares.h"

namespace gateway::test {
namespace peer_shares {
namespace {

using Shares = http::PeerShares<int>;

boost::asio::ip::address at(const char *text) { return boost::asio::ip::make_address(text); }

// How a place is held once every place has entered.
enum class Held {
  in_line,
  // Kept: never taken.
  kept,
  // Yields afresh after all have entered: to the back of the line.
  again,
  // In line, but the owner lets it go to its own peer only.
  own_peer_only,
  // In line, ranked 1: its peer's places of rank 0 go first.
  further,
  // In line, ranked 2: its peer's places of ranks 0 and 1 go first.
  proven,
};

struct Holder {
  const char *peer;
  Held held = Held::in_line;
};

constexpr int kNone = -1;
constexpr int kRefused = -2;

struct Case {
  const char *name;
  std::size_t total;
  std::size_t per_peer;
  std::vector<Holder> holders;
  const char *newcomer;
  // The index of the holder whose place the newcomer takes, `kNone` or `kRefused`.
  int taken;
};

TEST(PeerShares, ANewcomerTakesTheStalledPlaceItsRuleNamesOrIsRefused) {
  constexpr const char *a = "192.0.2.1";
  constexpr const char *b = "192.0.2.2";
  constexpr const char *c = "192.0.2.3";
  constexpr const char *d = "192.0.2.4";
  const Case cases[] = {
      {"room for it", 4, 2, {{a}, {b}}, a, kNone},
      // Past its peer's share: its own peer's first in line, whatever its standing.
      {"own share", 4, 2, {{a}, {b}, {a}}, a, 0},
      {"own share skips a kept place", 4, 2, {{a, Held::kept}, {b}, {a}}, a, 2},
      {"own share in line order", 4, 2, {{a, Held::again}, {b}, {a}}, a, 2},
      {"own share of kept places", 4, 2, {{a, Held::kept}, {a, Held::kept}}, a, kRefused},
      {"own share takes a place closed to others", 4, 2,
       {{a, Held::own_peer_only}, {a}}, a, 0},
      // The own share comes first, though another peer's place stands earlier in line.
      {"own share before the busiest", 4, 2, {{b}, {b}, {a}, {a}}, a, 2},
      // Within its share, the places of the lowest rank go first, the first in line among them.
      {"own share, a bare place before a proven one", 4, 2, {{a, Held::proven}, {b}, {a}}, a, 2},
      {"own share, all proven: the first in line", 4, 2,
       {{a, Held::proven}, {a, Held::proven}}, a, 0},
      {"own share, rank before line", 4, 3,
       {{a, Held::proven}, {a, Held::further}, {a}}, a, 2},
      {"own share, rank 1 before rank 2", 4, 3,
       {{a, Held::proven}, {a, Held::further}, {a, Held::further}}, a, 1},
      // A full table of peers holding as many: the first in line.
      {"first in line", 3, 3, {{a}, {b}, {c}}, d, 0},
      {"first in line after yielding again", 3, 3, {{a, Held::again}, {b}, {c}}, d, 1},
      {"first in line skips kept places", 3, 3,
       {{a, Held::kept}, {b, Held::kept}, {c}}, d, 2},
      {"first in line skips places closed to others", 3, 3,
       {{a, Held::own_peer_only}, {b}, {c}}, d, 1},
      {"first in line, all kept", 2, 2, {{a, Held::kept}, {b, Held::kept}}, d, kRefused},
      // A full table, the busiest peer's first in line.
      {"busiest peer", 4, 4, {{a}, {b}, {b}, {c}}, d, 1},
      {"busiest peer among equals, earlier in line", 4, 4, {{a}, {b}, {b}, {a}}, d, 0},
      {"busiest peer counts places closed to others", 4, 4,
       {{a}, {b, Held::own_peer_only}, {b}, {c}}, d, 2},
      {"busiest peer with a place open to others", 4, 4,
       {{a}, {b, Held::own_peer_only}, {b, Held::own_peer_only}, {c}}, d, 0},
      {"busiest peer, a bare place before a proven one", 4, 4,
       {{b, Held::proven}, {a}, {b}, {c}}, d, 2},
      {"busiest peer, a proven place open to others before a bare one that is not", 4, 4,
       {{b, Held::proven}, {b, Held::own_peer_only}, {a}, {c}}, d, 0},
      {"busiest peer skips kept places", 3, 3,
       {{a}, {b, Held::kept}, {b, Held::kept}}, d, 0},
      {"busiest peer, none open to others", 2, 2,
       {{a, Held::own_peer_only}, {b, Held::kept}}, d, kRefused},
      // One IPv6 /64 is one peer; an IPv4 peer of a dual-stack listener is that IPv4 peer.
      {"one IPv6 network", 8, 1, {{"2001:db8:1:2::1"}}, "2001:db8:1:2:ffff::9", 0},
      {"another IPv6 network", 8, 1, {{"2001:db8:1:2::1"}}, "2001:db8:1:3::1", kNone},
      {"a mapped IPv4 peer", 8, 1, {{a}}, "::ffff:192.0.2.1", 0},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    Shares shares({c.total, c.per_peer});
    std::vector<Shares::Id> ids;
    std::set<int> own_peer_only;
    std::vector<int> ranks;
    for (const Holder &holder : c.holders) {
      const auto entered = shares.enter(at(holder.peer), static_cast<int>(ids.size()));
      ASSERT_TRUE(entered);
      ASSERT_FALSE(entered->displaced);
      if (holder.held == Held::own_peer_only) own_peer_only.insert(static_cast<int>(ids.size()));
      ranks.push_back(holder.held == Held::proven ? 2 : holder.held == Held::further ? 1 : 0);
      ids.push_back(entered->id);
    }
    for (std::size_t i = 0; i < ids.size(); ++i) {
      if (c.holders[i].held == Held::kept) shares.keep(ids[i]);
      if (c.holders[i].held == Held::again) shares.yield(ids[i]);
    }
    const auto entered = shares.enter(
        at(c.newcomer), static_cast<int>(ids.size()),
        [&](int holder) { return !own_peer_only.contains(holder); },
        [&](int holder) { return ranks[static_cast<std::size_t>(holder)]; });
    const int taken = !entered ? kRefused : entered->displaced ? *entered->displaced : kNone;
    EXPECT_EQ(taken, c.taken);
    EXPECT_EQ(shares.size(), c.holders.size() + (taken == kNone ? 1 : 0));
  }
}

TEST(PeerShares, APlaceGivenBackOrTakenIsRoomForTheNext) {
  Shares shares({2, 2});
  const auto first = shares.enter(at("192.0.2.1"), 1);
  const auto second = shares.enter(at("192.0.2.2"), 2);
  ASSERT_TRUE(first && second);
  shares.keep(first->id);
  shares.keep(second->id);
  EXPECT_FALSE(shares.enter(at("192.0.2.3"), 3));
  // A kept place that yields again may be taken, and goes when a newcomer needs room.
  shares.yield(second->id);
  const auto third = shares.enter(at("192.0.2.3"), 3);
  ASSERT_TRUE(third && third->displaced);
  EXPECT_EQ(*third->displaced, 2);
  // Giving back a place already taken changes nothing.
  shares.leave(second->id);
  EXPECT_EQ(shares.size(), 2u);
  shares.keep(third->id);
  EXPECT_FALSE(shares.enter(at("192.0.2.4"), 4));
  // A place given back is room for the next, without taking anyone's.
  shares.leave(first->id);
  const auto fourth = shares.enter(at("192.0.2.4"), 4);
  ASSERT_TRUE(fourth);
  EXPECT_FALSE(fourth->displaced);
  EXPECT_EQ(shares.size(), 2u);
}

} // namespace
} // namespace peer_shares
} // namespace gateway::test
