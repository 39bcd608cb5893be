#include "apps/server/terminal_host/daemon/standalone_gateway.h"

#include <boost/asio/this_coro.hpp>

#include <fmt/format.h>

#include <cstdio>

#include "apps/server/terminal_host/daemon/shutdown.h"

namespace terminal_host::daemon {

namespace asio = boost::asio;

asio::awaitable<core::Status> run_standalone_gateway(const Args &args,
                                                     const GatewayStarts &gateway) {
  const std::filesystem::path registry = *args.web_hosts;
  auto settings = [&](storage::Provisional &made) -> core::Result<WebConfig> {
    made.note(args.token_file);
    auto token = TRY(core::auth::SecretToken::load_or_create(args.token_file));
    // Kept forge tokens live beside the registry file; a file at the root has nowhere to keep them.
    std::optional<std::filesystem::path> forge_folder;
    if (registry.has_filename()) forge_folder = registry.parent_path();
    return args.web_config(std::move(token), std::move(forge_folder));
  };
  auto starting = gateway.standalone(registry, args.web_connect, settings);
  CO_TRY_AWAIT(std::unique_ptr<BrowserGateway> server, std::move(starting));

  // Listened to before the banner: whoever waits for it and then asks for a stop gets the
  // orderly stop, never the signal's default end.
  const auto executor = co_await asio::this_coro::executor;
  auto shutdown = CO_TRY(Shutdown::listen(executor));
  std::fputs(fmt::format("Browser gateway: {}\n", server->url()).c_str(), stdout);
  std::fflush(stdout);
  co_await shutdown.wait();
  co_return co_await server->shutdown();
}

} // namespace terminal_host::daemon
