#include "apps/server/gateway/browser_transport/handshakes.h"

#include <utility>

namespace gateway::browser_transport {

Handshakes::Handshakes() : Handshakes(Settings{}) {}

Handshakes::Handshakes(Settings settings, std::function<Clock::time_point()> now)
    : PeerPlaces(settings.total, settings.per_peer, PastShare::waits, std::move(now)),
      stalled_(settings.stalled) {}

std::optional<Handshakes::Place> Handshakes::enter(const boost::asio::ip::address &peer,
                                                   core::async::CancellationToken end) {
  return PeerPlaces::enter(
      peer, std::move(end),
      [this](const Shares &shares, const Entry &newcomer, const Entry &holder) {
        return shares.held(holder.peer) > shares.held(newcomer.peer) ||
               newcomer.entered - holder.entered >= stalled_;
      });
}

} // namespace gateway::browser_transport
