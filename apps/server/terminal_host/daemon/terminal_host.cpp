#include "apps/server/terminal_host/daemon/terminal_host.h"

#include <boost/asio/ip/udp.hpp>
#include <boost/asio/this_coro.hpp>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>

#include "apps/server/terminal_host/daemon/daemon_guard.h"
#include "apps/server/terminal_host/daemon/native_service.h"
#include "apps/server/terminal_host/daemon/service_manager.h"
#include "apps/server/terminal_host/daemon/shutdown.h"
#include "apps/server/terminal_host/shell_integration/shell_integration.h"
#include "client/storage/state_directory.h"
#include "client/tls/certificate_id.h"
#include "client/tls/certificates.h"
#include "client/tls/dev_cert.h"
#include "core/log/log.h"

namespace terminal_host::daemon {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;

const core::log::Target kLog("server");

// Banner lines go to standard output beside the log lines, whole and at once.
void print_banner(const std::string &line) {
  std::fputs(line.c_str(), stdout);
  std::fflush(stdout);
}

bool present(const fs::path &path) {
  std::error_code ignored;
  return fs::exists(fs::symlink_status(path, ignored));
}

bool regular_file(const fs::path &path) {
  std::error_code ignored;
  return fs::is_regular_file(path, ignored);
}

// What the start has settled before it binds anything.
struct Prepared {
  std::optional<fs::path> state_dir;
  std::optional<DaemonGuard> guard;
  ServiceSettings service;
  fs::path token_file;
  std::optional<WebConfig> web;
};

// The --daemon rules and the lock: a daemon keeps its certificate, key and token in its state
// directory and, unless --remote, binds loopback only. Nothing when another process holds the
// lock.
core::Result<std::optional<Prepared>> prepare(const Args &args,
                                              const std::optional<InheritedUpgrade> &inherited) {
  Prepared prepared;
  prepared.state_dir = args.state_dir;
  if (args.daemon && !prepared.state_dir) {
    prepared.state_dir = TRY(local_host::state_directory());
  }

  // Two processes writing one state directory would corrupt each other's workspace, so the lock
  // is taken whenever there is a state directory, with or without --daemon. A successor of a
  // live upgrade takes its predecessor's lock over instead.
  if (prepared.state_dir && !inherited) {
    auto guard = TRY(DaemonGuard::acquire(*prepared.state_dir, args.remote));
    if (!guard) return std::optional<Prepared>();
    prepared.guard = std::move(guard);
  }

  ServiceSettings &service = prepared.service;
  service.cert = args.cert;
  service.key = args.key;
  fs::path token_file = args.token_file;
  service.sessions.start_folder = args.cwd;
  if (args.daemon) {
    service.cert = *prepared.state_dir / "localhost.pem";
    service.key = *prepared.state_dir / "localhost.key";
    token_file = *prepared.state_dir / "session.token";
    if (!present(service.cert) && !present(service.key)) {
      TRY(tls::init_dev_cert(service.cert, service.key));
    }
    if (!regular_file(service.cert) || !regular_file(service.key)) {
      return core::Error("local daemon certificate pair is incomplete");
    }
    if (!args.cwd) {
      if (const char *home = std::getenv("HOME")) service.sessions.start_folder = fs::path(home);
    }
    if (!args.remote && !is_loopback(args.listen.ip)) {
      return core::Error("local daemon must bind loopback");
    }
    service.sessions.daemon_state_dir = prepared.state_dir;
  }

  service.token = TRY(core::auth::SecretToken::load_or_create(token_file));
  prepared.token_file = token_file;
  prepared.web = args.web_config(service.token, prepared.state_dir);
  if (prepared.state_dir) {
    service.sessions.workspace_file = *prepared.state_dir / "workspace.json";
    service.identity_file = *prepared.state_dir / "identity.json";
    auto installed =
        shell_integration::ShellIntegration::install(*prepared.state_dir / "shell-integration");
    if (installed) {
      service.sessions.shell_integration = installed->folder;
    } else {
      kLog.warn("write the shell integration error=\"{}\"", installed.error().message());
    }
  }
  service.sessions.shell = args.shell;
  service.sessions.terminal_limit = args.max_sessions;
  service.listen = args.listen;
  service.max_clients = args.max_clients;
  return std::optional<Prepared>(std::move(prepared));
}

// Everything that can refuse the start (settings, TLS pair, port, certificate id) is checked
// before the first saved terminal would be restored.
asio::awaitable<core::Result<std::unique_ptr<NativeService>>>
start_service(ServiceSettings &service) {
  const auto executor = co_await asio::this_coro::executor;
  CO_TRY(validate_service_settings(service));
  const auto certified = CO_TRY(tls::load_certified_key(service.cert, service.key));
  auto tls = CO_TRY(quic::server_config(certified, quic::kAlpn, quic::kStreamLimit));

  asio::ip::udp::socket socket(executor);
  boost::system::error_code error;
  socket.open(service.listen.udp().protocol(), error);
  if (!error) socket.bind(service.listen.udp(), error);
  if (error) co_return core::Error::from_error_code(error);

  service.sessions.certificate_id = CO_TRY(remote_hosts::certificate_id(service.cert));
  auto starting = start_native_service(std::move(socket), std::move(tls), service);
  co_return co_await std::move(starting);
}

// From the running service to the stop signal: the discovery file, the banner and the ready
// notice, then the wait. The listeners stay in `shutdown` beyond this, until the stop is over.
asio::awaitable<core::Status> serve_until_signal(const Args &args, Prepared &prepared,
                                                 NativeService &service,
                                                 const GatewayStarts &starts,
                                                 std::unique_ptr<BrowserGateway> &gateway,
                                                 std::optional<Shutdown> &shutdown) {
  // The upgrade socket opens here once live upgrades are part of the build.
  const SocketAddress address = service.local_addr();
  if (args.daemon) CO_TRY(prepared.guard->publish(address));
  print_banner(fmt::format("Shared terminal server listening on {}\n", address.to_string()));
  if (!args.no_web && !args.daemon) {
    auto starting = starts.local(std::move(*prepared.web), service.session_manager(),
                                 args.dev_auto_connect, args.web_connect);
    auto started = co_await std::move(starting);
    if (!started) co_return std::move(started).error();
    gateway = std::move(*started);
    print_banner(fmt::format("Browser UI: {}\n", gateway->url()));
    print_banner(fmt::format("Use `make client` to open it. Connection token file: {}\n",
                             prepared.token_file.string()));
  }
  // The stop signals are listened to before the daemon says it is ready: whoever waits for the
  // banner or the ready notice and then asks for a stop gets the orderly stop, never a kill.
  const auto executor = co_await asio::this_coro::executor;
  shutdown = CO_TRY(Shutdown::listen(executor));
  print_banner("Ctrl+C stops the server and its sessions.\n");
  notify_service_manager("READY=1");
  co_await shutdown->wait();
  co_return core::ok();
}

} // namespace

