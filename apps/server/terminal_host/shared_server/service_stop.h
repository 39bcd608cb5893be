#pragma once
// The stop of the native service, with the close it gives every connection: code 4 "server
// shutdown" when the host stops, code 5 "server upgrade" when a live upgrade suspends the service.
//
// A stop reaches the endpoint and every connection's task at once, and each of them closes what
// it holds; whichever close lands first is what a client hears. So the code is chosen before the
// stop fires, and every close the stop causes reads it: a window is never told the host stopped
// when it is being upgraded (and then gives up instead of reconnecting).

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include "client/quic/connection.h"
#include "client/quic/endpoint.h"
#include "core/async/cancellation.h"

namespace terminal_host::shared_server {

// Close codes of native connections.
inline constexpr std::uint64_t kClientDetached = 0; // "client detached"
inline constexpr std::uint64_t kSessionEnded = 1;   // "shared session ended"
inline constexpr std::uint64_t kSlotGivenAway = 2;  // "client slot given to a newer client"
inline constexpr std::uint64_t kServerShutdown = 4; // "server shutdown"
inline constexpr std::uint64_t kServerUpgrade = 5;  // "server upgrade"

// A cheap, copyable handle: every copy sees the same stop.
class ServiceStop {
public:
  // Chooses the close (the first choice stays), closes the endpoint with it, then fires the stop.
  void fire(quic::Endpoint &endpoint, std::uint64_t code) const;

  const core::async::CancellationToken &signal() const { return signal_; }
  bool fired() const { return signal_.is_cancelled(); }

  // With the stop's code and reason ("server shutdown" before any choice).
  void close(quic::Endpoint &endpoint) const;
  void close(quic::Connection &connection) const;

private:
  std::uint64_t code() const;

  core::async::CancellationToken signal_;
  std::shared_ptr<std::atomic<std::uint64_t>> code_ =
      std::make_shared<std::atomic<std::uint64_t>>(kUnchosen);
  static constexpr std::uint64_t kUnchosen = UINT64_MAX;
};

// The reason that goes with a stop's close code.
std::string stop_reason(std::uint64_t code);

} // namespace terminal_host::shared_server
