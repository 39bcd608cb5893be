#pragma once
// The connections one listener holds, in all and per peer (`peer_key`), and which of them may be
// closed to make room.
//
// A connection that is waiting on its peer (for a request, its first or the next one on a
// kept-alive connection, TLS handshake included; for the next bytes of a request's body; or in
// a lingering close) holds its place only until room is needed: a newcomer past the listener's
// or its peer's share closes the connection that has waited longest (of that peer, when the
// peer's share is the one that is full) and takes its place. A body that keeps coming waits
// afresh at each of its reads, so a stalled one goes first. Only when every connection in the
// way is busy with a request, or was handed to another protocol, is the newcomer refused. So a
// few addresses that open connections and then send nothing, or stop within a body, keep
// nobody out.

#include <boost/asio/ip/address.hpp>

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>

#include "core/async/cancellation.h"

namespace gateway::http {

class Occupancy : public std::enable_shared_from_this<Occupancy> {
public:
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

    // Waiting on the peer: the place may be taken from now on, after those of the connections
    // that have waited longer (a call while waiting already goes to the back of the line).
    void waiting() { owner_->set_waiting(id_, true); }
    // A request's header (or body) has come whole, or the connection changed protocol: the place
    // is kept.
    void busy() { owner_->set_waiting(id_, false); }
    // Cancelled when the place was taken for a newcomer: the connection is to close at once.
    const core::async::CancellationToken &closed() const { return closed_; }

  private:
    std::shared_ptr<Occupancy> owner_;
    std::uint64_t id_;
    core::async::CancellationToken closed_;
  };

  Occupancy(std::size_t connections, std::size_t connections_per_peer)
      : total_limit_(connections), peer_limit_(connections_per_peer) {}

  // A place for a new connection from `peer`, waiting for its first request; none when the
  // listener or the peer's share is full of busy connections.
  std::optional<Slot> enter(const boost::asio::ip::address &peer);

  std::size_t held() const;

private:
  struct Held {
    boost::asio::ip::address key;
    core::async::CancellationToken closed;
    // Set while waiting for a request: the place's turn to be taken (lower goes first).
    std::optional<std::uint64_t> waiting_turn;
  };

  void leave(std::uint64_t id);
  void set_waiting(std::uint64_t id, bool waiting);
  // Takes the place of the connection that has waited longest (of `key` only, when given);
  // false when none waits. Its token is added to `to_close`.
  bool take_waiting_locked(const boost::asio::ip::address *key,
                           std::optional<core::async::CancellationToken> &to_close);
  void drop_locked(std::map<std::uint64_t, Held>::iterator held);

  const std::size_t total_limit_;
  const std::size_t peer_limit_;
  mutable std::mutex mutex_;
  std::uint64_t next_ = 0;
  std::map<std::uint64_t, Held> held_;
  // Turn -> id of the connections waiting for a request, longest waiting first.
  std::map<std::uint64_t, std::uint64_t> waiting_;
  std::map<boost::asio::ip::address, std::size_t> per_peer_;
};

} // namespace gateway::http
