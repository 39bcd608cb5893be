#pragma once
// A UDP socket that carries QUIC connections: the host's listening endpoint, or a client's.
//
// The endpoint reads every datagram on its own strand and routes it, by connection id, to the
// connection's strand; connections send straight on the socket. A new connection to a server
// endpoint is first offered as an `Incoming`, before any TLS work, so that admission can refuse it
// cheaply; when new connections come faster than the server configuration allows, a client must
// first prove its address with a Retry, which costs the endpoint no state.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/udp.hpp>

#include <cstdint>
#include <memory>
#include <string>

#include "client/quic/config.h"
#include "client/quic/connection.h"
#include "core/error/result.h"

struct ngtcp2_pkt_hd;

namespace quic {

namespace detail {
class EndpointState;
struct Retried;
} // namespace detail

class Incoming {
public:
  Incoming() = default;
  Incoming(std::shared_ptr<detail::EndpointState> endpoint,
           std::shared_ptr<const ngtcp2_pkt_hd> header, std::string original_dcid,
           boost::asio::ip::udp::endpoint remote,
           std::shared_ptr<const detail::Retried> retried = nullptr);
  Incoming(Incoming&&) noexcept = default;
  Incoming& operator=(Incoming&&) noexcept = default;
  // Undecided: forgotten silently (the client may try again).
  ~Incoming();

  boost::asio::ip::udp::endpoint remote_address() const { return remote_; }
  // Starts the handshake; await `Connection::handshake` for its end.
  core::Result<Connection> accept();
  // Refuses at the QUIC level (CONNECTION_REFUSED); no TLS work is done.
  void refuse();

private:
  std::shared_ptr<detail::EndpointState> endpoint_;
  std::shared_ptr<const ngtcp2_pkt_hd> header_;
  std::string original_dcid_;
  boost::asio::ip::udp::endpoint remote_;
  std::shared_ptr<const detail::Retried> retried_;
};

class Endpoint {
public:
  using udp = boost::asio::ip::udp;

  Endpoint() = default;
  // A host endpoint on a bound socket.
  static core::Result<Endpoint> server(boost::asio::any_io_executor executor, udp::socket socket,
                                       ServerConfig config);
  // A client-only endpoint bound to `local` (port 0 for any).
  static core::Result<Endpoint> client(boost::asio::any_io_executor executor, udp::endpoint local);

  udp::endpoint local_address() const;

  // The next incoming connection; fails once the endpoint is closed.
  boost::asio::awaitable<core::Result<Incoming>> accept();
  // Starts a connection to `server`, checking its certificate against `server_name`.
  core::Result<Connection> connect(udp::endpoint server, const std::string& server_name,
                                   const ClientConfig& config);
  // Closes every connection with this code and reason and accepts no more.
  void close(uint64_t code, std::string reason);
  // Waits until no connection is left (closing ones included); fails only when cancelled.
  boost::asio::awaitable<core::Status> wait_idle();

  // Test hook: drop this share (0..1) of outgoing datagrams, as a lossy path would.
  void set_packet_loss(double ratio);
  // Test hook: with false, one system call per datagram both ways, as on a kernel without UDP
  // segmentation and receive offload.
  void set_offload(bool on);
  // Test hook: the endpoint's own work (taking datagrams in, closing) waits until the returned
  // handle is dropped, as behind a long burst of datagrams; its connections go on meanwhile. A
  // thread of the executor waits while it is held.
  std::shared_ptr<void> hold();
  // Test hook: the socket's port closes at once without a word to any peer, as when the program
  // is killed; the endpoint sends and hears nothing more.
  void vanish();

private:
  std::shared_ptr<detail::EndpointState> state_;
  std::shared_ptr<void> close_on_drop_;
};

} // namespace quic
