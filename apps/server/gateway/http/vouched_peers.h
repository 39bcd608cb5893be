#pragma once
// The peers (`peer_key`) that hold a connection whose credential the host accepted: a request
// with a live login session's cookie, or a browser session whose HELLO was accepted. Where places
// are scarce (a listener's connections, WebTransport handshakes), such a peer's connections, and
// its new ones, go before those of strangers who have proven nothing: a crowd of strangers never
// keeps a signed-in person from a second tab. One table serves a gateway's listeners and its
// WebTransport endpoint, so a terminal open over either vouches for the address on both.
//
// A peer is vouched for while a `Voucher` for it lives and holds; each is held by the connection
// whose credential was accepted, so the table holds no more entries than there are such
// connections. A voucher given on the strength of a login session (`SignIn`) holds only while
// that session does: a logout, or the session's expiry, ends it though its connection stays.
// Those that decide among many connections at once ask a `Snapshot`, which needs no lock.

#include <boost/asio/ip/address.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "core/async/cancellation.h"

namespace gateway::http {

class VouchedPeers : public std::enable_shared_from_this<VouchedPeers> {
public:
  using Clock = std::chrono::steady_clock;

  // The login session a credential belongs to: `ended` is cancelled when it ends early (a
  // logout, or the account letting it go), and it expires at `until`.
  struct SignIn {
    core::async::CancellationToken ended;
    Clock::time_point until = Clock::time_point::max();

    bool holds(Clock::time_point now) const { return now < until && !ended.is_cancelled(); }
  };

  // Vouches for its peer until dropped, or until its sign-in ends.
  class Voucher {
  public:
    Voucher(Voucher &&other) noexcept = default;
    Voucher &operator=(Voucher &&other) noexcept;
    ~Voucher();

    // Whether it still vouches at `now`.
    bool holds(Clock::time_point now) const { return !sign_in_ || sign_in_->holds(now); }

  private:
    friend class VouchedPeers;
    Voucher(std::shared_ptr<VouchedPeers> owner, boost::asio::ip::address key,
            std::optional<SignIn> sign_in)
        : owner_(std::move(owner)), key_(key), sign_in_(std::move(sign_in)) {}
    void release();
    std::shared_ptr<VouchedPeers> owner_;
    boost::asio::ip::address key_;
    std::optional<SignIn> sign_in_;
  };

  // The peers vouched for at one moment.
  class Snapshot {
  public:
    bool vouched(const boost::asio::ip::address &peer) const;

  private:
    friend class VouchedPeers;
    std::shared_ptr<const std::map<boost::asio::ip::address, std::vector<SignIn>>> peers_;
    Clock::time_point now_;
  };

  // Without a sign-in it vouches for as long as it lives.
  Voucher vouch(const boost::asio::ip::address &peer, std::optional<SignIn> sign_in = std::nullopt);
  Snapshot snapshot(Clock::time_point now = Clock::now()) const;

private:
  // One peer's live vouchers: those without a sign-in, and how many of each sign-in.
  struct Vouchers {
    std::size_t lasting = 0;
    std::vector<std::pair<SignIn, std::size_t>> signed_in;

    auto of(const core::async::CancellationToken &ended) {
      return std::ranges::find(signed_in, ended, [](const auto &held) { return held.first.ended; });
    }
  };

  // Publishes what vouches for each peer now; under `mutex_`.
  void publish();

  std::mutex mutex_;
  std::map<boost::asio::ip::address, Vouchers> vouchers_;
  // Per peer the sign-ins that vouch for it; none at all for a peer that a lasting voucher does.
  std::atomic<std::shared_ptr<const std::map<boost::asio::ip::address, std::vector<SignIn>>>>
      peers_;
};

} // namespace gateway::http
