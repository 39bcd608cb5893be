#pragma once
// A table of browser connections' places (`Handshakes`, `PendingSessions`) on a clock the test
// moves, and the connections that hold its places.

#include <gtest/gtest.h>

#include <boost/asio/ip/address.hpp>

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <type_traits>
#include <utility>

#include "apps/server/gateway/browser_transport/peer_places.h"
#include "apps/server/gateway/http/vouched_peers.h"
#include "core/async/cancellation.h"

namespace gateway::test {

struct HeldPlace {
  core::async::CancellationToken end;
  browser_transport::PeerPlaces::Place place;
  bool ended() const { return end.is_cancelled(); }
};

template <class Places> struct PlacesTable {
  using Clock = typename Places::Clock;
  typename Clock::time_point now = Clock::now();
  // The peers vouched for, where the table tells them from strangers.
  std::shared_ptr<http::VouchedPeers> vouched = std::make_shared<http::VouchedPeers>();
  Places table;

  // `rule` is the table's time setting: how long before a handshake has stalled, a session's
  // HELLO grace.
  PlacesTable(std::size_t total, std::size_t per_peer,
              std::chrono::milliseconds rule = std::chrono::milliseconds(0))
      : table(make({total, per_peer, rule})) {}

  Places make(typename Places::Settings settings) {
    std::function<typename Clock::time_point()> clock = [this] { return now; };
    if constexpr (std::is_constructible_v<Places, typename Places::Settings, decltype(clock),
                                          std::shared_ptr<http::VouchedPeers>>) {
      return Places(settings, std::move(clock), vouched);
    } else {
      return Places(settings, std::move(clock));
    }
  }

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
