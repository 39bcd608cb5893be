// Client admission: the table's capacity, the grace after which the oldest arrival gives way, and
// the places given back by failed, displaced and finished connections, and the few places for
// telling newcomers past the limit.

#include <gtest/gtest.h>

#include <vector>

#include "apps/server/terminal_host/shared_server/slots.h"

namespace terminal_host::shared_server {
namespace {

using namespace std::chrono_literals;
using Clock = Slots::Clock;

struct FakeClock {
  Clock::time_point now = Clock::time_point(100s);
  std::function<Clock::time_point()> reader() {
    return [this] { return now; };
  }
};

TEST(Slots, AdmittedClientsAreNeverDisplaced) {
  FakeClock clock;
  auto slots = Slots::make(1, 1s, clock.reader());
  auto a = slots->arrive();
  ASSERT_TRUE(a);
  auto admitted = std::move(*a).admit();
  ASSERT_TRUE(admitted);
  clock.now += 1h;
  EXPECT_FALSE(slots->arrive());
}

TEST(Slots, TheOldestArrivalGivesWayAfterTheGrace) {
  FakeClock clock;
  auto slots = Slots::make(1, 1s, clock.reader());
  auto a = slots->arrive();
  ASSERT_TRUE(a);
  clock.now += 500ms;
  EXPECT_FALSE(slots->arrive());
  EXPECT_FALSE(a->displaced().is_cancelled());

  clock.now += 500ms;
  auto b = slots->arrive();
  ASSERT_TRUE(b);
  EXPECT_TRUE(a->displaced().is_cancelled());
  EXPECT_FALSE(std::move(*a).admit());
  EXPECT_TRUE(std::move(*b).admit());
}

TEST(Slots, ANewcomerIsWeighedAgainstTheOldestArrivalOnly) {
  FakeClock clock;
  auto slots = Slots::make(2, 1s, clock.reader());
  auto older = slots->arrive();
  clock.now += 800ms;
  auto newer = slots->arrive();
  ASSERT_TRUE(older && newer);
  clock.now += 300ms; // older waited 1.1 s, newer 0.3 s
  auto third = slots->arrive();
  ASSERT_TRUE(third);
  EXPECT_TRUE(older->displaced().is_cancelled());
  EXPECT_FALSE(newer->displaced().is_cancelled());
  // The next newcomer finds only arrivals younger than the grace.
  EXPECT_FALSE(slots->arrive());
}

TEST(Slots, PlacesComeBackWhenTicketsAreDropped) {
  FakeClock clock;
  auto slots = Slots::make(1, 1s, clock.reader());
  {
    auto failed = slots->arrive();
    ASSERT_TRUE(failed);
  }
  auto a = slots->arrive();
  ASSERT_TRUE(a);
  {
    auto admitted = std::move(*a).admit();
    ASSERT_TRUE(admitted);
    EXPECT_FALSE(slots->arrive());
  }
  EXPECT_TRUE(slots->arrive());
}

TEST(Slots, ArrivalIdsRiseOnlyForGrantedArrivals) {
  FakeClock clock;
  auto slots = Slots::make(1, 1s, clock.reader());
  auto first = slots->arrive();
  EXPECT_FALSE(slots->arrive());
  first.reset();
  auto second = slots->arrive();
  ASSERT_TRUE(second);
  EXPECT_EQ(second->id(), 1u);
}

// Newcomers past the limit are told so a few at a time; telling them takes no slot, and each
// place to tell one is free again once its connection is done.
TEST(Slots, AFewNewcomersPastTheLimitAreToldAtOnce) {
  FakeClock clock;
  auto slots = Slots::make(1, 1s, clock.reader());
  auto admitted = std::move(*slots->arrive()).admit();
  ASSERT_TRUE(admitted);
  std::vector<TurnedAway> told;
  for (std::size_t i = 0; i < kTurnedAwayAtOnce; ++i) {
    auto place = slots->turn_away();
    ASSERT_TRUE(place) << i;
    told.push_back(std::move(*place));
  }
  EXPECT_FALSE(slots->turn_away());
  told.pop_back();
  EXPECT_TRUE(slots->turn_away());
  admitted.reset();
  EXPECT_TRUE(slots->arrive());
}

} // namespace
} // namespace terminal_host::shared_server
