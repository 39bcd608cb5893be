#include "apps/server/gateway/browser_transport/browser_transport.h"

#include <gnutls/crypto.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <chrono>
#include <ctime>

#include "client/tls/dev_cert.h"
#include "client/tls/gnutls_handles.h"
#include "core/async/notify.h"

namespace gateway::browser_transport {
namespace {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;

constexpr std::time_t kValidity = 1209600;

} // namespace

core::Result<tls::SelfSigned> browser_certificate() {
  const std::time_t now = std::time(nullptr);
  return tls::self_signed_certificate({.dns_names = {"localhost"},
                                       .ip_addresses = {"127.0.0.1", "::1"},
                                       .not_before = now,
                                       .not_after = now + kValidity});
}

// The endpoint's loop: reads and drops datagrams until cancelled.
struct BrowserTransport::Loop {
  explicit Loop(asio::ip::udp::socket s) : socket(std::move(s)) {}
  asio::ip::udp::socket socket;
  core::async::Notify ended;
};

BrowserTransport::~BrowserTransport() { cancel_.cancel(); }

core::Result<std::unique_ptr<BrowserTransport>>
BrowserTransport::bind(asio::any_io_executor executor, BrowserTransportConfig config,
                       browser_hosts::BrowserHosts hosts) {
  if (!web_account::is_token_text(config.token)) {
    return core::Error("a valid browser authentication token is required");
  }
  if (config.max_clients < 1 || config.max_clients > 1024) {
    return core::Error("max browser clients must be between 1 and 1024");
  }
  if (config.origins.empty()) return core::Error("at least one browser origin is required");
  const auto certificate =
      TRY(browser_certificate().context("generate browser WebTransport certificate"));
  const std::string &der = certificate.cert_der;

  std::unique_ptr<BrowserTransport> transport(new BrowserTransport());
  if (const int rc = gnutls_hash_fast(GNUTLS_DIG_SHA256, der.data(), der.size(),
                                      transport->certificate_hash_.data());
      rc < 0) {
    return tls::gnutls_error(rc).context("generate browser WebTransport certificate");
  }
  // One strand for the loop's reads and its stop.
  asio::ip::udp::socket socket(asio::make_strand(executor));
  boost::system::error_code error;
  socket.open(config.listen.udp().protocol(), error);
  if (!error) socket.bind(config.listen.udp(), error);
  if (error) return core::Error::from_error_code(error).context("bind browser HTTP/3 endpoint");
  transport->local_addr_ = web_account::SocketAddress::from(socket.local_endpoint(error));

  auto loop = std::make_shared<Loop>(std::move(socket));
  transport->loop_ = loop;
  asio::co_spawn(
      loop->socket.get_executor(),
      [](std::shared_ptr<Loop> loop,
         core::async::CancellationToken cancel) -> asio::awaitable<void> {
        std::array<char, 1500> datagram;
        for (;;) {
          asio::ip::udp::endpoint from;
          auto got =
              co_await (loop->socket.async_receive_from(asio::buffer(datagram), from,
                                                        asio::as_tuple(asio::use_awaitable)) ||
                        cancel.cancelled());
          if (got.index() == 1) break;
          const auto &[ec, n] = std::get<0>(got);
          if (ec == asio::error::operation_aborted || ec == asio::error::bad_descriptor) break;
        }
        boost::system::error_code ignored;
        loop->socket.close(ignored);
      }(loop, transport->cancel_),
      [loop](std::exception_ptr) { loop->ended.notify_one(); });
  (void)hosts;
  return transport;
}

asio::awaitable<core::Status> BrowserTransport::shutdown() {
  cancel_.cancel();
  if (loop_) co_await loop_->ended.notified();
  co_return core::ok();
}

} // namespace gateway::browser_transport
