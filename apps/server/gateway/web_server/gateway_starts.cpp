/*
 * Builds the two functions through which the daemon starts a browser gateway: one over a session
 * manager it hands in, the other over hosts read from a registry file. Both fill in a BrowserHosts
 * and pass it with the configuration to one shared start, which binds the web server and wraps it
 * as the daemon's BrowserGateway. A failure on the way comes back as the error in StartedGateway.
 */
#include "apps/server/gateway/web_server/gateway_starts.h"

#include <fmt/format.h>

#include "apps/server/gateway/web_server/web_server.h"

namespace gateway::web_server {
namespace {

namespace asio = boost::asio;
using terminal_host::daemon::BrowserGateway;
using terminal_host::daemon::StartedGateway;

class RunningGateway final : public BrowserGateway {
public:
  explicit RunningGateway(std::unique_ptr<WebServer> server) : server_(std::move(server)) {}
  std::string url() const override { return server_->url(); }
  asio::awaitable<core::Status> shutdown() override { co_return co_await server_->shutdown(); }

private:
  std::unique_ptr<WebServer> server_;
};

asio::awaitable<StartedGateway> start(WebConfig config, browser_hosts::BrowserHosts hosts) {
  auto binding = WebServer::bind(std::move(config), std::move(hosts));
  auto bound = co_await std::move(binding);
  if (!bound) co_return std::move(bound).error();
  co_return std::unique_ptr<BrowserGateway>(new RunningGateway(std::move(*bound)));
}

} // namespace

terminal_host::daemon::GatewayStarts gateway_starts() {
  terminal_host::daemon::GatewayStarts starts;
  starts.local = [](WebConfig config, terminal_host::sessions::SessionManager manager,
                    bool auto_connect, bool connect) -> asio::awaitable<StartedGateway> {
    auto hosts = browser_hosts::BrowserHosts::from(std::move(manager));
    hosts.auto_connect = auto_connect;
    hosts.connect = connect;
    co_return co_await start(std::move(config), std::move(hosts));
  };
  starts.standalone = [](std::filesystem::path registry, bool connect,
                         std::function<core::Result<WebConfig>(storage::Provisional &)> settings)
      -> asio::awaitable<StartedGateway> {
    // Both the registry load and the settings callback record into this one object, so the single
    // keep() after a successful start covers the two; an earlier failure returns without reaching
    // it.
    storage::Provisional made;
    auto hosts = CO_TRY(browser_hosts::BrowserHosts::load(registry, &made).with_context([&] {
      std::error_code unknown;
      // A relative registry path is reported with the folder it was taken from. The error_code
      // overload does not throw when that folder cannot be read: it gives an empty path, and the
      // message leaves the folder out.
      const auto here =
          registry.is_relative() ? std::filesystem::current_path(unknown) : std::filesystem::path();
      return fmt::format("read the hosts registry {} (--web-hosts{})", registry.string(),
                         here.empty() ? std::string()
                                      : fmt::format(", taken from the folder {}", here.string()));
    }));
    hosts.connect = connect;
    auto config = CO_TRY(settings(made));
    auto started = co_await start(std::move(config), std::move(hosts));
    if (started) made.keep();
    co_return started;
  };
  return starts;
}

} // namespace gateway::web_server
