#pragma once
// A bounded table of places that peers share, and which holder gives up its place when a newcomer
// finds the table or its peer's share full: the one that has stalled, never the newcomer.
//
// A peer is its `peer_key` (an IPv6 peer counted by its /64). One peer holds at most `per_peer`
// places, and the table `total`. A place that may be taken stands in line (`yield`); one held
// firm (`keep`) does not. A place joins the line at its entry, and again at the back whenever it
// yields afresh. A newcomer:
// - past its peer's share, takes the place of its own peer's first in line: a peer only ever
//   displaces itself;
// - past the whole table, takes a place in line that the owner lets go to another peer (`open`):
//   one of the peer holding the most places, among equals the peer whose such place stands
//   earlier, so that a crowd of peers pushes out each other before a peer with a few places;
// - is refused when no place in the way may be taken.
// Of the peer whose place is taken, the place whose holder has the lowest `rank` goes, among
// equals the first in line: behind one address (a NAT), the holders of many browsers push out
// those their owner values least before one that is further along (`Occupancy` ranks its
// connections).
//
// The table does not lock: its owner guards it, and ends a displaced holder outside its lock.

#include <boost/asio/ip/address.hpp>

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <utility>

#include "apps/server/gateway/http/peer.h"

namespace gateway::http {

template <class Value> class PeerShares {
public:
  using Id = std::uint64_t;

  struct Bounds {
    std::size_t total;
    std::size_t per_peer;
  };
  struct Entered {
    Id id;
    // The holder that made room, if one had to.
    std::optional<Value> displaced;
  };

  explicit PeerShares(Bounds bounds) : bounds_(bounds) {}

  // A place in line for `value` of `peer`, making room first; none when no place in the way may
  // be taken. `open(value)` tells whether a place in line may go to another peer, `rank(value)`
  // (an int) how late within its peer it gives way.
  template <class Open, class Rank>
  std::optional<Entered> enter(const boost::asio::ip::address &peer, Value value, Open open,
                               Rank rank) {
    const boost::asio::ip::address key = peer_key(peer);
    std::optional<Id> taken;
    if (const auto own = peers_.find(key);
        own != peers_.end() && own->second.held >= bounds_.per_peer) {
      taken = first_of(own->second, [](const Value &) { return true; }, rank);
      if (!taken) return std::nullopt;
    } else if (places_.size() >= bounds_.total) {
      const auto busiest = busiest_open(open);
      if (!busiest) return std::nullopt;
      taken = first_of(peers_.at(*busiest), open, rank);
    }
    std::optional<Value> displaced;
    if (taken) {
      const auto place = places_.find(*taken);
      displaced.emplace(std::move(place->second.value));
      drop(place);
    }
    const Id id = next_++;
    const auto place = places_.emplace(id, Place{key, std::move(value), std::nullopt}).first;
    ++peers_[key].held;
    join_line(place);
    return Entered{id, std::move(displaced)};
  }
  template <class Open>
  std::optional<Entered> enter(const boost::asio::ip::address &peer, Value value, Open open) {
    return enter(peer, std::move(value), std::move(open), [](const Value &) { return 0; });
  }
  std::optional<Entered> enter(const boost::asio::ip::address &peer, Value value) {
    return enter(peer, std::move(value), [](const Value &) { return true; });
  }

  // The place may be taken from now on, after those that stand earlier in line: it goes to the
  // back of the line, even when it stood in it already.
  void yield(Id id) {
    const auto place = places_.find(id);
    if (place == places_.end()) return;
    leave_line(place->second);
    join_line(place);
  }
  // The place is kept until it yields again.
  void keep(Id id) {
    if (const auto place = places_.find(id); place != places_.end()) leave_line(place->second);
  }
  // Gives the place back; a place taken for a newcomer was given back already.
  void leave(Id id) {
    if (const auto place = places_.find(id); place != places_.end()) drop(place);
  }

  std::size_t size() const { return places_.size(); }
  // The value of a place still held; none once it was given back or taken.
  Value *find(Id id) {
    const auto place = places_.find(id);
    return place == places_.end() ? nullptr : &place->second.value;
  }
  // How many places `peer` holds.
  std::size_t held(const boost::asio::ip::address &peer) const {
    const auto found = peers_.find(peer_key(peer));
    return found == peers_.end() ? 0 : found->second.held;
  }

private:
  struct Place {
    boost::asio::ip::address peer;
    Value value;
    // Its place in line, while it stands in it.
    std::optional<std::uint64_t> turn;
  };
  struct Peer {
    std::size_t held = 0;
    // Turn -> id of the peer's places in line.
    std::map<std::uint64_t, Id> line;
  };
  using Places = std::map<Id, Place>;

  // The peer holding the most of those with a place in line that `open` lets go.
  template <class Open> std::optional<boost::asio::ip::address> busiest_open(Open &open) const {
    std::set<boost::asio::ip::address> met;
    std::optional<boost::asio::ip::address> busiest;
    std::size_t most = 0;
    for (const auto &[turn, id] : line_) {
      const Place &place = places_.at(id);
      if (!open(place.value) || !met.insert(place.peer).second) continue;
      // In line order, so a peer met later wins only by holding more.
      const std::size_t held = peers_.at(place.peer).held;
      if (!busiest || held > most) {
        busiest = place.peer;
        most = held;
      }
    }
    return busiest;
  }

  // Of the peer's places in line that `open` lets go, the first of the lowest rank.
  template <class Open, class Rank>
  std::optional<Id> first_of(const Peer &peer, Open &&open, Rank &rank) const {
    std::optional<Id> first;
    std::optional<int> lowest;
    for (const auto &[turn, id] : peer.line) {
      const Value &value = places_.at(id).value;
      if (!open(value)) continue;
      if (const int ranked = rank(value); !lowest || ranked < *lowest) {
        first = id;
        lowest = ranked;
      }
    }
    return first;
  }

  void join_line(typename Places::iterator place) {
    const std::uint64_t turn = next_++;
    place->second.turn = turn;
    line_.emplace(turn, place->first);
    peers_[place->second.peer].line.emplace(turn, place->first);
  }

  void leave_line(Place &place) {
    if (!place.turn) return;
    line_.erase(*place.turn);
    peers_[place.peer].line.erase(*place.turn);
    place.turn.reset();
  }

  void drop(typename Places::iterator place) {
    leave_line(place->second);
    const auto peer = peers_.find(place->second.peer);
    if (--peer->second.held == 0) peers_.erase(peer);
    places_.erase(place);
  }

  Bounds bounds_;
  // Ids and turns are drawn from one count, so a place entered later stands later in line.
  std::uint64_t next_ = 1;
  Places places_;
  // Turn -> id of every place in line, first in line first.
  std::map<std::uint64_t, Id> line_;
  std::map<boost::asio::ip::address, Peer> peers_;
};

} // namespace gateway::http
