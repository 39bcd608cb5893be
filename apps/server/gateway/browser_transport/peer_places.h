#pragma once
// Browser connections that hold a place before a browser has shown itself (a handshake, a session
// waiting for its HELLO): a table of places peers share (`http::PeerShares`, an IPv6 peer counted
// by its /64) behind its own lock, each held by a connection that cancelling its token ends. A
// table is the base of each such bound, which gives `enter` its own rule for who gives way to a
// newcomer past the whole bound; past its peer's share, a newcomer takes its own peer's oldest
// place or waits, as the bound is made. A displaced holder is ended outside the lock, since it may
// wake at once.

#include <boost/asio/ip/address.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

#include "apps/server/gateway/http/peer_shares.h"
#include "core/async/cancellation.h"

namespace gateway::browser_transport {

class PeerPlaces {
  struct Table;

public:
  using Clock = std::chrono::steady_clock;

  // A connection's place; it leaves when dropped or at `leave`.
  class Place {
  public:
    Place() = default;
    Place(Place &&other) noexcept;
    Place &operator=(Place &&other) noexcept;
    ~Place() { leave(); }
    void leave();

  private:
    friend class PeerPlaces;
    Place(std::shared_ptr<Table> table, std::uint64_t id) : table_(std::move(table)), id_(id) {}
    std::shared_ptr<Table> table_;
    std::uint64_t id_ = 0;
  };

  // How many connections hold a place now.
  std::size_t size() const;

protected:
  // What a newcomer whose peer holds its whole share does.
  enum class PastShare { takes_own_oldest, waits };

  struct Entry {
    core::async::CancellationToken end;
    boost::asio::ip::address peer;
    Clock::time_point entered;
  };
  using Shares = http::PeerShares<Entry>;

  // At most `per_peer` places of one peer (at least 1, at most `total`) and `total` in all.
  PeerPlaces(std::size_t total, std::size_t per_peer, PastShare past_share,
             std::function<Clock::time_point()> now);

  // A place for a connection of `peer` that cancelling `end` ends, making room first; none when
  // no place in the way may be taken. Past the whole bound, `gives_way(shares, newcomer, holder)`
  // tells whether a place in line may go to the newcomer: the busiest peer's first such goes.
  template <class GivesWay>
  std::optional<Place> enter(const boost::asio::ip::address &peer,
                             core::async::CancellationToken end, GivesWay gives_way) {
    const Entry newcomer{std::move(end), peer, now_()};
    std::optional<Shares::Entered> entered;
    {
      std::lock_guard lock(table_->mutex);
      const Shares &shares = table_->shares;
      if (table_->past_share == PastShare::waits && shares.held(peer) >= table_->per_peer) {
        return std::nullopt;
      }
      entered = table_->shares.enter(
          peer, newcomer, [&](const Entry &holder) { return gives_way(shares, newcomer, holder); });
    }
    return settle(std::move(entered));
  }

private:
  struct Table {
    Table(std::size_t total, std::size_t per_peer, PastShare past_share);
    const std::size_t per_peer;
    const PastShare past_share;
    mutable std::mutex mutex;
    Shares shares;
  };

  // Ends the holder that made room, if one had to, and gives the newcomer its place.
  std::optional<Place> settle(std::optional<Shares::Entered> entered);

  std::shared_ptr<Table> table_;
  std::function<Clock::time_point()> now_;
};

} // namespace gateway::browser_transport
