#include "apps/server/gateway/browser_transport/browser_transport.h"

#include <arpa/inet.h>
#include <gnutls/crypto.h>
#include <gnutls/x509.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <chrono>
#include <ctime>

#include "client/tls/gnutls_handles.h"
#include "core/async/notify.h"

namespace gateway::browser_transport {
namespace {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;

constexpr std::time_t kValidity = 1209600;

core::Status check(int rc) {
  if (rc < 0) return tls::gnutls_error(rc);
  return core::ok();
}

} // namespace

core::Result<std::vector<std::uint8_t>> browser_certificate() {
  gnutls_x509_privkey_t raw_key = nullptr;
  TRY(check(gnutls_x509_privkey_init(&raw_key)));
  const tls::X509Privkey key(raw_key);
  TRY(check(gnutls_x509_privkey_generate(key.get(), GNUTLS_PK_ECDSA,
                                         GNUTLS_CURVE_TO_BITS(GNUTLS_ECC_CURVE_SECP256R1), 0)));
  gnutls_x509_crt_t raw_crt = nullptr;
  TRY(check(gnutls_x509_crt_init(&raw_crt)));
  const tls::X509Crt crt(raw_crt);
  TRY(check(gnutls_x509_crt_set_version(crt.get(), 3)));
  std::array<unsigned char, 16> serial{};
  TRY(check(gnutls_rnd(GNUTLS_RND_NONCE, serial.data(), serial.size())));
  serial[0] = static_cast<unsigned char>((serial[0] & 0x7f) | 0x01);
  TRY(check(gnutls_x509_crt_set_serial(crt.get(), serial.data(), serial.size())));
  constexpr std::string_view kName = "localhost";
  TRY(check(gnutls_x509_crt_set_dn_by_oid(crt.get(), GNUTLS_OID_X520_COMMON_NAME, 0, kName.data(),
                                          kName.size())));
  TRY(check(gnutls_x509_crt_set_subject_alt_name(crt.get(), GNUTLS_SAN_DNSNAME, kName.data(),
                                                 kName.size(), GNUTLS_FSAN_APPEND)));
  in_addr v4{};
  ::inet_pton(AF_INET, "127.0.0.1", &v4);
  TRY(check(gnutls_x509_crt_set_subject_alt_name(crt.get(), GNUTLS_SAN_IPADDRESS, &v4, sizeof v4,
                                                 GNUTLS_FSAN_APPEND)));
  TRY(check(gnutls_x509_crt_set_subject_alt_name(crt.get(), GNUTLS_SAN_IPADDRESS, &in6addr_loopback,
                                                 sizeof in6addr_loopback, GNUTLS_FSAN_APPEND)));
  const std::time_t now = std::time(nullptr);
  TRY(check(gnutls_x509_crt_set_activation_time(crt.get(), now)));
  TRY(check(gnutls_x509_crt_set_expiration_time(crt.get(), now + kValidity)));
  TRY(check(gnutls_x509_crt_set_key(crt.get(), key.get())));
  TRY(check(gnutls_x509_crt_sign2(crt.get(), crt.get(), key.get(), GNUTLS_DIG_SHA256, 0)));
  tls::GnutlsDatum der;
  TRY(check(gnutls_x509_crt_export2(crt.get(), GNUTLS_X509_FMT_DER, der.out())));
  const std::string bytes = der.str();
  return std::vector<std::uint8_t>(bytes.begin(), bytes.end());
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
  const auto der = TRY(browser_certificate().context("generate browser WebTransport certificate"));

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
  return std::move(transport);
}

asio::awaitable<core::Status> BrowserTransport::shutdown() {
  cancel_.cancel();
  if (loop_) co_await loop_->ended.notified();
  co_return core::ok();
}

} // namespace gateway::browser_transport
