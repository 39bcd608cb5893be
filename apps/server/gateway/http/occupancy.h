#pragma once
// The connections one listener holds, in all and per peer (`peer_key`), and which of them may be
// closed to make room.
//
// A connection that is waiting on its peer (for a request, its first or the next one on a
// kept-alive connection, TLS handshake included; for the next bytes of a request's body; for the
// peer to take more of an answer; in a lingering close; or, handed to another protocol, for the
// peer's first words there) holds its place only until room is needed:
// - a newcomer past its peer's share closes the connection of that peer that has waited longest;
// - a newcomer past the listener's whole share closes the connection that has waited longest of
//   the peer holding the most, but only one of its own peer, of a peer holding more than its
//   own, or one that has stalled (waited `kStalled` without a word or a byte taken). So a crowd
//   of addresses pushes out each other's connections before the only one of a peer that waits a
//   round trip (for its handshake, its request, the peer taking an answer, or a HELLO), however
//   fast the crowd reopens the connections it loses.
// A body that keeps coming waits afresh at each of its reads, and an answer at each of its
// writes, so a stalled one goes first. Only when every connection in the way is busy (with a
// request, or in another protocol once its peer has spoken) or may not give way is the newcomer
// refused. So a few addresses that open connections and then send nothing, stop within a body,
// read their answers slowly, or never speak in the protocol they switched to, keep nobody out.
//
// Between a peer the host vouches for (`VouchedPeers`: one of its connections carried a
// credential the host accepted) and a stranger, proof goes first, whatever either holds: a
// vouched peer's newcomer may take the place of any stranger's connection that waits, and a
// stranger's newcomer never takes the place of a vouched peer's, stalled or not. So a crowd of
// strangers holding one place each, however many addresses it has, keeps no signed-in person
// from a second tab, nor takes the place of a tab whose HELLO or next request comes late; a
// vouched peer still holds no more than its own share. A credential of a login session vouches
// only until that session ends (logout, expiry).
//
// Within one peer, its connections give way in three ranks, the first in line first within each:
// those waiting for the peer to ask for something (`Wait::ask`: a new connection, a kept-alive
// one between requests, a partial request, a lingering close), then those waiting for the rest of
// an exchange the peer began (`Wait::exchange`: a TLS handshake, a body, the peer taking an
// answer, its first words after an upgrade), and those that carried a credential last. So the many browsers behind
// one address (a NAT), however fast they reopen idle connections, push out each other's silent
// connections before a browser's upgrade that waits a round trip for its HELLO, and that before a
// signed-in person's connections; every wait of an exchange has its own deadline.

#include <boost/asio/ip/address.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

#include "apps/server/gateway/http/peer_shares.h"
#include "apps/server/gateway/http/vouched_peers.h"
#include "core/async/cancellation.h"

namespace gateway::http {

class Occupancy : public std::enable_shared_from_this<Occupancy> {
public:
  using Clock = std::chrono::steady_clock;
  // How long a connection waits on its peer before it has stalled: far more than the round trips
  // a distant browser takes for a handshake, a request or its HELLO.
  static constexpr std::chrono::milliseconds kStalled{1000};

  // What a connection waiting on its peer waits for.
  enum class Wait {
    // For the peer to ask for something: its first bytes, a request not yet whole on a new
    // connection or a kept-alive one, or the end of a lingering close.
    ask,
    // For the rest of an exchange the peer began: a TLS handshake past its hello, the next bytes
    // of a body, the peer taking more of an answer, its first words in the protocol it switched
    // to.
    exchange,
  };

  // One connection's place, given back when dropped.
  class Slot {
  public:
    Slot(std::shared_ptr<Occupancy> owner, std::uint64_t id, core::async::CancellationToken closed)
        : owner_(std::move(owner)), id_(id), closed_(std::move(closed)) {}
    Slot(Slot &&) = default;
    Slot &operator=(Slot &&) = default;
    ~Slot() {
      if (owner_) owner_->leave(id_);
    }

    // Waiting on the peer for `wait`: the place may be taken from now on, after those of the
    // connections that have waited longer (a call while waiting already goes to the back of the
    // line). A new connection waits for its peer to ask.
    void waiting(Wait wait) { owner_->set_waiting(id_, wait); }
    // A request's header (or body) has come whole, the peer took more of an answer, or it spoke
    // in the protocol the connection switched to: the place is kept.
    void busy() { owner_->keep(id_); }
    // The connection carried a credential the host accepted: its peer goes before strangers for
    // as long as the connection holds its place, or until `sign_in` ends when it carried a login
    // session's.
    void vouch(std::optional<VouchedPeers::SignIn> sign_in = std::nullopt) {
      owner_->vouch(id_, std::move(sign_in));
    }
    // Cancelled when the place was taken for a newcomer (or by the owner of the token given to
    // `enter`): the connection is to close at once.
    const core::async::CancellationToken &closed() const { return closed_; }

  private:
    std::shared_ptr<Occupancy> owner_;
    std::uint64_t id_;
    core::async::CancellationToken closed_;
  };

  // `vouched` tells which peers go before strangers (a table of its own when none is given: one
  // listener's connections vouch for their peers there).
  Occupancy(std::size_t connections, std::size_t connections_per_peer,
            std::function<Clock::time_point()> now = Clock::now,
            std::shared_ptr<VouchedPeers> vouched = nullptr)
      : now_(std::move(now)),
        vouched_(vouched ? std::move(vouched) : std::make_shared<VouchedPeers>()),
        shares_({connections, connections_per_peer}) {}

  // A place for a new connection from `peer`, waiting for its first request; none when the
  // listener or the peer's share is full of busy connections. `closed` becomes the place's
  // `Slot::closed` (the owner may cancel it too, to close the connection).
  std::optional<Slot> enter(const boost::asio::ip::address &peer,
                            core::async::CancellationToken closed = {});

  std::size_t held() const;

private:
  // A connection waiting on its peer stands in line, since `waiting`; a busy one is kept.
  struct Holder {
    core::async::CancellationToken closed;
    boost::asio::ip::address peer;
    Clock::time_point waiting;
    // Held while the connection vouches for its peer.
    std::optional<VouchedPeers::Voucher> voucher;
    Wait wait = Wait::ask;

    // Whether it carries a credential that still holds at `now`.
    bool proven(Clock::time_point now) const { return voucher && voucher->holds(now); }
    // How late within its peer it gives way at `now`.
    int rank(Clock::time_point now) const {
      if (proven(now)) return 2;
      return wait == Wait::exchange ? 1 : 0;
    }
  };
  using Shares = PeerShares<Holder>;

  void leave(std::uint64_t id);
  void set_waiting(std::uint64_t id, Wait wait);
  void keep(std::uint64_t id);
  void vouch(std::uint64_t id, std::optional<VouchedPeers::SignIn> sign_in);

  const std::function<Clock::time_point()> now_;
  const std::shared_ptr<VouchedPeers> vouched_;
  mutable std::mutex mutex_;
  Shares shares_;
};

} // namespace gateway::http
