/*
 * Asks `PeerPlaces` for a newcomer's handshake place and supplies the rule for taking one from a
 * holder: vouched standing decides first, then the two addresses' shares, then how long the holder
 * has been there.
 */
#include "apps/server/gateway/browser_transport/handshakes.h"

#include <utility>

namespace gateway::browser_transport {

Handshakes::Handshakes() : Handshakes(Settings{}) {}

Handshakes::Handshakes(Settings settings, std::function<Clock::time_point()> now,
                       std::shared_ptr<http::VouchedPeers> vouched)
    : PeerPlaces(settings.total, settings.per_peer, PastShare::waits, std::move(now)),
      stalled_(settings.stalled),
      vouched_(vouched ? std::move(vouched) : std::make_shared<http::VouchedPeers>()) {}

std::optional<Handshakes::Place> Handshakes::enter(const boost::asio::ip::address &peer,
                                                   core::async::CancellationToken end) {
  // One snapshot judges the newcomer and the holders alike, so a voucher that changes meanwhile
  // cannot mix two views.
  const http::VouchedPeers::Snapshot seen = vouched_->snapshot();
  const bool vouched = seen.vouched(peer);
  return PeerPlaces::enter(peer, std::move(end),
                           [&](const Shares &shares, const Entry &newcomer, const Entry &holder) {
                             // Strangers never take a vouched address's handshake; a vouched one
                             // takes any stranger's.
                             if (const bool theirs = seen.vouched(holder.peer); theirs != vouched)
                               return vouched;
                             // Here both have the same standing: a holder whose address has 3
                             // places yields to a newcomer's with 1, but at equal shares only once
                             // `stalled_` lies between their entries.
                             return shares.held(holder.peer) > shares.held(newcomer.peer) ||
                                    newcomer.entered - holder.entered >= stalled_;
                           });
}

} // namespace gateway::browser_transport
