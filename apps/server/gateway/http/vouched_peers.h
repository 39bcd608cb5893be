#pragma once
// The peers (`peer_key`) that hold a connection whose credential the host accepted: a request
// with a live login session's cookie, or a browser session whose HELLO was accepted. Where places
// are scarce (a listener's connections, WebTransport handshakes), such a peer's connections, and
// its new ones, go before those of strangers who have proven nothing: a crowd of strangers never
// keeps a signed-in person from a second tab. One table serves a gateway's listeners and its
// WebTransport endpoint, so a terminal open over either vouches for the address on both.
//
// A peer is vouched for while a `Voucher` for it lives; each is held by the connection whose
// credential was accepted, so the table holds no more entries than there are such connections.
// Those that decide among many connections at once ask a `Snapshot`, which needs no lock.

#include <boost/asio/ip/address.hpp>

#include <atomic>
#include <cstddef>
#include <map>
#include <memory>
#include <mutex>
#include <set>

namespace gateway::http {

class VouchedPeers : public std::enable_shared_from_this<VouchedPeers> {
public:
  // Vouches for its peer until dropped.
  class Voucher {
  public:
    Voucher(Voucher &&other) noexcept = default;
    Voucher &operator=(Voucher &&other) noexcept;
    ~Voucher();

  private:
    friend class VouchedPeers;
    Voucher(std::shared_ptr<VouchedPeers> owner, boost::asio::ip::address key)
        : owner_(std::move(owner)), key_(key) {}
    void release();
    std::shared_ptr<VouchedPeers> owner_;
    boost::asio::ip::address key_;
  };

  // The peers vouched for at one moment.
  class Snapshot {
  public:
    bool vouched(const boost::asio::ip::address &peer) const;

  private:
    friend class VouchedPeers;
    std::shared_ptr<const std::set<boost::asio::ip::address>> keys_;
  };

  Voucher vouch(const boost::asio::ip::address &peer);
  Snapshot snapshot() const;

private:
  // Publishes the keys of the peers vouched for now; under `mutex_`.
  void publish();

  std::mutex mutex_;
  // Peer key -> live vouchers.
  std::map<boost::asio::ip::address, std::size_t> vouchers_;
  std::atomic<std::shared_ptr<const std::set<boost::asio::ip::address>>> keys_;
};

} // namespace gateway::http