asio::awaitable<core::Status> run_terminal_host(const Args &args,
                                                std::optional<InheritedUpgrade> inherited,
                                                const GatewayStarts &starts) {
  auto prepared_or = prepare(args, inherited);
  if (!prepared_or) co_return std::move(prepared_or).error();
  if (!*prepared_or) co_return core::ok(); // another daemon serves this state directory
  Prepared prepared = std::move(**prepared_or);

  if (inherited) {
    co_return core::Error("taking over a running daemon's terminals is not part of this build yet");
  }
  auto service_or = co_await start_service(prepared.service);
  if (!service_or) co_return std::move(service_or).error();
  std::unique_ptr<NativeService> service = std::move(*service_or);

  std::optional<Shutdown> shutdown;
  std::unique_ptr<BrowserGateway> gateway;
  core::Status served =
      co_await serve_until_signal(args, prepared, *service, starts, gateway, shutdown);

  // The stop, after a signal and after any failure once terminals run, so that a failed start
  // still ends its shells and saves their state in order: the browser gateway first, then the
  // native service, then the upgrade socket, and last the guard, which removes "daemon.json" and
  // releases the lock. The signal listeners stay until the end, so a second Ctrl+C cannot cut the
  // stop short. A failed gateway stop is the result, the native service stopped all the same.
  core::Status gateway_stopped;
  if (gateway) {
    auto stopping = gateway->shutdown();
    gateway_stopped = co_await std::move(stopping);
    gateway.reset();
  }
  core::Status stopped = co_await service->shutdown();
  service.reset();
  prepared.guard.reset();
  if (!served) co_return served;
  if (!gateway_stopped) co_return gateway_stopped;
  co_return stopped;
}

} // namespace terminal_host::daemon
