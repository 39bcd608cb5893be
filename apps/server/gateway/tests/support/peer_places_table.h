#pragma once
// A table of browser connections' places (`Handshakes`, `PendingSessions`) on a clock the test
// moves, and the connections that hold its places.

#include <gtest/gtest.h>

#include <boost/asio/ip/address.hpp>

#include <chrono>
#include <cstddef>
#include <utility>

#include "apps/server/gateway/browser_transport/peer_places.h"
#include "core/async/cancellation.h"

namespace gateway::test {

struct HeldPlace {
  core::async::CancellationToken end;
  browser_transport::PeerPlaces::Place place;
  bool ended() const { return end.is_cancelled(); }
};

template <class Places> struct PlacesTable {
  typename Places::Clock::time_point now = Places::Clock::now();
  Places table;

  // `rule` is the table's time setting: how long before a handshake has stalled, a session's
  // HELLO grace.
  PlacesTable(std::size_t total, std::size_t per_peer,
              std::chrono::milliseconds rule = std::chrono::milliseconds(0))
      : table({total, per_peer, rule}, [this] { return now; }) {}

  // A place that must be given.
  HeldPlace enter(const char *peer) {
    core::async::CancellationToken end;
    auto place = table.enter(boost::asio::ip::make_address(peer), end);
    EXPECT_TRUE(place.has_value()) << peer;
    return {end, place ? std::move(*place) : browser_transport::PeerPlaces::Place()};
  }
  // No place is given: a handshake waits, a pending session is refused.
  bool turned_away(const char *peer) {
    return !table.enter(boost::asio::ip::make_address(peer), {}).has_value();
  }
};

} // namespace gateway::test
