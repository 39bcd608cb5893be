#include "apps/server/gateway/browser_transport/browser_transport.h"

#include <gnutls/crypto.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>

#include <atomic>
#include <chrono>
#include <ctime>
#include <exception>

#include "apps/server/gateway/browser_transport/handshakes.h"
#include "apps/server/gateway/browser_transport/pending_sessions.h"
#include "apps/server/gateway/browser_transport/webtransport_session.h"
#include "apps/server/gateway/http/failure.h"
#include "apps/server/gateway/webtransport/h3_connection.h"
#include "apps/server/terminal_host/daemon/socket_address.h"
#include "apps/server/terminal_host/sessions/memory_release.h"
#include "apps/server/terminal_host/shared_server/task_group.h"
#include "client/quic/endpoint.h"
#include "client/tls/dev_cert.h"
#include "client/tls/gnutls_handles.h"
#include "core/async/notify.h"
#include "core/async/semaphore.h"
#include "core/log/log.h"
#include "core/text/log_text.h"

namespace gateway::browser_transport {

namespace asio = boost::asio;

struct Arrivals {
  using Clock = std::chrono::steady_clock;
  // While a crowd keeps connections in admission, memory is handed back at most this often.
  static constexpr Clock::duration kGiveBackEvery = std::chrono::seconds(10);

  explicit Arrivals(std::shared_ptr<http::VouchedPeers> vouched)
      : vouched(std::move(vouched)),
        handshakes(Handshakes::Settings{}, Handshakes::Clock::now, this->vouched) {}

  std::shared_ptr<http::VouchedPeers> vouched;
  Handshakes handshakes;
  PendingSessions pending;
  std::atomic<Clock::rep> given_back{0};

