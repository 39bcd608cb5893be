/*
 * Opens UDP sockets for QUIC and turns calls on the public handles into work on the endpoint's
 * strand. A new connection is built on the caller's thread, and its state is then posted to the
 * endpoint to be registered, so the caller holds a `Connection` possibly before the endpoint knows
 * of it. An incoming offer is answered at most once: taking its endpoint pointer marks it
 * answered. Posted work holds the endpoint state by shared pointer, except in the `hold` test
 * hook, so dropping a handle does not pull the state from under it.
 */
#include "client/quic/endpoint.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>

#include <future>

#include "client/quic/endpoint_state.h"

namespace quic {
namespace asio = boost::asio;
using detail::OpPtr;

namespace {

// Room for bursts on a busy host; the kernel caps it at its own maximum.
constexpr int kSocketBuffer = 4 * 1024 * 1024;

core::Result<std::shared_ptr<detail::EndpointState>>
start_endpoint(asio::any_io_executor executor, asio::ip::udp::socket socket,
               std::optional<ServerConfig> server) {
  boost::system::error_code ec;
  socket.non_blocking(true, ec);
  if (!ec) socket.local_endpoint(ec);
  if (ec) return core::Error::from_error_code(ec).context("set up the QUIC socket");
  // Failures from here on are ignored: `ec` is not read again, so a smaller buffer than asked for
  // does not stop the endpoint.
  socket.set_option(asio::socket_base::receive_buffer_size(kSocketBuffer), ec);
  socket.set_option(asio::socket_base::send_buffer_size(kSocketBuffer), ec);
  auto state = std::make_shared<detail::EndpointState>(asio::make_strand(executor),
                                                       std::move(socket), std::move(server));
  state->start();
  return state;
}

// The pointer is null, but a shared_ptr runs its deleter even then, once the last copy goes.
// Copies of an `Endpoint` share it, so dropping one of two copies closes nothing, and dropping the
// second posts a single close with code 0. The deleter's own reference keeps the state alive until
// that point.
std::shared_ptr<void> closer(const std::shared_ptr<detail::EndpointState>& state) {
  return std::shared_ptr<void>(nullptr, [state](void*) {
    asio::post(state->strand(), [state] { state->close(0, ""); });
  });
}

} // namespace

Incoming::Incoming(std::shared_ptr<detail::EndpointState> endpoint,
                   std::shared_ptr<const ngtcp2_pkt_hd> header, std::string original_dcid,
                   asio::ip::udp::endpoint remote, std::shared_ptr<const detail::Retried> retried)
    : endpoint_(std::move(endpoint)), header_(std::move(header)),
      original_dcid_(std::move(original_dcid)), remote_(remote), retried_(std::move(retried)) {}

Incoming::~Incoming() {
  // Null after an answer or a move, so a moved-from offer does not forget a connection that its
  // new holder may still accept.
  if (!endpoint_) return;
  asio::post(endpoint_->strand(),
             [endpoint = endpoint_, dcid = original_dcid_] { endpoint->forget(dcid); });
}

core::Result<Connection> Incoming::accept() {
  if (!endpoint_) return core::make_error("this incoming connection was already answered");
  // Emptied before the attempt, so even a failed accept counts as the answer: the destructor posts
  // no `forget` on top of the `refuse` below.
  auto endpoint = std::move(endpoint_);
  auto state = detail::ConnectionState::server(endpoint, *endpoint->server_config(), *header_,
                                               remote_, retried_.get());
  if (!state) {
    asio::post(endpoint->strand(), [endpoint, dcid = original_dcid_] { endpoint->refuse(dcid); });
    return std::move(state).error();
  }
  // The work copies the connection pointer here, before the return statement moves it into the
  // handle.
  asio::post(endpoint->strand(), [endpoint, dcid = original_dcid_, state = *state] {
    endpoint->admit(dcid, state);
  });
  return Connection(std::move(*state));
}

void Incoming::refuse() {
  // A second answer is silently ignored here, whereas `accept` reports it as an error.
  if (!endpoint_) return;
  auto endpoint = std::move(endpoint_);
  asio::post(endpoint->strand(), [endpoint, dcid = original_dcid_] { endpoint->refuse(dcid); });
}

core::Result<Endpoint> Endpoint::server(asio::any_io_executor executor, udp::socket socket,
                                        ServerConfig config) {
  Endpoint endpoint;
  endpoint.state_ = TRY(start_endpoint(std::move(executor), std::move(socket), std::move(config)));
  endpoint.close_on_drop_ = closer(endpoint.state_);
  return endpoint;
}

core::Result<Endpoint> Endpoint::client(asio::any_io_executor executor, udp::endpoint local) {
  udp::socket socket(executor);
  boost::system::error_code ec;
  socket.open(local.protocol(), ec);
  // Skipped when the open failed, so `ec` still holds the first error.
  if (!ec) socket.bind(local, ec);
  if (ec) return core::Error::from_error_code(ec).context("bind the QUIC client socket");
  Endpoint endpoint;
  // No server configuration: this is what sets a client endpoint apart from a host's.
  endpoint.state_ = TRY(start_endpoint(std::move(executor), std::move(socket), std::nullopt));
  endpoint.close_on_drop_ = closer(endpoint.state_);
  return endpoint;
}

Endpoint::udp::endpoint Endpoint::local_address() const { return state_->local(); }

asio::awaitable<core::Result<Incoming>> Endpoint::accept() {
  return detail::on_strand<core::Result<Incoming>>(
      state_->strand(),
      [state = state_](OpPtr<core::Result<Incoming>> op) { state->accept(std::move(op)); });
}

core::Result<Connection> Endpoint::connect(udp::endpoint server, const std::string& server_name,
                                           const ClientConfig& config) {
  if (server.protocol() != state_->local().protocol()) {
    return core::make_error("a QUIC endpoint bound to {} cannot reach {}",
                            state_->local().address().to_string(), server.address().to_string());
  }
  auto connection = TRY(detail::ConnectionState::client(state_, config, server, server_name));
  asio::post(state_->strand(), [state = state_, connection] { state->add(connection); });
  return Connection(std::move(connection));
}

void Endpoint::close(uint64_t code, std::string reason) {
  asio::post(state_->strand(), [state = state_, code, reason = std::move(reason)] {
    state->close(code, reason);
  });
}

asio::awaitable<core::Status> Endpoint::wait_idle() {
  return detail::on_strand<core::Status>(
      state_->strand(), [state = state_](OpPtr<core::Status> op) { state->wait_idle(std::move(op)); });
}

void Endpoint::set_packet_loss(double ratio) { state_->set_loss(ratio); }

void Endpoint::set_offload(bool on) {
  asio::post(state_->strand(), [state = state_, on] { state->set_offload(on); });
}

std::shared_ptr<void> Endpoint::hold() {
  auto released = std::make_shared<std::promise<void>>();
  // Occupies the strand by blocking inside one piece of its work. The promise lives in the
  // returned handle's deleter; if the handle goes before this work runs, the future is already set
  // and the wait returns at once.
  asio::post(state_->strand(), [held = released->get_future()]() mutable { held.wait(); });
  return std::shared_ptr<void>(nullptr, [released](void*) { released->set_value(); });
}

void Endpoint::vanish() {
  // Comes first, so that outgoing datagrams are already being dropped when the socket is swapped;
  // a send on an unbound UDP socket would otherwise bind it to a new port.
  state_->set_loss(1.0);
  // An unbound socket in place of the bound one: the port is let go, and the descriptor the
  // endpoint and its connections use stays valid (never another socket's).
  const int fd = state_->fd();
  // Same family as the bound socket. `dup3` closes the old socket and puts this one under the same
  // descriptor number in one step, after which the extra descriptor is closed.
  const int unbound = ::socket(state_->local().protocol().family(), SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (unbound < 0) return;
  ::dup3(unbound, fd, O_CLOEXEC);
  ::close(unbound);
}

} // namespace quic
