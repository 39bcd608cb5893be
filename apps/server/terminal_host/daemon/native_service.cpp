#include "apps/server/terminal_host/daemon/native_service.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <chrono>

#include "client/quic/endpoint.h"
#include "core/async/cancellation.h"
#include "core/log/log.h"

namespace terminal_host::daemon {
namespace {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;

const core::log::Target kLog("terminal_host::daemon");

constexpr std::uint64_t kShutdownCode = 4;
constexpr std::chrono::seconds kIdleWait{1};

bool lowercase_hex_token(const std::string &text) {
  if (text.size() != 64) return false;
  for (const char c : text) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

// Holds the service's endpoint and refuses every connection before any TLS work: the place of
// the shared-terminal service until it is part of the build.
class RefusingService final : public NativeService {
public:
  explicit RefusingService(quic::Endpoint endpoint) : endpoint_(std::move(endpoint)) {}
  // Dropped without its shutdown (a start that failed later): the accept loop ends with it.
  ~RefusingService() override { endpoint_.close(kShutdownCode, "server shutdown"); }

  void start(const asio::any_io_executor &executor) {
    asio::co_spawn(executor, accept_loop(endpoint_),
                   [ended = ended_](std::exception_ptr) { ended.cancel(); });
  }

  SocketAddress local_addr() const override {
    return SocketAddress::from(endpoint_.local_address());
  }

  asio::awaitable<core::Status> shutdown() override {
    endpoint_.close(kShutdownCode, "server shutdown");
    co_await ended_.cancelled();
    asio::steady_timer timer(co_await asio::this_coro::executor, kIdleWait);
    co_await (endpoint_.wait_idle() || timer.async_wait(asio::use_awaitable));
    co_return core::ok();
  }

private:
  static asio::awaitable<void> accept_loop(quic::Endpoint endpoint) {
    while (true) {
      auto incoming = co_await endpoint.accept();
      if (!incoming) co_return;
      incoming->refuse();
    }
  }

  quic::Endpoint endpoint_;
  core::async::CancellationToken ended_;
};

} // namespace

core::Status validate_service_settings(const ServiceSettings &settings) {
  if (!lowercase_hex_token(settings.token.text())) {
    return core::Error("a valid server authentication token is required");
  }
  if (settings.max_clients < 1 || settings.max_clients > 1024) {
    return core::Error("max clients must be between 1 and 1024");
  }
  if (settings.sessions.terminal_limit < 1 || settings.sessions.terminal_limit > 10000) {
    return core::Error("max sessions must be between 1 and 10000");
  }
  return core::ok();
}

core::Result<std::unique_ptr<NativeService>>
start_native_service(const asio::any_io_executor &executor, asio::ip::udp::socket socket,
                     quic::ServerConfig tls, const ServiceSettings &settings) {
  auto endpoint = TRY(quic::Endpoint::server(executor, std::move(socket), std::move(tls)));
  kLog.warn("the shared-terminal service is not part of this build yet; connections to {} are "
            "refused",
            SocketAddress::from(endpoint.local_address()).to_string());
  auto service = std::make_unique<RefusingService>(std::move(endpoint));
  service->start(executor);
  return std::unique_ptr<NativeService>(std::move(service));
}

} // namespace terminal_host::daemon