  // What a burst of connections took (TLS sessions, connection buffers) the allocator keeps for
  // reuse: it is handed back once the burst is over, when a connection ends and none is left in
  // admission, and now and then while a crowd keeps some there.
  void connection_ended(const asio::any_io_executor &executor) {
    const Clock::rep now = Clock::now().time_since_epoch().count();
    Clock::rep last = given_back.load();
    const bool idle = handshakes.size() == 0 && pending.size() == 0;
    if (!idle && now - last < kGiveBackEvery.count()) return;
    if (!given_back.compare_exchange_strong(last, now)) return;
    terminal_host::sessions::parking::give_back_soon(
        executor, terminal_host::sessions::parking::trim_executor());
  }
};

namespace {

constexpr std::time_t kValidity = 1209600;
constexpr std::string_view kStopped = "browser service stopped";

const core::log::Target kTransportLog("gateway::browser_transport");

asio::awaitable<void> close_at_stop(core::async::CancellationToken cancel, quic::Endpoint endpoint) {
  co_await cancel.cancelled();
  endpoint.close(0, std::string(kStopped));
}

// One connection: its session, then its one log line when it failed. It holds a handshake place
// until its session request is answered and a pending place until its HELLO is accepted, then a
// permit of the client limit and a voucher for its address; all go back when the task ends,
// however it ends; whatever the session throws ends this connection only.
asio::awaitable<void> run_browser_connection(WebTransportPeer peer, quic::Incoming incoming,
                                             core::async::Semaphore &permits,
                                             std::shared_ptr<Arrivals> arrivals,
                                             std::shared_ptr<Handshakes::Place> handshake,
                                             std::shared_ptr<PendingSessions::Place> place) {
  const std::uint64_t client_id = peer.client_id;
  std::optional<core::async::Semaphore::Permit> permit;
  std::optional<http::VouchedPeers::Voucher> voucher;
  peer.admit = [admit = admission(permits, place, permit), &voucher, arrivals,
                address = incoming.remote_address().address()] {
    if (!admit()) return false;
    voucher.emplace(arrivals->vouched->vouch(address));
    return true;
  };
  peer.answered = [handshake] { handshake->leave(); };
  std::exception_ptr failure;
  try {
    core::Status ended = co_await serve_webtransport(std::move(peer), std::move(incoming));
    if (!ended.ok()) {
      kTransportLog.debug("browser client disconnected client_id={} error=\"{}\"", client_id,
                          core::log_text(ended.error().message()));
    }
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure) {
    kTransportLog.warn("closed browser client client_id={} after an unexpected failure: {}",
                       client_id, http::failure_text(failure));
  }
  permit.reset();
  voucher.reset();
  handshake->leave();
  place->leave();
  arrivals->connection_ended(co_await asio::this_coro::executor);
}

// The accept loop: connections in their handshake, and those whose HELLO has not been accepted,
// are bounded apart from the `max_clients` permits that accepted ones hold. While every permit
// is held, or every pending place is still within its HELLO grace, newcomers are refused before
// their handshake; a newcomer that finds no handshake place is left undecided, so that its
// browser asks again. The stop closes the endpoint, which ends the wait for the next connection.
asio::awaitable<void> accept_connections(quic::Endpoint endpoint, BrowserTransportConfig config,
                                         browser_hosts::BrowserHosts hosts,
                                         core::async::CancellationToken cancel,
                                         asio::any_io_executor blocking,
                                         std::shared_ptr<Arrivals> arrivals) {
  const auto executor = co_await asio::this_coro::executor;
  core::async::Semaphore permits(config.max_clients);
  terminal_host::shared_server::TaskGroup connections;
  terminal_host::shared_server::TaskGroup closer;
  closer.spawn(executor, close_at_stop(cancel, endpoint));
  std::uint64_t next_id = kFirstBrowserClientId;
  while (true) {
    auto incoming = co_await endpoint.accept();
    if (!incoming.ok()) break;
    if (cancel.is_cancelled()) {
      incoming->refuse();
      break;
    }
    if (permits.available() == 0) {
      incoming->refuse();
      continue;
    }
    // Its own signal, so that a newer connection can end it while it is still in admission.
    const core::async::CancellationToken own = cancel.child();
    const auto address = incoming->remote_address().address();
    auto handshake = arrivals->handshakes.enter(address, own);
    if (!handshake) continue; // undecided: dropped with `incoming`, asked again by the browser
    auto entered = arrivals->pending.enter(address, own);
    if (!entered) {
      incoming->refuse();
      continue;
    }
    auto place = std::make_shared<PendingSessions::Place>(std::move(*entered));
    WebTransportPeer peer{config, hosts, own, next_id++, blocking};
    connections.spawn(
        asio::make_strand(executor),
        run_browser_connection(std::move(peer), std::move(incoming).value(), permits, arrivals,
                               std::make_shared<Handshakes::Place>(std::move(*handshake)),
                               std::move(place)));
  }
  endpoint.close(0, std::string(kStopped));
  co_await connections.joined();
  co_await closer.joined();
  // Until the endpoint's last connection is gone: one still closing when the stop returned would
  // keep the endpoint alive after its loop had ended.
  (void)co_await endpoint.wait_idle();
}

} // namespace

quic::TransportConfig browser_transport_settings() {
  return quic::TransportConfig{
      .max_streams_bidi = 4,
      .max_streams_uni = 8,
      .max_datagram_frame_size = webtransport::kMaxDatagramFrame,
      .datagram_buffer = 65536,
      .stream_window = 524288,
      .connection_window = 1048576,
      .send_window = 1048576,
      .idle_timeout = std::chrono::milliseconds(30000),
      .keep_alive = std::chrono::milliseconds(10000),
  };
}

core::Result<tls::SelfSigned> browser_certificate() {
  const std::time_t now = std::time(nullptr);
  return tls::self_signed_certificate({.dns_names = {"localhost"},
                                       .ip_addresses = {"127.0.0.1", "::1"},
                                       .not_before = now,
                                       .not_after = now + kValidity});
}

struct BrowserTransport::Loop {
  core::async::Notify ended;
};

BrowserTransport::~BrowserTransport() { cancel_.cancel(); }

core::Result<std::unique_ptr<BrowserTransport>>
BrowserTransport::bind(asio::any_io_executor executor, BrowserTransportConfig config,
                       browser_hosts::BrowserHosts hosts, asio::any_io_executor blocking,
                       std::shared_ptr<http::VouchedPeers> vouched) {
  if (!web_account::is_token_text(config.token)) {
    return core::Error("a valid browser authentication token is required");
  }
  if (config.max_clients < 1 || config.max_clients > 1024) {
    return core::Error("max browser clients must be between 1 and 1024");
  }
  if (config.origins.empty()) return core::Error("at least one browser origin is required");
  auto certificate =
      TRY(browser_certificate().context("generate browser WebTransport certificate"));

  std::unique_ptr<BrowserTransport> transport(new BrowserTransport());
  const std::string &der = certificate.cert_der;
  if (const int rc = gnutls_hash_fast(GNUTLS_DIG_SHA256, der.data(), der.size(),
                                      transport->certificate_hash_.data());
      rc < 0) {
    return tls::gnutls_error(rc).context("generate browser WebTransport certificate");
  }
  transport->certificate_der_ = der;

  auto server = TRY(quic::server_config({certificate.cert_pem, certificate.key_pem}, "h3", 4)
                        .context("bind browser HTTP/3 endpoint"));
  server.transport = browser_transport_settings();
  server.retry_above = kValidateAbove;
  asio::ip::udp::socket socket(executor);
  boost::system::error_code error;
  socket.open(config.listen.udp().protocol(), error);
  if (!error) socket.bind(config.listen.udp(), error);
  if (error) {
    return terminal_host::daemon::cannot_listen("bind browser HTTP/3 endpoint", "UDP",
                                                config.listen, "--webtransport-listen", error);
  }
  auto endpoint = TRY(quic::Endpoint::server(executor, std::move(socket), std::move(server))
                          .context("bind browser HTTP/3 endpoint"));
  transport->local_addr_ = web_account::SocketAddress::from(endpoint.local_address());

  auto loop = std::make_shared<Loop>();
  transport->loop_ = loop;
  transport->arrivals_ = std::make_shared<Arrivals>(
      vouched ? std::move(vouched) : std::make_shared<http::VouchedPeers>());
  asio::co_spawn(asio::make_strand(executor),
                 accept_connections(std::move(endpoint), std::move(config), std::move(hosts),
                                    transport->cancel_, std::move(blocking), transport->arrivals_),
                 [loop](std::exception_ptr) { loop->ended.notify_one(); });
  return transport;
}

std::size_t BrowserTransport::handshakes_in_flight() const { return arrivals_->handshakes.size(); }

asio::awaitable<core::Status> BrowserTransport::shutdown() {
  cancel_.cancel();
  if (loop_) co_await loop_->ended.notified();
  co_return core::ok();
}

} // namespace gateway::browser_transport
