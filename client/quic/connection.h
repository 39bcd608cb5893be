#pragma once
// One QUIC connection, server or client side. Copies share the connection; when the last copy is
// dropped the connection closes with code 0. Streams keep working until the connection closes.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/udp.hpp>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "client/quic/close_info.h"
#include "client/quic/stream.h"
#include "core/error/result.h"

namespace quic {

class Connection {
public:
  Connection() = default;
  explicit Connection(std::shared_ptr<detail::ConnectionState> state);

  explicit operator bool() const { return state_ != nullptr; }

  // Waits for the TLS handshake; fails with the reason the handshake failed.
  boost::asio::awaitable<core::Status> handshake();
  // Opens a bidirectional stream, waiting while the peer's stream limit is reached.
  boost::asio::awaitable<core::Result<Stream>> open_stream();
  // Waits for the next bidirectional stream the peer opens.
  boost::asio::awaitable<core::Result<Stream>> accept_stream();
  // Opens a unidirectional stream (this side sends, reads see an end at once), waiting while the
  // peer's limit is reached.
  boost::asio::awaitable<core::Result<Stream>> open_uni_stream();
  // Waits for the next unidirectional stream the peer opens (read only; writes are refused).
  // The transport's `max_streams_uni` must allow some.
  boost::asio::awaitable<core::Result<Stream>> accept_uni_stream();
  // Waits for the next datagram the peer sends (the transport's `max_datagram_frame_size` must
  // allow them); fails once the connection closed. A cancelled wait loses no datagram.
  boost::asio::awaitable<core::Result<std::vector<uint8_t>>> receive_datagram();
  // Closes with an application code and reason (CONNECTION_CLOSE); the first close wins.
  void close(uint64_t code, std::string reason);
  // Sets the connection-level receive window: how many bytes of all streams together the peer may
  // send beyond what the application has read. A narrower window applies to data already granted
  // by granting nothing more until the reads catch up.
  void set_receive_window(uint64_t bytes);
  // Waits until the connection has closed, however it closed.
  boost::asio::awaitable<CloseInfo> closed();
  // How the connection closed, or nothing while it is open; never waits for the close.
  boost::asio::awaitable<std::optional<CloseInfo>> close_info();
  // How many times the connection's timer has woken it so far (what an idle connection costs).
  boost::asio::awaitable<uint64_t> timer_wakeups();

  boost::asio::ip::udp::endpoint remote_address() const;
  // The quiet after which this side sends a PING (zero: never): by the transport settings, for
  // where the peer is (`TransportConfig::keep_alive_for`).
  std::chrono::milliseconds keep_alive() const;
  // The DER certificates the peer presented, its own first; empty before the handshake.
  const std::vector<std::vector<uint8_t>>& peer_certificates() const;

private:
  std::shared_ptr<detail::ConnectionState> state_;
  std::shared_ptr<void> close_on_drop_;
};

} // namespace quic
